#include "viewer/connect.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "codec/tile.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "protocol/wire.h"

namespace rd {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Reads exactly `len` bytes, waiting for each only until `deadline`; then fails with kind
// TimedOut and `late` as its text. The end of the stream fails as read_exact does.
Status read_by(Stream& s, std::uint8_t* buf, std::size_t len, Deadline deadline,
               const std::string& late) {
    while (len > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto ready = s.wait_readable(std::max(left, std::chrono::milliseconds(0)));
        if (!ready) return fail(ready.error());
        if (!*ready) return fail(ErrorKind::TimedOut, late);
        auto got = s.read_some(buf, len);
        if (!got) return fail(got.error());
        if (*got == 0) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
        buf += *got;
        len -= *got;
    }
    return {};
}

// One frame's payload, as recv_frame reads it (the cap checked before any payload byte, the
// buffer grown only as bytes arrive), all of it by `deadline`.
Result<std::vector<std::uint8_t>> recv_frame_by(Stream& s, std::uint64_t max_payload,
                                                Deadline deadline, const std::string& late) {
    std::uint8_t header[4];
    if (auto ok = read_by(s, header, 4, deadline, late); !ok) return fail(ok.error());
    const std::uint32_t len = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                              std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
    if (len > max_payload) {
        return fail(ErrorKind::InvalidData, "message of " + std::to_string(len) +
                                                " bytes exceeds the limit of " +
                                                std::to_string(max_payload) + " bytes");
    }
    constexpr std::size_t FIRST_CHUNK = 64u << 10;
    std::vector<std::uint8_t> buf;
    std::size_t filled = 0;
    while (filled < len) {
        const std::size_t target = std::min<std::size_t>(len, std::max(FIRST_CHUNK, filled * 2));
        buf.resize(target);
        if (auto ok = read_by(s, buf.data() + filled, target - filled, deadline, late); !ok) {
            return fail(ok.error());
        }
        filled = target;
    }
    return buf;
}

Status relay_handshake(Stream& s, const ConnectTarget::Relay& relay,
                       std::chrono::milliseconds timeout) {
    if (auto sent = send_msg(s, RelayRequest{RelayRequest::Viewer{relay.id, relay.password}});
        !sent) {
        return sent;
    }
    auto payload =
        recv_frame_by(s, RELAY_MSG_MAX_PAYLOAD, std::chrono::steady_clock::now() + timeout,
                      "сервер " + relay.server + " не ответил за " + duration_text(timeout));
    if (!payload) return fail(payload.error());
    auto reply = decode_relay_reply(*payload);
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
                                        const ViewerTimeouts& timeouts) {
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
    auto conn = connect_tcp(address, timeouts.connect);
    if (!conn) return fail(conn.error());
    if (auto ok = conn->set_nodelay(true); !ok) return fail(ok.error());
    // Best effort: a connection without keepalive still works, it only notices a vanished host
    // later.
    (void)conn->set_keepalive(VIEWER_KEEPALIVE);

    if (relay != nullptr) {
        if (auto ok = relay_handshake(*conn, *relay, timeouts.reply); !ok) return fail(ok.error());
    }

    auto read = conn->duplicate();
    if (!read) return fail(read.error());

    // Before Hello the screen size is unknown: allow the largest Frame of the largest screen.
    // A host that accepts and then says nothing (or too little) is given up on.
    auto payload =
        recv_frame_by(*read, max_server_msg_payload(MAX_SCREEN_SIDE, MAX_SCREEN_SIDE),
                      std::chrono::steady_clock::now() + timeouts.hello,
                      "хост " + address + " не прислал Hello за " + duration_text(timeouts.hello));
    if (!payload) return fail(payload.error());
    auto first = decode_server_msg(*payload);
    if (!first) return fail(first.error());
    const auto* hello = std::get_if<ServerMsg::Hello>(&first->value);
    if (hello == nullptr) return fail(ErrorKind::Other, "ожидался Hello");
    if (auto ok = check_screen_size(hello->w, hello->h); !ok) return fail(ok.error());

    return ViewerConnection{std::move(*read), std::move(*conn), hello->w, hello->h};
}

}  // namespace rd
