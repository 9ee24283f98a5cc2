#pragma once
// The relay's limits that its command line changes, with their defaults and bounds. The
// limits no option changes are RelayOptions' defaults (relay_server.h) and ThrottlePolicy's
// (policy.h).
#include <cstddef>
#include <cstdint>

namespace rd {

// Largest relay request payload. It bounds a device ID too, and every node of a fleet accepts
// an ID of that size on its links, so an ID that registers pairs through any node.
inline constexpr std::uint32_t MAX_RELAY_REQUEST = 4096;

// "--max-per-source N": concurrent connections of every kind from one source; 0: no cap.
inline constexpr std::size_t DEFAULT_MAX_PER_SOURCE = 512;
// The most digits N may have: a cap beyond that is no cap anyone means.
inline constexpr std::size_t MAX_PER_SOURCE_DIGITS = 9;

}  // namespace rd
