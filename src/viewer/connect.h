#pragma once
// Connecting to a host, directly or through a relay server, and waiting for its Hello.
#include <cstdint>
#include <optional>

#include "platform/error.h"
#include "platform/net.h"
#include "secure/capabilities.h"
#include "secure/records.h"
#include "viewer/args.h"

namespace rd {

// How long connecting to the host (or the relay server) may take before the viewer gives up
// with an error naming the address.
inline constexpr std::chrono::milliseconds VIEWER_CONNECT_TIMEOUT{10'000};

// The viewer's bounded waits before the window opens (no window yet, so nothing else could
// end them): connecting, the relay server's reply, and the host's Hello, each given up on
// after 10 s with an error naming what did not come.
struct ViewerTimeouts {
    std::chrono::milliseconds connect = VIEWER_CONNECT_TIMEOUT;
    std::chrono::milliseconds reply = VIEWER_CONNECT_TIMEOUT;
    std::chrono::milliseconds hello = VIEWER_CONNECT_TIMEOUT;
};

struct ViewerConnection {
    Stream read;   // for the Hello wait, then the receive thread's
    Stream write;  // the window loop's
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // A secure session's records: the host's, opened by the receive thread, and the viewer's,
    // sealed by the window loop. None in a plain session.
    std::optional<secure::RecordReader> records_in;
    std::optional<secure::RecordWriter> records_out;
    // The features both ends offered (empty in a plain session).
    secure::Capabilities common;
};

// "--secure" without a password.
inline constexpr const char* VIEWER_SECURE_NEEDS_PASSWORD =
    "--secure требует пароль: задайте --password ПАРОЛЬ";

// Refuses a screen whose side exceeds MAX_SCREEN_SIDE (codec/tile.h): a garbled or hostile
// Hello must not make the viewer reserve gigabytes. A side of 0 is accepted (an empty screen).
Status check_screen_size(std::uint32_t width, std::uint32_t height);

// Prints the connection banner, connects, does the relay exchange in relay mode, splits the
// connection into two handles and reads the host's Hello. A Frame first fails with
// "ожидался Hello" (kind Other); a relay refusal fails with the server's text (kind Other).
// A relay server that does not reply within timeouts.reply fails with kind TimedOut
// "сервер {server} не ответил за 10 с"; a host whose whole Hello has not come within
// timeouts.hello with "хост {address} не прислал Hello за 10 с".
// A secure session is attempted with "--secure" or, in LAN mode, a password: the password
// handshake, then the Hello as the first record. "--secure" refuses a host that offers no
// secure session; a LAN password alone goes on with a plain host after a warning line. A
// viewer without a password tells a secure host so and fails with a line saying it needs one.
Result<ViewerConnection> connect_viewer(const ConnectTarget& target,
                                        const ViewerTimeouts& timeouts = {});

}  // namespace rd
