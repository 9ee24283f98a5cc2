#pragma once
// The relay's limits that its command line changes, with their defaults and bounds. The
// limits no option changes are RelayOptions' defaults (relay_server.h) and ThrottlePolicy's
// (policy.h).
#include <cstddef>

namespace rd {

// "--max-per-source N": concurrent connections of every kind from one source; 0: no cap.
inline constexpr std::size_t DEFAULT_MAX_PER_SOURCE = 512;
// The most digits N may have: a cap beyond that is no cap anyone means.
inline constexpr std::size_t MAX_PER_SOURCE_DIGITS = 9;

}  // namespace rd
