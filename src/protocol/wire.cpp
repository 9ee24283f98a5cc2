#include "protocol/wire.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "platform/utf8.h"

namespace rd {
namespace {

static_assert(std::endian::native == std::endian::little, "the wire is little-endian");

// ---- encoding -------------------------------------------------------------------------------

constexpr std::size_t TAG = 4, COUNT = 8;

std::size_t size_of(const std::string& s) { return COUNT + s.size(); }
std::size_t size_of(const Tile& t) { return tile_wire_size(t.data.size()); }

std::size_t size_of(const InputEvent& e) {
    struct V {
        std::size_t operator()(const InputEvent::MouseMove&) const { return 8; }
        std::size_t operator()(const InputEvent::MouseButton&) const { return 2; }
        std::size_t operator()(const InputEvent::Scroll&) const { return 4; }
        std::size_t operator()(const InputEvent::Text& t) const { return size_of(t.text); }
        std::size_t operator()(const InputEvent::Key&) const { return 4; }
    };
    return TAG + std::visit(V{}, e.value);
}

void put(Writer& w, const InputEvent& e) {
    w.u32(static_cast<std::uint32_t>(e.value.index()));
    struct V {
        Writer& w;
        void operator()(const InputEvent::MouseMove& m) const {
            w.f32(m.nx);
            w.f32(m.ny);
        }
        void operator()(const InputEvent::MouseButton& b) const {
            w.u8(b.button);
            w.boolean(b.down);
        }
        void operator()(const InputEvent::Scroll& s) const { w.i32(s.delta); }
        void operator()(const InputEvent::Text& t) const { w.text(t.text); }
        void operator()(const InputEvent::Key& k) const {
            w.u32(static_cast<std::uint32_t>(k.key));
        }
    };
    std::visit(V{w}, e.value);
}

void put(Writer& w, const ServerMsg& m) {
    w.u32(static_cast<std::uint32_t>(m.value.index()));
    if (const auto* h = std::get_if<ServerMsg::Hello>(&m.value)) {
        w.u32(h->w);
        w.u32(h->h);
        w.boolean(h->perms.control);
        w.boolean(h->perms.flag1);
        w.boolean(h->perms.flag2);
        w.boolean(h->perms.flag3);
    } else {
        const auto& f = std::get<ServerMsg::Frame>(m.value);
        w.u64(f.tiles.size());
        for (const Tile& t : f.tiles) {
            w.u32(t.x);
            w.u32(t.y);
            w.u32(t.w);
            w.u32(t.h);
            w.bytes(t.data);
        }
    }
}

void put(Writer& w, const ClientMsg& m) {
    w.u32(0);
    put(w, m.input);
}

void put(Writer& w, const RelayRequest& m) {
    w.u32(static_cast<std::uint32_t>(m.value.index()));
    if (const auto* h = std::get_if<RelayRequest::Host>(&m.value)) {
        w.text(h->id);
        w.text(h->password);
        w.text(h->name);
        w.text(h->os);
        w.text(h->version);
    } else {
        const auto& v = std::get<RelayRequest::Viewer>(m.value);
        w.text(v.id);
        w.text(v.password);
    }
}

void put(Writer& w, const RelayReply& m) {
    w.u32(static_cast<std::uint32_t>(m.tag));
    if (m.tag == RelayReply::Tag::Refused) w.text(m.reason);
}

template <class T>
std::vector<std::uint8_t> encode(const T& m) {
    std::vector<std::uint8_t> out;
    out.reserve(encoded_size(m));
    Writer w(out);
    put(w, m);
    return out;
}

// ---- decoding -------------------------------------------------------------------------------

Error invalid(std::string message) { return Error{ErrorKind::InvalidData, std::move(message), 0}; }

}  // namespace

Error Reader::eof_error() { return invalid("io error: unexpected end of file"); }

Result<std::uint8_t> Reader::u8() {
    if (left() < 1) return fail(eof_error());
    return d_[pos_++];
}

Result<bool> Reader::boolean() {
    if (left() < 1) return fail(eof_error());
    const std::uint8_t v = d_[pos_];
    if (v > 1)
        return fail(
            invalid("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(v)));
    ++pos_;
    return v == 1;
}

Result<std::uint32_t> Reader::tag(std::uint32_t count) {
    if (left() < 4) return fail(eof_error());
    std::uint32_t v;
    std::memcpy(&v, d_.data() + pos_, 4);
    if (v >= count)
        return fail(invalid("invalid value: integer `" + std::to_string(v) +
                            "`, expected variant index 0 <= i < " + std::to_string(count)));
    pos_ += 4;
    return v;
}

Result<std::span<const std::uint8_t>> Reader::bytes(std::size_t max) {
    if (left() < 8) return fail(eof_error());
    std::uint64_t n;
    std::memcpy(&n, d_.data() + pos_, 8);
    if (n > max)
        return fail(invalid("length " + std::to_string(n) + " exceeds the limit of " +
                            std::to_string(max)));
    if (n > left() - 8) return fail(eof_error());
    auto out = d_.subspan(pos_ + 8, static_cast<std::size_t>(n));
    pos_ += 8 + static_cast<std::size_t>(n);
    return out;
}

Result<std::string> Reader::text(std::size_t max) {
    const std::size_t start = pos_;
    auto b = bytes(max);
    if (!b) return fail(b.error());
    std::string_view sv(reinterpret_cast<const char*>(b->data()), b->size());
    Utf8Check c = check_utf8(sv);
    if (!c.ok) {
        pos_ = start;
        std::string msg = "string is not valid utf8: ";
        if (c.error_len)
            msg += "invalid utf-8 sequence of " + std::to_string(c.error_len) +
                   " bytes from index " + std::to_string(c.valid_up_to);
        else
            msg += "incomplete utf-8 byte sequence from index " + std::to_string(c.valid_up_to);
        return fail(invalid(std::move(msg)));
    }
    return std::string(sv);
}

namespace {

#define RD_TRY(var, expr)                                  \
    auto var##_r = (expr);                                 \
    if (!var##_r) return fail(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

Result<InputEvent> get_input_event(Reader& r) {
    RD_TRY(tag, r.tag(5));
    switch (tag) {
        case 0: {
            RD_TRY(nx, r.f32());
            RD_TRY(ny, r.f32());
            return InputEvent{InputEvent::MouseMove{nx, ny}};
        }
        case 1: {
            RD_TRY(button, r.u8());
            RD_TRY(down, r.boolean());
            return InputEvent{InputEvent::MouseButton{button, down}};
        }
        case 2: {
            RD_TRY(delta, r.i32());
            return InputEvent{InputEvent::Scroll{delta}};
        }
        case 3: {
            RD_TRY(text, r.text());
            return InputEvent{InputEvent::Text{std::move(text)}};
        }
        default: {
            RD_TRY(key, r.tag(SPECIAL_KEY_COUNT));
            return InputEvent{InputEvent::Key{static_cast<SpecialKey>(key)}};
        }
    }
}

Result<Tile> get_tile(Reader& r) {
    Tile t;
    RD_TRY(x, r.u32());
    RD_TRY(y, r.u32());
    RD_TRY(w, r.u32());
    RD_TRY(h, r.u32());
    RD_TRY(data, r.bytes());
    t.x = x;
    t.y = y;
    t.w = w;
    t.h = h;
    t.data.assign(data.begin(), data.end());
    return t;
}

}  // namespace

std::size_t encoded_size(const ServerMsg& m) {
    if (std::holds_alternative<ServerMsg::Hello>(m.value)) return TAG + 4 + 4 + 4;
    std::size_t n = TAG + COUNT;
    for (const Tile& t : std::get<ServerMsg::Frame>(m.value).tiles) n += size_of(t);
    return n;
}
std::size_t encoded_size(const ClientMsg& m) { return TAG + size_of(m.input); }
std::size_t encoded_size(const RelayRequest& m) {
    if (const auto* h = std::get_if<RelayRequest::Host>(&m.value))
        return TAG + size_of(h->id) + size_of(h->password) + size_of(h->name) + size_of(h->os) +
               size_of(h->version);
    const auto& v = std::get<RelayRequest::Viewer>(m.value);
    return TAG + size_of(v.id) + size_of(v.password);
}
std::size_t encoded_size(const RelayReply& m) {
    return TAG + (m.tag == RelayReply::Tag::Refused ? size_of(m.reason) : 0);
}

std::vector<std::uint8_t> encode_payload(const ServerMsg& m) { return encode(m); }
std::vector<std::uint8_t> encode_payload(const ClientMsg& m) { return encode(m); }
std::vector<std::uint8_t> encode_payload(const RelayRequest& m) { return encode(m); }
std::vector<std::uint8_t> encode_payload(const RelayReply& m) { return encode(m); }

Result<ServerMsg> decode_server_msg(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    RD_TRY(tag, r.tag(2));
    if (tag == 0) {
        ServerMsg::Hello h;
        RD_TRY(w, r.u32());
        RD_TRY(hh, r.u32());
        RD_TRY(control, r.boolean());
        RD_TRY(flag1, r.boolean());
        RD_TRY(flag2, r.boolean());
        RD_TRY(flag3, r.boolean());
        h.w = w;
        h.h = hh;
        h.perms = Perms{control, flag1, flag2, flag3};
        return ServerMsg{h};
    }
    RD_TRY(count, r.u64());
    ServerMsg::Frame f;
    // Every tile takes at least its overhead, so what is left bounds the reservation, whatever
    // count was announced.
    f.tiles.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(count, r.left() / TILE_WIRE_OVERHEAD)));
    for (std::uint64_t i = 0; i < count; ++i) {
        RD_TRY(tile, get_tile(r));
        f.tiles.push_back(std::move(tile));
    }
    return ServerMsg{std::move(f)};
}

Result<ClientMsg> decode_client_msg(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    RD_TRY(tag, r.tag(1));
    (void)tag;
    RD_TRY(event, get_input_event(r));
    return ClientMsg{std::move(event)};
}

Result<RelayRequest> decode_relay_request(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    RD_TRY(tag, r.tag(2));
    RD_TRY(id, r.text());
    RD_TRY(password, r.text());
    if (tag == 1) return RelayRequest{RelayRequest::Viewer{std::move(id), std::move(password)}};
    RD_TRY(name, r.text());
    RD_TRY(os, r.text());
    RD_TRY(version, r.text());
    return RelayRequest{RelayRequest::Host{std::move(id), std::move(password), std::move(name),
                                           std::move(os), std::move(version)}};
}

Result<RelayReply> decode_relay_reply(std::span<const std::uint8_t> payload) {
    Reader r(payload);
    RD_TRY(tag, r.tag(3));
    RelayReply reply;
    reply.tag = static_cast<RelayReply::Tag>(tag);
    if (reply.tag == RelayReply::Tag::Refused) {
        RD_TRY(reason, r.text());
        reply.reason = std::move(reason);
    }
    return reply;
}

// ---- framing --------------------------------------------------------------------------------

namespace {

// A frame's parts on the wire, its header and then its payload, less the first `done` bytes.
// Refers to its own header, so it stays where it is made.
struct FrameParts {
    FrameParts(const FrameHeader& h, std::span<const std::uint8_t> payload, std::size_t done)
        : header(h) {
        if (done >= header.size()) {
            parts[1] = payload.subspan(std::min(done - header.size(), payload.size()));
        } else {
            parts[0] = std::span<const std::uint8_t>(header).subspan(done);
            parts[1] = payload;
        }
    }
    FrameParts(const FrameParts&) = delete;
    FrameParts& operator=(const FrameParts&) = delete;

    FrameHeader header;
    std::span<const std::uint8_t> parts[2];
};

}  // namespace

Status send_frame(Stream& s, std::span<const std::uint8_t> payload) {
    return send_frame_rest(s, payload, 0);
}

Status send_frame_rest(Stream& s, std::span<const std::uint8_t> payload, std::size_t done) {
    auto header = make_frame_header(payload.size());
    if (!header) return fail(header.error());
    // Header and payload in one gathered write: one segment and one wake-up of the reader
    // where two writes would give two, and no copy into one buffer.
    const FrameParts frame(*header, payload, done);
    return s.write_all(frame.parts);
}

Result<std::size_t> try_send_frame(Stream& s, std::span<const std::uint8_t> payload,
                                   std::size_t done) {
    auto header = make_frame_header(payload.size());
    if (!header) return fail(header.error());
    const FrameParts frame(*header, payload, done);
    return s.try_write(frame.parts);
}

Status send_msg(Stream& s, const ServerMsg& m) { return send_frame(s, encode(m)); }
Status send_msg(Stream& s, const ClientMsg& m) { return send_frame(s, encode(m)); }
Status send_msg(Stream& s, const RelayRequest& m) { return send_frame(s, encode(m)); }
Status send_msg(Stream& s, const RelayReply& m) { return send_frame(s, encode(m)); }

Result<std::vector<std::uint8_t>> recv_frame(Stream& s, std::uint64_t max_payload) {
    FrameHeader header;
    if (auto st = s.read_exact(header.data(), header.size()); !st) return fail(st.error());
    auto announced = parse_frame_header(header, max_payload);
    if (!announced) return fail(announced.error());
    const std::uint32_t len = *announced;
    // Grow the buffer only as bytes arrive: a peer that announces a large length and then
    // sends little costs no more than what it sent.
    constexpr std::size_t FIRST_CHUNK = 64u << 10;
    std::vector<std::uint8_t> buf;
    std::size_t filled = 0;
    while (filled < len) {
        std::size_t target = std::min<std::size_t>(len, std::max(FIRST_CHUNK, filled * 2));
        buf.resize(target);
        if (auto st = s.read_exact(buf.data() + filled, target - filled); !st)
            return fail(st.error());
        filled = target;
    }
    return buf;
}

Result<ServerMsg> recv_server_msg(Stream& s, std::uint64_t max_payload) {
    auto p = recv_frame(s, max_payload);
    if (!p) return fail(p.error());
    return decode_server_msg(*p);
}
Result<ClientMsg> recv_client_msg(Stream& s, std::uint64_t max_payload) {
    auto p = recv_frame(s, max_payload);
    if (!p) return fail(p.error());
    return decode_client_msg(*p);
}
Result<RelayRequest> recv_relay_request(Stream& s, std::uint64_t max_payload) {
    auto p = recv_frame(s, max_payload);
    if (!p) return fail(p.error());
    return decode_relay_request(*p);
}
Result<RelayReply> recv_relay_reply(Stream& s, std::uint64_t max_payload) {
    auto p = recv_frame(s, max_payload);
    if (!p) return fail(p.error());
    return decode_relay_reply(*p);
}

}  // namespace rd
