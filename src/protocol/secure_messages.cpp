#include "protocol/secure_messages.h"

#include <cstring>

#include "protocol/wire.h"

namespace rd {
namespace {

#define RD_TRY(var, expr)                                  \
    auto var##_r = (expr);                                 \
    if (!var##_r) return fail(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

std::uint32_t peek_tag(std::span<const std::uint8_t> payload) {
    std::uint32_t tag = 0;
    if (payload.size() >= 4) std::memcpy(&tag, payload.data(), 4);
    return tag;
}

Error invalid(std::string message) { return Error{ErrorKind::InvalidData, std::move(message), 0}; }

void put_clipboard(std::vector<std::uint8_t>& out, const ClipboardText& c) {
    out.reserve(4 + 8 + c.text.size());
    Writer(out).u32(TAG_CLIPBOARD_TEXT).text(c.text);
}

Result<ClipboardText> get_clipboard(Reader& r) {
    RD_TRY(text, r.text(CLIPBOARD_TEXT_MAX));
    return ClipboardText{std::move(text)};
}

bool finished(const Reader& r) { return r.done(); }
const char* TRAILING = "trailing bytes after a secure session message";

Error unknown_tag(std::uint32_t tag) {
    return invalid("unknown secure session message " + std::to_string(tag));
}

}  // namespace

std::vector<std::uint8_t> encode_record(const ViewerRecord& m) {
    std::vector<std::uint8_t> out;
    if (const auto* plain = std::get_if<ClientMsg>(&m.value)) return encode_payload(*plain);
    if (const auto* key = std::get_if<PhysicalKey>(&m.value)) {
        out.reserve(4 + 4 + 1);
        Writer(out).u32(TAG_PHYSICAL_KEY).u32(key->code).boolean(key->down);
        return out;
    }
    put_clipboard(out, std::get<ClipboardText>(m.value));
    return out;
}

std::vector<std::uint8_t> encode_record(const HostRecord& m) {
    if (const auto* plain = std::get_if<ServerMsg>(&m.value)) return encode_payload(*plain);
    std::vector<std::uint8_t> out;
    put_clipboard(out, std::get<ClipboardText>(m.value));
    return out;
}

Result<ViewerRecord> decode_viewer_record(std::span<const std::uint8_t> payload) {
    const std::uint32_t tag = peek_tag(payload);
    if (tag < TAG_PHYSICAL_KEY) {
        RD_TRY(plain, decode_client_msg(payload));
        return ViewerRecord{std::move(plain)};
    }
    Reader r(payload);
    RD_TRY(t, r.u32());
    if (t == TAG_PHYSICAL_KEY) {
        RD_TRY(code, r.u32());
        RD_TRY(down, r.boolean());
        if (code == 0 || code > PHYSICAL_KEY_MAX)
            return fail(invalid("key code " + std::to_string(code) + " is out of range"));
        if (!finished(r)) return fail(invalid(TRAILING));
        return ViewerRecord{PhysicalKey{static_cast<std::uint16_t>(code), down}};
    }
    if (t == TAG_CLIPBOARD_TEXT) {
        RD_TRY(clip, get_clipboard(r));
        if (!finished(r)) return fail(invalid(TRAILING));
        return ViewerRecord{std::move(clip)};
    }
    return fail(unknown_tag(t));
}

Result<HostRecord> decode_host_record(std::span<const std::uint8_t> payload) {
    const std::uint32_t tag = peek_tag(payload);
    if (tag < TAG_PHYSICAL_KEY) {
        RD_TRY(plain, decode_server_msg(payload));
        return HostRecord{std::move(plain)};
    }
    Reader r(payload);
    RD_TRY(t, r.u32());
    if (t == TAG_CLIPBOARD_TEXT) {
        RD_TRY(clip, get_clipboard(r));
        if (!finished(r)) return fail(invalid(TRAILING));
        return HostRecord{std::move(clip)};
    }
    return fail(unknown_tag(t));
}

}  // namespace rd
