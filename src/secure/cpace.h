#pragma once
// CPace over ristretto255 with SHA-512 (the CFRG's CPACE-RISTR255-SHA512 suite), initiator and
// responder roles, with explicit key confirmation. Built from libsodium's ristretto255 group
// operations and hashes only.
//
// The free functions are the suite's building blocks with the names the CFRG draft gives them,
// pure and deterministic, so they can be checked against the draft's test vectors. CpaceParty
// runs one side of one exchange with a fresh secret scalar.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "platform/error.h"
#include "secure/bytes.h"

namespace rd::secure::cpace {

inline constexpr std::size_t POINT_BYTES = 32;    // an encoded ristretto255 element
inline constexpr std::size_t SCALAR_BYTES = 32;   // a little-endian scalar
inline constexpr std::size_t ISK_BYTES = 64;      // SHA-512 output
inline constexpr std::size_t TAG_BYTES = 64;      // HMAC-SHA512 key-confirmation tag
inline constexpr std::size_t SHA512_BLOCK = 128;  // H.s_in_bytes

using Point = std::array<std::uint8_t, POINT_BYTES>;
using Scalar = std::array<std::uint8_t, SCALAR_BYTES>;
using Isk = std::array<std::uint8_t, ISK_BYTES>;
using Tag = std::array<std::uint8_t, TAG_BYTES>;

// b"CPaceRistretto255"
ByteView dsi();

// prepend_len: the LEB128 length of `s`, then `s`, appended to `out`.
void append_prepend_len(Bytes& out, ByteView s);
// lv_cat(a0, a1, ...): each part with its length prepended.
Bytes lv_cat(std::initializer_list<ByteView> parts);
// o_cat(a, b): b"oc", then the lexicographically larger string, then the other.
Bytes o_cat(ByteView a, ByteView b);

// generator_string(DSI, PRS, CI, sid, s_in_bytes), zero-padded so that DSI and PRS fill the
// hash's first block.
Bytes generator_string(ByteView dsi, ByteView prs, ByteView ci, ByteView sid,
                       std::size_t s_in_bytes);
// The secret generator: element_derivation(SHA-512(generator_string)), encoded.
Point calculate_generator(ByteView prs, ByteView ci, ByteView sid);
// A uniform scalar in [1, group order - 1].
Scalar sample_scalar();
// encode(y * g); none when the result is the identity (y a multiple of the order).
std::optional<Point> scalar_mult(const Scalar& y, const Point& g);
// encode(y * decode(x)); none (G.I) when `x` does not decode to a group element or the result
// is the identity: the caller then aborts.
std::optional<Point> scalar_mult_vfy(const Scalar& y, ByteView x);

// transcript_ir: lv_cat(Ya, ADa) || lv_cat(Yb, ADb), initiator's message first.
Bytes transcript_ir(ByteView ya, ByteView ada, ByteView yb, ByteView adb);
// transcript_oc: the same two messages in ordered concatenation (no roles).
Bytes transcript_oc(ByteView ya, ByteView ada, ByteView yb, ByteView adb);
// ISK = SHA-512(lv_cat(DSI || b"_ISK", sid, K) || transcript).
Isk derive_isk(ByteView sid, const Point& k, ByteView transcript);
// sid_output = SHA-512(b"CPaceSidOutput" || transcript).
Isk sid_output(ByteView transcript);

// Key confirmation: mac_key = SHA-512(b"CPaceMac" || sid || ISK) and each side's tag
// HMAC-SHA512(mac_key, lv_cat(Y, AD)) over the message it sent.
Tag confirmation_tag(ByteView sid, const Isk& isk, ByteView y, ByteView ad);
// Constant-time comparison of a received tag with the expected one.
bool tags_equal(const Tag& expected, ByteView received);

enum class Role { Initiator, Responder };

// One side of one CPace exchange. The secret scalar is wiped when the party is destroyed and
// never leaves it. Not thread-safe; used by the one thread that runs the handshake.
class CpaceParty {
public:
    // Samples the scalar and computes this side's share. `ad` is this side's associated data.
    static Result<CpaceParty> start(Role role, ByteView prs, ByteView ci, ByteView sid,
                                    ByteView ad);
    // As start, with a given scalar (the test vectors' fixed values).
    static Result<CpaceParty> start_with(Role role, ByteView prs, ByteView ci, ByteView sid,
                                         ByteView ad, const Scalar& y);
    CpaceParty(CpaceParty&&) noexcept;
    CpaceParty& operator=(CpaceParty&&) noexcept;
    ~CpaceParty();

    const Point& share() const { return share_; }
    // The peer's share and associated data: the ISK, or an InvalidData error when the share is
    // not a valid element or gives the identity (the exchange must then be aborted).
    Result<Isk> finish(ByteView peer_share, ByteView peer_ad) const;
    // This side's confirmation tag for `isk`, and the check of the peer's.
    Tag own_tag(const Isk& isk) const;
    bool peer_tag_ok(const Isk& isk, ByteView peer_share, ByteView peer_ad,
                     ByteView peer_tag) const;

private:
    CpaceParty() = default;
    Role role_ = Role::Initiator;
    Scalar y_{};
    Point share_{};
    Bytes sid_, ad_;
};

}  // namespace rd::secure::cpace
