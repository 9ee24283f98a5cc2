#pragma once
// The handshake messages of a secure session, each the payload of one ordinary frame.
//
// Every payload starts with SECURE_MARK (4 bytes), then a kind byte. The mark is chosen so that
// a peer that speaks only the plain session wire fails at once on our first frame: read as a
// ServerMsg or ClientMsg its first four bytes are a variant index far out of range. And a plain
// host's first frame (a Hello, variant 0) never starts with the mark.
//
//   host    -> viewer   HostHello      versions, nonce, capabilities
//   viewer  -> host     ViewerHello    chosen version, nonce, capabilities, CPace share Ya
//   host    -> viewer   HostConfirm    CPace share Yb, key-confirmation tag Tb, stream header
//   viewer  -> host     ViewerConfirm  key-confirmation tag Ta, stream header
//   either  -> other    Decline        why this side will not go on
//
// Integers are little-endian; a capability set is a u64 count (at most MAX_FEATURES) and then
// per entry a u16 id and a u16 version. Every decoder refuses a short payload, trailing bytes,
// and counts beyond what arrived, before anything is reserved.
#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "platform/error.h"
#include "secure/bytes.h"
#include "secure/capabilities.h"
#include "secure/cpace.h"
#include "secure/records.h"

namespace rd::secure {

inline constexpr std::array<std::uint8_t, 4> SECURE_MARK = {'R', 'D', 'S', 0x01};
inline constexpr std::size_t NONCE_BYTES = 16;
// Handshake payloads are small; a larger frame is refused before it is read.
inline constexpr std::uint64_t HANDSHAKE_MAX_PAYLOAD = 4096;
// Versions of the secure layer this build speaks.
inline constexpr std::uint16_t SECURE_VERSION_MIN = 1;
inline constexpr std::uint16_t SECURE_VERSION_MAX = 1;

using Nonce = std::array<std::uint8_t, NONCE_BYTES>;

struct HostHello {
    std::uint16_t version_min = SECURE_VERSION_MIN, version_max = SECURE_VERSION_MAX;
    Nonce nonce{};
    Capabilities features;
    bool operator==(const HostHello&) const = default;
};
struct ViewerHello {
    std::uint16_t version = SECURE_VERSION_MAX;
    Nonce nonce{};
    Capabilities features;
    cpace::Point share{};
    bool operator==(const ViewerHello&) const = default;
};
struct HostConfirm {
    cpace::Point share{};
    cpace::Tag tag{};
    RecordHeader stream{};
    bool operator==(const HostConfirm&) const = default;
};
struct ViewerConfirm {
    cpace::Tag tag{};
    RecordHeader stream{};
    bool operator==(const ViewerConfirm&) const = default;
};
enum class DeclineReason : std::uint8_t {
    NoPassword = 1,     // this side has no password: it speaks only the plain session
    WrongPassword = 2,  // the peer's key confirmation failed
    NoVersion = 3,      // no version of the secure layer in common
    BadMessage = 4,     // the peer's handshake message did not decode
};
struct Decline {
    DeclineReason reason = DeclineReason::BadMessage;
    bool operator==(const Decline&) const = default;
};

using HandshakeMsg = std::variant<HostHello, ViewerHello, HostConfirm, ViewerConfirm, Decline>;

bool starts_with_mark(ByteView payload);
Bytes encode_handshake(const HandshakeMsg& m);
// The part of a ViewerHello's encoding before its share: the viewer's associated data.
Bytes viewer_hello_ad(const ViewerHello& m);
// Decodes one handshake payload; failures have kind InvalidData and say what was wrong.
Result<HandshakeMsg> decode_handshake(ByteView payload);

}  // namespace rd::secure
