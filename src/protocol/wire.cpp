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
std::size_t size_of(const Tile& t) { return 16 + COUNT + t.data.size(); }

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

// Writes into a buffer whose exact size was computed beforehand.
class Writer {
public:
    explicit Writer(std::uint8_t* p) : p_(p) {}
    void u8(std::uint8_t v) { *p_++ = v; }
    void boolean(bool v) { *p_++ = v ? 1 : 0; }
    void u32(std::uint32_t v) { raw(&v, 4); }
    void i32(std::int32_t v) { raw(&v, 4); }
    void u64(std::uint64_t v) { raw(&v, 8); }
    void f32(float v) { raw(&v, 4); }
    void bytes(const void* d, std::size_t n) {
        u64(n);
        raw(d, n);
    }
    void text(const std::string& s) { bytes(s.data(), s.size()); }

private:
    void raw(const void* d, std::size_t n) {
        if (n) std::memcpy(p_, d, n);
        p_ += n;
    }
    std::uint8_t* p_;
};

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
            w.bytes(t.data.data(), t.data.size());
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
    std::vector<std::uint8_t> out(encoded_size(m));
    Writer w(out.data());
    put(w, m);
    return out;
}

// ---- decoding -------------------------------------------------------------------------------

Error invalid(std::string message) { return Error{ErrorKind::InvalidData, std::move(message), 0}; }
Error eof() { return invalid("io error: unexpected end of file"); }

// Walks a payload from its start; every read is checked against what is left.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}

    Result<std::uint8_t> u8() {
        if (left() < 1) return fail(eof());
        return d_[pos_++];
    }
    Result<bool> boolean() {
        auto v = u8();
        if (!v) return fail(v.error());
        if (*v > 1)
            return fail(invalid("invalid u8 while decoding bool, expected 0 or 1, found " +
                                std::to_string(*v)));
        return *v == 1;
    }
    Result<std::uint32_t> u32() { return fixed<std::uint32_t>(); }
    Result<std::int32_t> i32() { return fixed<std::int32_t>(); }
    Result<std::uint64_t> u64() { return fixed<std::uint64_t>(); }
    Result<float> f32() { return fixed<float>(); }

    Result<std::uint32_t> tag(std::uint32_t count) {
        auto v = u32();
        if (!v) return v;
        if (*v >= count)
            return fail(invalid("invalid value: integer `" + std::to_string(*v) +
                                "`, expected variant index 0 <= i < " + std::to_string(count)));
        return v;
    }
    // Checks a count of bytes against what is left before anything is copied.
    Result<std::span<const std::uint8_t>> bytes() {
        auto n = u64();
        if (!n) return fail(n.error());
        if (*n > left()) return fail(eof());
        auto out = d_.subspan(pos_, static_cast<std::size_t>(*n));
        pos_ += static_cast<std::size_t>(*n);
        return out;
    }
    Result<std::string> text() {
        auto b = bytes();
        if (!b) return fail(b.error());
        std::string_view sv(reinterpret_cast<const char*>(b->data()), b->size());
        Utf8Check c = check_utf8(sv);
        if (!c.ok) {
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
    std::size_t left() const { return d_.size() - pos_; }

private:
    template <class T>
    Result<T> fixed() {
        if (left() < sizeof(T)) return fail(eof());
        T v;
        std::memcpy(&v, d_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    std::span<const std::uint8_t> d_;
    std::size_t pos_ = 0;
};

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
    // Every tile takes at least 24 bytes, so what is left bounds the reservation, whatever
    // count was announced.
    f.tiles.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, r.left() / 24)));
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

// A frame's parts on the wire, its 4-byte length and then its payload, less the first `done`
// bytes. Refers to itself (the length), so it stays where it is made.
struct FrameParts {
    FrameParts(std::span<const std::uint8_t> payload, std::size_t done)
        : len(static_cast<std::uint32_t>(payload.size())) {
        std::span<const std::uint8_t> header{reinterpret_cast<const std::uint8_t*>(&len), 4};
        if (done >= header.size()) {
            parts[1] = payload.subspan(std::min(done - header.size(), payload.size()));
        } else {
            parts[0] = header.subspan(done);
            parts[1] = payload;
        }
    }
    FrameParts(const FrameParts&) = delete;
    FrameParts& operator=(const FrameParts&) = delete;

    std::uint32_t len;
    std::span<const std::uint8_t> parts[2];
};

Status check_frame_size(std::span<const std::uint8_t> payload) {
    if (payload.size() > 0xFFFFFFFFu)
        return fail(ErrorKind::InvalidInput, "message of " + std::to_string(payload.size()) +
                                                 " bytes does not fit in one frame");
    return {};
}

}  // namespace

Status send_frame(Stream& s, std::span<const std::uint8_t> payload) {
    return send_frame_rest(s, payload, 0);
}

Status send_frame_rest(Stream& s, std::span<const std::uint8_t> payload, std::size_t done) {
    if (auto c = check_frame_size(payload); !c) return c;
    // Header and payload in one gathered write: one segment and one wake-up of the reader
    // where two writes would give two, and no copy into one buffer.
    const FrameParts frame(payload, done);
    return s.write_all(frame.parts);
}

Result<std::size_t> try_send_frame(Stream& s, std::span<const std::uint8_t> payload,
                                   std::size_t done) {
    if (auto c = check_frame_size(payload); !c) return fail(c.error());
    const FrameParts frame(payload, done);
    return s.try_write(frame.parts);
}

Status send_msg(Stream& s, const ServerMsg& m) { return send_frame(s, encode(m)); }
Status send_msg(Stream& s, const ClientMsg& m) { return send_frame(s, encode(m)); }
Status send_msg(Stream& s, const RelayRequest& m) { return send_frame(s, encode(m)); }
Status send_msg(Stream& s, const RelayReply& m) { return send_frame(s, encode(m)); }

Result<std::vector<std::uint8_t>> recv_frame(Stream& s, std::uint64_t max_payload) {
    std::uint32_t len = 0;
    if (auto st = s.read_exact(&len, 4); !st) return fail(st.error());
    if (len > max_payload)
        return fail(invalid("message of " + std::to_string(len) + " bytes exceeds the limit of " +
                            std::to_string(max_payload) + " bytes"));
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
