#pragma once
// LAN mode: a listener on 0.0.0.0:6543 and a detached session thread for every viewer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "capture/capture.h"
#include "platform/error.h"

namespace rd {

inline constexpr const char* LAN_ADDRESS = "0.0.0.0";
inline constexpr std::uint16_t LAN_PORT = 6543;
inline constexpr int LAN_BACKLOG = 128;
// The pause after a failed accept, so that a lasting failure (no descriptors left) does not
// keep a core busy.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

// Binds the listener, prints the banner with the screen size and serves viewers for ever.
// Returns only when the listener cannot be created, with that error; nothing has been printed
// then.
Error run_lan_mode(const std::shared_ptr<LatestFrame>& latest, std::uint64_t width,
                   std::uint64_t height);

}  // namespace rd
