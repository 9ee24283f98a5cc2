#include "secure/cpace.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace rd::secure::cpace {
namespace {

constexpr std::string_view DSI = "CPaceRistretto255";
constexpr std::string_view ISK_SUFFIX = "_ISK";
constexpr std::string_view MAC_LABEL = "CPaceMac";
constexpr std::string_view SID_OUTPUT_LABEL = "CPaceSidOutput";

void append(Bytes& out, ByteView s) { out.insert(out.end(), s.begin(), s.end()); }

std::size_t leb128_size(std::size_t n) {
    std::size_t k = 1;
    while (n >= 0x80) {
        n >>= 7;
        ++k;
    }
    return k;
}

Isk sha512(ByteView m) {
    Isk h{};
    crypto_hash_sha512(h.data(), m.data(), m.size());
    return h;
}

bool is_identity(const Point& p) { return sodium_is_zero(p.data(), p.size()) == 1; }

}  // namespace

ByteView dsi() { return as_bytes(DSI); }

void append_prepend_len(Bytes& out, ByteView s) {
    std::size_t n = s.size();
    do {
        std::uint8_t b = n & 0x7f;
        n >>= 7;
        if (n != 0) b |= 0x80;
        out.push_back(b);
    } while (n != 0);
    append(out, s);
}

Bytes lv_cat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) append_prepend_len(out, p);
    return out;
}

Bytes o_cat(ByteView a, ByteView b) {
    Bytes out{'o', 'c'};
    const bool a_first = !std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    append(out, a_first ? a : b);
    append(out, a_first ? b : a);
    return out;
}

Bytes generator_string(ByteView dsi, ByteView prs, ByteView ci, ByteView sid,
                       std::size_t s_in_bytes) {
    const std::size_t used =
        leb128_size(prs.size()) + prs.size() + leb128_size(dsi.size()) + dsi.size() + 1;
    const std::size_t zpad = s_in_bytes > used ? s_in_bytes - used : 0;
    const Bytes zeros(zpad, 0);
    return lv_cat({dsi, prs, zeros, ci, sid});
}

Point calculate_generator(ByteView prs, ByteView ci, ByteView sid) {
    const Bytes gen = generator_string(dsi(), prs, ci, sid, SHA512_BLOCK);
    Isk h = sha512(gen);
    Point g{};
    crypto_core_ristretto255_from_hash(g.data(), h.data());
    sodium_memzero(h.data(), h.size());
    return g;
}

Scalar sample_scalar() {
    Scalar y{};
    (void)init_crypto();
    crypto_core_ristretto255_scalar_random(y.data());
    return y;
}

std::optional<Point> scalar_mult(const Scalar& y, const Point& g) {
    Point out{};
    // Fails only for the identity result (g is a decoded element by construction).
    if (crypto_scalarmult_ristretto255(out.data(), y.data(), g.data()) != 0) return std::nullopt;
    return out;
}

std::optional<Point> scalar_mult_vfy(const Scalar& y, ByteView x) {
    if (x.size() != POINT_BYTES) return std::nullopt;
    Point out{};
    // libsodium refuses an encoding that does not decode and an identity result alike.
    if (crypto_scalarmult_ristretto255(out.data(), y.data(), x.data()) != 0) return std::nullopt;
    if (is_identity(out)) return std::nullopt;
    return out;
}

Bytes transcript_ir(ByteView ya, ByteView ada, ByteView yb, ByteView adb) {
    Bytes t = lv_cat({ya, ada});
    const Bytes b = lv_cat({yb, adb});
    append(t, b);
    return t;
}

Bytes transcript_oc(ByteView ya, ByteView ada, ByteView yb, ByteView adb) {
    return o_cat(lv_cat({ya, ada}), lv_cat({yb, adb}));
}

Isk derive_isk(ByteView sid, const Point& k, ByteView transcript) {
    Bytes label(DSI.begin(), DSI.end());
    label.insert(label.end(), ISK_SUFFIX.begin(), ISK_SUFFIX.end());
    Bytes m = lv_cat({label, sid, k});
    append(m, transcript);
    Isk isk = sha512(m);
    sodium_memzero(m.data(), m.size());
    return isk;
}

Isk sid_output(ByteView transcript) {
    Bytes m(SID_OUTPUT_LABEL.begin(), SID_OUTPUT_LABEL.end());
    append(m, transcript);
    return sha512(m);
}

Tag confirmation_tag(ByteView sid, const Isk& isk, ByteView y, ByteView ad) {
    Bytes m(MAC_LABEL.begin(), MAC_LABEL.end());
    append(m, sid);
    append(m, isk);
    Isk mac_key = sha512(m);
    sodium_memzero(m.data(), m.size());
    const Bytes msg = lv_cat({y, ad});
    crypto_auth_hmacsha512_state st;
    crypto_auth_hmacsha512_init(&st, mac_key.data(), mac_key.size());
    crypto_auth_hmacsha512_update(&st, msg.data(), msg.size());
    Tag tag{};
    crypto_auth_hmacsha512_final(&st, tag.data());
    sodium_memzero(&st, sizeof st);
    sodium_memzero(mac_key.data(), mac_key.size());
    return tag;
}

bool tags_equal(const Tag& expected, ByteView received) {
    return received.size() == expected.size() &&
           crypto_verify_64(expected.data(), received.data()) == 0;
}

Result<CpaceParty> CpaceParty::start(Role role, ByteView prs, ByteView ci, ByteView sid,
                                     ByteView ad) {
    if (auto st = init_crypto(); !st) return fail(st.error());
    Scalar y = sample_scalar();
    auto p = start_with(role, prs, ci, sid, ad, y);
    sodium_memzero(y.data(), y.size());
    return p;
}

Result<CpaceParty> CpaceParty::start_with(Role role, ByteView prs, ByteView ci, ByteView sid,
                                          ByteView ad, const Scalar& y) {
    if (auto st = init_crypto(); !st) return fail(st.error());
    CpaceParty p;
    p.role_ = role;
    p.y_ = y;
    p.sid_.assign(sid.begin(), sid.end());
    p.ad_.assign(ad.begin(), ad.end());
    const Point g = calculate_generator(prs, ci, sid);
    auto share = scalar_mult(p.y_, g);
    if (!share) return fail(ErrorKind::Other, "the secret scalar gave no share");
    p.share_ = *share;
    return p;
}

CpaceParty::CpaceParty(CpaceParty&& o) noexcept
    : role_(o.role_), y_(o.y_), share_(o.share_), sid_(std::move(o.sid_)), ad_(std::move(o.ad_)) {
    sodium_memzero(o.y_.data(), o.y_.size());
}

CpaceParty& CpaceParty::operator=(CpaceParty&& o) noexcept {
    if (this != &o) {
        role_ = o.role_;
        y_ = o.y_;
        share_ = o.share_;
        sid_ = std::move(o.sid_);
        ad_ = std::move(o.ad_);
        sodium_memzero(o.y_.data(), o.y_.size());
    }
    return *this;
}

CpaceParty::~CpaceParty() { sodium_memzero(y_.data(), y_.size()); }

Result<Isk> CpaceParty::finish(ByteView peer_share, ByteView peer_ad) const {
    auto k = scalar_mult_vfy(y_, peer_share);
    if (!k) return fail(ErrorKind::InvalidData, "the peer's share is not a valid group element");
    const Bytes t = role_ == Role::Initiator ? transcript_ir(share_, ad_, peer_share, peer_ad)
                                             : transcript_ir(peer_share, peer_ad, share_, ad_);
    Isk isk = derive_isk(sid_, *k, t);
    sodium_memzero(k->data(), k->size());
    return isk;
}

Tag CpaceParty::own_tag(const Isk& isk) const { return confirmation_tag(sid_, isk, share_, ad_); }

bool CpaceParty::peer_tag_ok(const Isk& isk, ByteView peer_share, ByteView peer_ad,
                             ByteView peer_tag) const {
    return tags_equal(confirmation_tag(sid_, isk, peer_share, peer_ad), peer_tag);
}

}  // namespace rd::secure::cpace
