#pragma once
// Connecting to a host, directly or through a relay server, and waiting for its Hello.
#include <cstdint>

#include "platform/error.h"
#include "platform/net.h"
#include "viewer/args.h"

namespace rd {

// How long connecting to the host (or the relay server) may take before the viewer gives up
// with an error naming the address.
inline constexpr std::chrono::milliseconds VIEWER_CONNECT_TIMEOUT{10'000};

struct ViewerConnection {
    Stream read;   // for the Hello wait, then the receive thread's
    Stream write;  // the window loop's
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Refuses a screen whose side exceeds MAX_SCREEN_SIDE (codec/tile.h): a garbled or hostile
// Hello must not make the viewer reserve gigabytes. A side of 0 is accepted (an empty screen).
Status check_screen_size(std::uint32_t width, std::uint32_t height);

// Prints the connection banner, connects, does the relay exchange in relay mode, splits the
// connection into two handles and reads the host's Hello. A Frame first fails with
// "ожидался Hello" (kind Other); a relay refusal fails with the server's text (kind Other).
Result<ViewerConnection> connect_viewer(
    const ConnectTarget& target,
    std::chrono::milliseconds connect_timeout = VIEWER_CONNECT_TIMEOUT);

}  // namespace rd
