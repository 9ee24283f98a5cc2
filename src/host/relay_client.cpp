#include "host/relay_client.h"

#include "host/lan_mode.h"
#include "platform/console.h"
#include "platform/net.h"
#include "protocol/wire.h"

namespace rd {
namespace {

Status expect_positive(Stream& stream) {
    auto reply = recv_relay_reply(stream);
    if (!reply) return fail(reply.error());
    if (!reply->positive()) return fail(ErrorKind::Other, reply->reason);
    return {};
}

}  // namespace

Status relay_handshake(Stream& stream, const RelayIdentity& who,
                       std::chrono::milliseconds first_reply_timeout) {
    const RelayRequest request{
        RelayRequest::Host{who.id, who.password, who.info.name, who.info.os, who.info.version}};
    if (auto s = send_msg(stream, request); !s) return s;
    // The first reply registers and comes at once from a working relay; the second pairs, and
    // there is no time-out before it.
    auto ready = stream.wait_readable(first_reply_timeout);
    if (!ready) return fail(ready.error());
    if (!*ready) {
        return fail(ErrorKind::TimedOut,
                    "сервер не ответил на регистрацию за " + duration_text(first_reply_timeout));
    }
    if (auto s = expect_positive(stream); !s) return s;
    return expect_positive(stream);
}

AttemptEnd relay_attempt(const std::string& server, const RelayIdentity& who,
                         const SessionRunner& run_session, const LinePrinter& print,
                         const RelayTimeouts& timeouts) {
    auto stream = connect_tcp(server, timeouts.connect);
    if (!stream) {
        if (socket_failure(stream.error()) == SocketFailure::ConnectionRefused) {
            return {explained("сервер " + server +
                                  " не принимает соединений: сервер-посредник там не запущен или "
                                  "слушает другой порт",
                              stream.error())};
        }
        return {stream.error()};
    }
    if (auto s = stream->set_nodelay(true); !s) return {s.error()};
    // A registration can wait for hours; keepalive notices a connection that died silently
    // (a NAT timeout) so the host registers again instead of waiting for ever.
    if (auto s = stream->set_keepalive(HOST_KEEPALIVE); !s) return {s.error()};
    if (auto s = relay_handshake(*stream, who, timeouts.first_reply); !s) return {s.error()};
    print("HOST: зритель подключился — трансляция.");
    return {run_session(std::move(*stream)), true};
}

void relay_loop(const std::function<AttemptEnd()>& attempt, const LinePrinter& print, Clock& clock,
                std::optional<std::uint64_t> max_attempts) {
    for (std::uint64_t n = 0; !max_attempts || n < *max_attempts; ++n) {
        const AttemptEnd end = attempt();
        if (end.session_ran) {
            print(viewer_left_line("", end.error));
            print(SESSION_OVER_LINE);
            continue;
        }
        print("HOST: ошибка (" + end.error.message + "). Переподключение через 3 с…");
        clock.sleep_for(RECONNECT_DELAY);
    }
}

RelaySettings relay_settings(const std::vector<std::string>& args, const std::string& server_value,
                             const std::function<std::string()>& stored_id, DeviceInfo info) {
    RelaySettings s;
    s.server = with_default_port(server_value, RELAY_PORT);
    // With "--id" the device-ID file is neither read nor created.
    if (auto id = arg_value(args, "--id")) {
        s.who.id = *id;
    } else {
        s.who.id = stored_id();
    }
    s.who.password = arg_value(args, "--password").value_or("");
    s.who.info = std::move(info);
    return s;
}

}  // namespace rd
