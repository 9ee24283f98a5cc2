#pragma once
// LAN mode: a listener (0.0.0.0:6543 unless "--listen" says otherwise) and a detached session
// thread for every viewer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "host/limits.h"
#include "host/mode.h"
#include "host/secure_host.h"
#include "platform/error.h"

namespace rd {

inline constexpr int LAN_BACKLOG = 128;

// A failure to listen at `where`, said as what happened and what to do, the system's text
// after it ("Address already in use" for a port that a running host already holds).
Error listen_failure(const LanEndpoint& where, Error e);

// The pause after a failed accept, so that a lasting failure (no descriptors left) does not
// keep a core busy.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

// Binds the listener on `where`, prints the banner with the screen size and the address bound,
// and serves viewers for ever, with a line when each comes and goes. Returns only when the
// listener cannot be created, with listen_failure's error; nothing has been printed then.
// With `security.on` every viewer must complete the password handshake first.
Error run_lan_mode(const std::shared_ptr<LatestFrame>& latest, std::uint64_t width,
                   std::uint64_t height, const LanEndpoint& where = {},
                   const HostLimits& limits = {}, const HostSecurity& security = {});

// The lines that mark a viewer's arrival and departure: "HOST: зритель {addr} подключился." and
// "HOST: зритель {addr} отключился ({why})."; a viewer that closed the connection is "закрыл
// соединение", any other end the session's error text. Without a peer address (a viewer reached
// through the relay) the address and its space are left out.
std::string viewer_arrived_line(const std::string& peer);
std::string viewer_left_line(const std::string& peer, const Error& why);

}  // namespace rd
