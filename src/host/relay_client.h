#pragma once
// The host's side of relay mode: register with the relay server, wait to be paired with a
// viewer, stream to it, and connect again 3 seconds after each attempt ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/device_identity.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/net.h"
#include "protocol/defaults.h"

namespace rd {

inline constexpr std::chrono::seconds RECONNECT_DELAY{3};

// The bounds on the two steps of an attempt that a relay could otherwise stretch for ever: the
// connect, and the wait for the reply to the registration. Running out is a failed attempt like
// any other. The wait for the second reply (a viewer being paired) stays unbounded: a host may
// wait for days.
struct RelayTimeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds first_reply{10'000};
};

struct RelayIdentity {
    std::string id;
    std::string password;
    DeviceInfo info;
};

// Sends the Host registration and waits for two positive replies (the second one means a
// viewer has been paired). A refusal fails with its reason as the message; no first reply
// within `first_reply_timeout` fails with kind TimedOut.
Status relay_handshake(Stream& stream, const RelayIdentity& who,
                       std::chrono::milliseconds first_reply_timeout = RelayTimeouts{}.first_reply);

// Runs one session on a paired connection; owns the stream and returns the error it ended with.
using SessionRunner = std::function<Error(Stream)>;
using LinePrinter = std::function<void(std::string_view)>;

// How an attempt ended: with a failure before any viewer was paired (the connect, the
// registration, a refusal), or with the end of the session a paired viewer had.
struct AttemptEnd {
    Error error;
    bool session_ran = false;  // the error is the session's: how its viewer left
};

// One connection from connect to the end of its session.
AttemptEnd relay_attempt(const std::string& server, const RelayIdentity& who,
                         const SessionRunner& run_session, const LinePrinter& print,
                         const RelayTimeouts& timeouts = {});

// The line after a session ends, before the next registration.
inline constexpr std::string_view SESSION_OVER_LINE = "HOST: сессия завершена. Снова жду…";

// Runs attempts for ever (or `max_attempts` of them, for tests); the first starts at once.
// An attempt that failed prints the error line and waits RECONNECT_DELAY before the next. A
// session that ended is a viewer's departure, not a failure: its line as in LAN mode
// ("HOST: зритель отключился (закрыл соединение)."), SESSION_OVER_LINE, and the next attempt
// at once, so the host is reachable again without a pause.
void relay_loop(const std::function<AttemptEnd()>& attempt, const LinePrinter& print, Clock& clock,
                std::optional<std::uint64_t> max_attempts = std::nullopt);

// Everything relay mode does before its loop: the server address with the default port, the
// ID ("--id", else the stored device ID), the password ("--password", else empty), the banners.
struct RelaySettings {
    std::string server;
    RelayIdentity who;
};
// The line a host without a password prints once at start: anyone who knows the ID gets in.
inline constexpr std::string_view NO_PASSWORD_WARNING =
    "HOST: внимание: пароль не задан — подключиться может любой, кто знает ID. "
    "Задайте его: --password ПАРОЛЬ.";

RelaySettings relay_settings(const std::vector<std::string>& args, const std::string& server_value,
                             const std::function<std::string()>& stored_id, DeviceInfo info);

}  // namespace rd
