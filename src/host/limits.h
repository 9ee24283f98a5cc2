#pragma once
// What one host spends on its viewers at most, with the bounds of the options that change it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "protocol/defaults.h"

namespace rd {

// "--max-viewers N", "--max-per-source N" and "--write-timeout SECONDS" take a whole number in
// these bounds.
inline constexpr std::uint64_t HOST_OPTION_MIN = 1;
inline constexpr std::uint64_t HOST_OPTION_MAX = 1'000'000;

struct HostLimits {
    // LAN mode: a connection over this many sessions is closed at once with a console line.
    // (Relay mode serves one viewer at a time.)
    std::size_t max_sessions = 32;
    // LAN mode: sessions from one address (its IP, whatever the port) at once, so that one
    // address cannot hold every session; a connection over it is closed in the same way.
    std::size_t max_per_source = 4;
    // Both modes: a session whose viewer has not taken a Frame within this long of its
    // start ends.
    std::chrono::milliseconds write_timeout = DEFAULT_WRITE_TIMEOUT;
};

// "--max-viewers", "--max-per-source" and "--write-timeout" over the defaults; a value out of
// bounds or not a whole number is an error naming the flag.
Result<HostLimits> host_limits(const std::vector<std::string>& args);

}  // namespace rd
