#include "viewer/connect.h"

#include <string>
#include <variant>

#include "codec/tile.h"
#include "platform/console.h"
#include "protocol/wire.h"

namespace rd {

namespace {

Status relay_handshake(Stream& s, const ConnectTarget::Relay& relay) {
    if (auto sent = send_msg(s, RelayRequest{RelayRequest::Viewer{relay.id, relay.password}}); !sent) {
        return sent;
    }
    auto reply = recv_relay_reply(s);
    if (!reply) return fail(reply.error());
    if (!reply->positive()) return fail(ErrorKind::Other, reply->reason);
    return {};
}

}  // namespace

Status check_screen_size(std::uint32_t width, std::uint32_t height) {
    if (width > MAX_SCREEN_SIDE || height > MAX_SCREEN_SIDE) {
        return fail(ErrorKind::InvalidData,
                    "host screen " + std::to_string(width) + "x" + std::to_string(height) +
                        " is larger than the supported " + std::to_string(MAX_SCREEN_SIDE) + "x" +
                        std::to_string(MAX_SCREEN_SIDE));
    }
    return {};
}

Result<ViewerConnection> connect_viewer(const ConnectTarget& target,
                                        std::chrono::milliseconds connect_timeout) {
    const auto* relay = std::get_if<ConnectTarget::Relay>(&target.value);
    std::string address;
    if (relay != nullptr) {
        print_line("VIEWER: через сервер " + relay->server + ", ID=\"" + relay->id + "\"…");
        address = relay->server;
    } else {
        address = std::get<ConnectTarget::Lan>(target.value).address;
        print_line("VIEWER: подключаюсь к " + address + " (LAN)…");
    }

    if (auto ok = init_sockets(); !ok) return fail(ok.error());
    auto conn = connect_tcp(address, connect_timeout);
    if (!conn) return fail(conn.error());
    if (auto ok = conn->set_nodelay(true); !ok) return fail(ok.error());
    // Best effort: a connection without keepalive still works, it only notices a vanished host
    // later.
    (void)conn->set_keepalive(VIEWER_KEEPALIVE);

    if (relay != nullptr) {
        if (auto ok = relay_handshake(*conn, *relay); !ok) return fail(ok.error());
    }

    auto read = conn->duplicate();
    if (!read) return fail(read.error());

    // Before Hello the screen size is unknown: allow the largest Frame of the largest screen.
    auto first = recv_server_msg(*read, max_server_msg_payload(MAX_SCREEN_SIDE, MAX_SCREEN_SIDE));
    if (!first) return fail(first.error());
    const auto* hello = std::get_if<ServerMsg::Hello>(&first->value);
    if (hello == nullptr) return fail(ErrorKind::Other, "ожидался Hello");
    if (auto ok = check_screen_size(hello->w, hello->h); !ok) return fail(ok.error());

    return ViewerConnection{std::move(*read), std::move(*conn), hello->w, hello->h};
}

}  // namespace rd
