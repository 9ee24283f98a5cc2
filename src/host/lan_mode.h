#pragma once
// LAN mode: a listener on 0.0.0.0:6543 and a detached session thread for every viewer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "platform/error.h"

namespace rd {

inline constexpr const char* LAN_ADDRESS = "0.0.0.0";
inline constexpr std::uint16_t LAN_PORT = 6543;
inline constexpr int LAN_BACKLOG = 128;
// The pause after a failed accept, so that a lasting failure (no descriptors left) does not
// keep a core busy.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

// What one LAN host spends on viewers at most. A connection over `max_sessions` is closed at
// once with a console line; a session whose writes make no progress for `write_timeout` ends.
struct LanLimits {
    std::size_t max_sessions = 32;
    std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
};

// "--max-viewers N" (1 or more) and "--write-timeout SECONDS" (1 or more) over the defaults.
Result<LanLimits> lan_limits(const std::vector<std::string>& args);

// Binds the listener, prints the banner with the screen size and serves viewers for ever.
// Returns only when the listener cannot be created, with that error; nothing has been printed
// then.
Error run_lan_mode(const std::shared_ptr<LatestFrame>& latest, std::uint64_t width,
                   std::uint64_t height, const LanLimits& limits = {});

}  // namespace rd
