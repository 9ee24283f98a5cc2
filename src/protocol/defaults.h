#pragma once
// The connection settings every program agrees on: the well-known ports, how long a write may
// wait for a peer that stopped reading, and the keepalive timers that find a peer that
// vanished without closing.
#include <chrono>
#include <cstdint>

#include "platform/net.h"

namespace rd {

// The host's LAN listener, and where a viewer looks for it without a port of its own.
inline constexpr std::uint16_t LAN_PORT = 6543;
// The relay server, and where a host or a viewer looks for it without a port of its own.
inline constexpr std::uint16_t RELAY_PORT = 6544;

// A write that takes no byte for this long ends the connection, so a peer that stops reading
// holds no thread and no memory for longer.
inline constexpr std::chrono::milliseconds DEFAULT_WRITE_TIMEOUT = std::chrono::seconds(30);

// Keepalive timers, by who holds the connection. A host's connection (a session, or a
// registration that waits for hours at the relay) notices a vanished peer after about a
// minute; a viewer, whose user is watching, after about ten seconds; the relay, which holds
// every waiting host's descriptor, after about half a minute.
inline constexpr KeepaliveTimes HOST_KEEPALIVE{std::chrono::seconds(30), std::chrono::seconds(10),
                                               3};
inline constexpr KeepaliveTimes VIEWER_KEEPALIVE{std::chrono::seconds(5), std::chrono::seconds(2),
                                                 3};
inline constexpr KeepaliveTimes RELAY_KEEPALIVE{std::chrono::seconds(20), std::chrono::seconds(5),
                                                3};

}  // namespace rd
