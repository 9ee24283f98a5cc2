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
#include "secure/handshake.h"
#include "secure/relay_secrets.h"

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

std::string viewer_refusal_text(const secure::HandshakeError& e, const std::string& address) {
    using secure::Refusal;
    switch (e.refusal) {
        case Refusal::PlainPeer:
            return "хост " + address + " не предлагает защищённый сеанс";
        case Refusal::WrongPassword:
            return "неверный пароль";
        case Refusal::NoCommonVersion:
            return "нет общей версии защищённого сеанса с хостом " + address;
        case Refusal::BadMessage:
            return "ошибка рукопожатия защищённого сеанса: " + e.error.message;
        case Refusal::TimedOut:
            return "хост " + address + " не завершил рукопожатие вовремя";
        case Refusal::Connection:
            break;
    }
    return e.error.message;
}

Status relay_handshake(Stream& s, const ConnectTarget::Relay& relay, const std::string& password,
                       std::chrono::milliseconds timeout) {
    if (auto sent = send_msg(s, RelayRequest{RelayRequest::Viewer{relay.id, password}}); !sent) {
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

    // What the secure handshake runs on, when one is attempted.
    const std::string password =
        relay != nullptr ? relay->password : std::get<ConnectTarget::Lan>(target.value).password;
    if (target.secure && password.empty()) {
        return fail(ErrorKind::InvalidInput, VIEWER_SECURE_NEEDS_PASSWORD);
    }
    const bool try_secure = target.secure || (relay == nullptr && !password.empty());
    secure::SecureOptions options;
    std::string relay_password = relay != nullptr ? relay->password : "";
    if (try_secure && relay != nullptr) {
        // The relay is given the verifier, the handshake a derivation it never sees.
        auto secrets = secure::derive_relay_secrets(password, relay->id);
        if (!secrets) return fail(secrets.error());
        relay_password = secrets->verifier;
        options.prs = std::move(secrets->pake);
        options.channel = relay->id;
    } else if (try_secure) {
        options.prs = secure::Bytes(password.begin(), password.end());
    }
    options.timeout = timeouts.hello;
    // Keys by physical key, with their modifiers, and the clipboard (unless "--no-clipboard"),
    // where the host offers them too.
    std::vector<secure::FeatureVersion> features{
        {static_cast<std::uint16_t>(secure::Feature::FullKeyboard), 1}};
    if (target.clipboard)
        features.push_back({static_cast<std::uint16_t>(secure::Feature::Clipboard), 1});
    options.features = secure::Capabilities::of(features);

    if (auto ok = init_sockets(); !ok) return fail(ok.error());
    auto conn = connect_tcp(address, timeouts.connect);
    if (!conn) return fail(conn.error());
    if (auto ok = conn->set_nodelay(true); !ok) return fail(ok.error());
    // Best effort: a connection without keepalive still works, it only notices a vanished host
    // later.
    (void)conn->set_keepalive(VIEWER_KEEPALIVE);

    if (relay != nullptr) {
        if (auto ok = relay_handshake(*conn, *relay, relay_password, timeouts.reply); !ok) {
            return fail(ok.error());
        }
    }

    auto read = conn->duplicate();
    if (!read) return fail(read.error());

    // Before Hello the screen size is unknown: allow the largest Frame of the largest screen.
    // A host that accepts and then says nothing (or too little) is given up on.
    const std::uint64_t hello_cap = max_server_msg_payload(MAX_SCREEN_SIDE, MAX_SCREEN_SIDE);
    const std::string no_hello =
        "хост " + address + " не прислал Hello за " + duration_text(timeouts.hello);
    std::optional<secure::SecureSession> session;
    Result<std::vector<std::uint8_t>> payload = std::vector<std::uint8_t>{};
    if (try_secure) {
        auto first_frame = secure::read_host_first_frame(*read, timeouts.hello);
        if (!first_frame) {
            if (first_frame.error().refusal == secure::Refusal::TimedOut) {
                return fail(ErrorKind::TimedOut, no_hello);
            }
            return fail(ErrorKind::Other, viewer_refusal_text(first_frame.error(), address));
        }
        if (first_frame->secure) {
            auto done = secure::viewer_handshake(*read, *first_frame, options);
            if (!done) return fail(ErrorKind::Other, viewer_refusal_text(done.error(), address));
            session.emplace(std::move(*done));
            // The Hello is the first record.
            auto record =
                recv_frame_by(*read, secure::RecordReader::max_record(hello_cap),
                              std::chrono::steady_clock::now() + timeouts.hello, no_hello);
            if (!record) return fail(record.error());
            auto opened = session->reader.open(*record);
            if (!opened) return fail(opened.error());
            if (opened->end) return fail(ErrorKind::Other, "ожидался Hello");
            payload = std::vector<std::uint8_t>(opened->message.begin(), opened->message.end());
        } else if (target.secure) {
            return fail(ErrorKind::Other, "хост " + address + " не предлагает защищённый сеанс");
        } else {
            print_line("VIEWER: внимание: хост " + address +
                       " не предлагает защищённый сеанс — соединение без шифрования.");
            payload = std::move(first_frame->payload);
        }
    } else {
        payload = recv_frame_by(*read, hello_cap, std::chrono::steady_clock::now() + timeouts.hello,
                                no_hello);
        if (!payload) return fail(payload.error());
        if (secure::starts_with_mark(*payload)) {
            // A secure host: say why this viewer goes no further, on both sides.
            (void)secure::decline_secure(*conn, secure::DeclineReason::NoPassword);
            return fail(ErrorKind::Other,
                        "хост " + address +
                            " принимает только защищённый сеанс: задайте --password ПАРОЛЬ");
        }
    }
    auto first = decode_server_msg(*payload);
    if (!first) return fail(first.error());
    const auto* hello = std::get_if<ServerMsg::Hello>(&first->value);
    if (hello == nullptr) return fail(ErrorKind::Other, "ожидался Hello");
    if (auto ok = check_screen_size(hello->w, hello->h); !ok) return fail(ok.error());

    ViewerConnection out{std::move(*read), std::move(*conn), hello->w, hello->h, {}, {}, {}};
    if (session) {
        out.records_in.emplace(std::move(session->reader));
        out.records_out.emplace(std::move(session->writer));
        out.common = session->common;
    }
    return out;
}

}  // namespace rd
