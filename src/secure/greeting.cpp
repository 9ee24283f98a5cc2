#include "secure/greeting.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace rd::secure {
namespace {

enum class Kind : std::uint8_t {
    HostHello = 1,
    ViewerHello = 2,
    HostConfirm = 3,
    ViewerConfirm = 4,
    Decline = 5,
};

class Writer {
public:
    explicit Writer(Kind k) {
        out_.assign(SECURE_MARK.begin(), SECURE_MARK.end());
        out_.push_back(static_cast<std::uint8_t>(k));
    }
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v));
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void features(const Capabilities& c) {
        u64(c.entries().size());
        for (const FeatureVersion& e : c.entries()) {
            u16(e.id);
            u16(e.version);
        }
    }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

std::unexpected<Error> bad(const std::string& what) {
    return fail(ErrorKind::InvalidData, "secure handshake: " + what);
}

class Reader {
public:
    explicit Reader(ByteView d) : d_(d) {}
    std::size_t left() const { return d_.size() - pos_; }
    bool u8(std::uint8_t& v) {
        if (left() < 1) return false;
        v = d_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (left() < 2) return false;
        v = static_cast<std::uint16_t>(d_[pos_] | (d_[pos_ + 1] << 8));
        pos_ += 2;
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (left() < 8) return false;
        v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(d_[pos_ + i]) << (8 * i);
        pos_ += 8;
        return true;
    }
    template <std::size_t N>
    bool raw(std::array<std::uint8_t, N>& a) {
        if (left() < N) return false;
        std::memcpy(a.data(), d_.data() + pos_, N);
        pos_ += N;
        return true;
    }
    Result<Capabilities> features() {
        std::uint64_t n = 0;
        if (!u64(n)) return bad("message ends early");
        if (n > MAX_FEATURES)
            return bad("capability set of " + std::to_string(n) + " entries (at most " +
                       std::to_string(MAX_FEATURES) + ")");
        if (n * 4 > left()) return bad("message ends early");
        std::vector<FeatureVersion> v(static_cast<std::size_t>(n));
        for (FeatureVersion& e : v) {
            u16(e.id);
            u16(e.version);
        }
        return Capabilities::of(v);
    }

private:
    ByteView d_;
    std::size_t pos_ = 0;
};

}  // namespace

bool starts_with_mark(ByteView payload) {
    return payload.size() >= SECURE_MARK.size() &&
           std::equal(SECURE_MARK.begin(), SECURE_MARK.end(), payload.begin());
}

Bytes viewer_hello_ad(const ViewerHello& m) {
    Writer w(Kind::ViewerHello);
    w.u16(m.version);
    w.raw(m.nonce);
    w.features(m.features);
    return w.take();
}

Bytes encode_handshake(const HandshakeMsg& m) {
    struct Encode {
        Bytes operator()(const HostHello& h) const {
            Writer w(Kind::HostHello);
            w.u16(h.version_min);
            w.u16(h.version_max);
            w.raw(h.nonce);
            w.features(h.features);
            return w.take();
        }
        Bytes operator()(const ViewerHello& v) const {
            Bytes b = viewer_hello_ad(v);
            b.insert(b.end(), v.share.begin(), v.share.end());
            return b;
        }
        Bytes operator()(const HostConfirm& c) const {
            Writer w(Kind::HostConfirm);
            w.raw(c.share);
            w.raw(c.tag);
            w.raw(c.stream);
            return w.take();
        }
        Bytes operator()(const ViewerConfirm& c) const {
            Writer w(Kind::ViewerConfirm);
            w.raw(c.tag);
            w.raw(c.stream);
            return w.take();
        }
        Bytes operator()(const Decline& d) const {
            Writer w(Kind::Decline);
            w.u8(static_cast<std::uint8_t>(d.reason));
            return w.take();
        }
    };
    return std::visit(Encode{}, m);
}

Result<HandshakeMsg> decode_handshake(ByteView payload) {
    if (!starts_with_mark(payload)) return bad("not a secure session message");
    Reader r(payload.subspan(SECURE_MARK.size()));
    std::uint8_t kind = 0;
    if (!r.u8(kind)) return bad("message ends early");
    HandshakeMsg out;
    bool ok = true;
    switch (static_cast<Kind>(kind)) {
        case Kind::HostHello: {
            HostHello h;
            ok = r.u16(h.version_min) && r.u16(h.version_max) && r.raw(h.nonce);
            if (!ok) break;
            auto f = r.features();
            if (!f) return fail(f.error());
            h.features = std::move(*f);
            out = std::move(h);
            break;
        }
        case Kind::ViewerHello: {
            ViewerHello v;
            ok = r.u16(v.version) && r.raw(v.nonce);
            if (!ok) break;
            auto f = r.features();
            if (!f) return fail(f.error());
            v.features = std::move(*f);
            ok = r.raw(v.share);
            out = std::move(v);
            break;
        }
        case Kind::HostConfirm: {
            HostConfirm c;
            ok = r.raw(c.share) && r.raw(c.tag) && r.raw(c.stream);
            out = c;
            break;
        }
        case Kind::ViewerConfirm: {
            ViewerConfirm c;
            ok = r.raw(c.tag) && r.raw(c.stream);
            out = c;
            break;
        }
        case Kind::Decline: {
            std::uint8_t reason = 0;
            ok = r.u8(reason);
            if (ok && (reason < 1 || reason > 4))
                return bad("unknown decline reason " + std::to_string(reason));
            out = Decline{static_cast<DeclineReason>(reason)};
            break;
        }
        default:
            return bad("unknown message kind " + std::to_string(kind));
    }
    if (!ok) return bad("message ends early");
    if (r.left() != 0) return bad(std::to_string(r.left()) + " bytes after the message");
    return out;
}

}  // namespace rd::secure
