// The LAN listener and its accept loop.
#include "host/lan_mode.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "host/login_throttle.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "session/session.h"
#include "session/spawn.h"

namespace rd {

namespace {

// The address of a peer without its port: "a.b.c.d" of "a.b.c.d:port", "v6" of "[v6]:port".
std::string source_of(const std::string& peer) {
    if (!peer.empty() && peer.front() == '[') {
        const auto close = peer.find(']');
        if (close != std::string::npos) return peer.substr(1, close - 1);
    }
    const auto colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// Logins in progress on a secure host at most, from all sources together (each source has as
// many as it may have sessions).
constexpr std::size_t PENDING_LOGINS_MAX = 64;

// The sessions running, in all and from each source. Shared by the accept loop and the
// session threads.
struct SessionCount {
    std::mutex mutex;
    std::size_t total = 0;
    std::map<std::string, std::size_t> by_source;  // only sources with a session running
};

}  // namespace

std::string viewer_arrived_line(const std::string& peer) {
    return "HOST: зритель " + peer + " подключился.";
}

std::string viewer_left_line(const std::string& peer, const Error& why) {
    const std::string reason =
        why.kind == ErrorKind::UnexpectedEof ? "закрыл соединение" : why.message;
    return "HOST: зритель " + (peer.empty() ? "" : peer + " ") + "отключился (" + reason + ").";
}

Error listen_failure(const LanEndpoint& where, Error e) {
    const std::string at = where.ip + ":" + std::to_string(where.port);
    std::string what;
    if (socket_failure(e) == SocketFailure::AddressInUse) {
        what = "порт " + at +
               " уже занят: похоже, хост уже запущен (или порт держит другая программа). "
               "Остановите его или выберите другой порт: --listen " +
               where.ip + ":ПОРТ";
    } else {
        what = "не удаётся слушать " + at;
    }
    e.message = what + " — " + e.message;
    return e;
}

Error run_lan_mode(const std::shared_ptr<LatestFrame>& latest, std::uint64_t width,
                   std::uint64_t height, const LanEndpoint& where, const HostLimits& limits,
                   const HostSecurity& security) {
    auto listener = Listener::bind(where.ip, where.port, LAN_BACKLOG);
    if (!listener) return listen_failure(where, listener.error());

    // The port bound, which differs from the one asked for only when that was 0.
    print_line("HOST: экран " + std::to_string(width) + "x" + std::to_string(height) + ". Слушаю " +
               where.ip + ":" + std::to_string(listener->local_port()) + " (LAN). Жду зрителя…");
    // Without --secure LAN mode asks for no password: whoever reaches the port takes the desktop.
    if (!security.on && !is_loopback_ipv4(where.ip)) print_line(OPEN_LAN_WARNING);

    limit_thread_heaps();
    // Every session encodes each step of the stream once for all viewers at the same point,
    // and sessions whose links keep up are served in groups, by one thread a group.
    SessionDeps deps = default_session_deps();
    deps.encodes = std::make_shared<SharedEncodes>();
    deps.groups = make_session_groups();
    deps.write_timeout = limits.write_timeout;
    auto sessions = std::make_shared<SessionCount>();
    // A secure host's password checks, paced per source and for the host as a whole, and its
    // logins in progress, counted apart from the sessions: a viewer takes a session slot only
    // once its password has passed.
    auto throttle = std::make_shared<LoginThrottle>();
    auto logins = std::make_shared<PendingLogins>(
        PendingLogins::Limits{PENDING_LOGINS_MAX, limits.max_per_source}, throttle);
    // Takes a session slot for a viewer from `source`, or says why there is none.
    auto take_slot = [sessions, limits](const std::string& source) -> std::string {
        std::lock_guard lock(sessions->mutex);
        if (sessions->total >= limits.max_sessions)
            return "зрителей уже " + std::to_string(limits.max_sessions);
        if (auto it = sessions->by_source.find(source);
            it != sessions->by_source.end() && it->second >= limits.max_per_source)
            return "с адреса " + source + " зрителей уже " + std::to_string(limits.max_per_source);
        ++sessions->total;
        ++sessions->by_source[source];
        return {};
    };

    for (;;) {
        auto stream = listener->accept();
        if (!stream) {
            // Dropped silently; the pause keeps a lasting failure from spinning.
            precise_sleep(ACCEPT_RETRY_PAUSE);
            continue;
        }
        std::string peer = stream->peer_address();
        std::string source = source_of(peer);
        std::string refusal;
        PendingLogins::Handle login;
        if (security.on) {
            login = logins->admit(source, *stream, refusal);
        } else {
            refusal = take_slot(source);
        }
        if (!refusal.empty()) {
            print_line("HOST: зритель " + peer + " не принят: " + refusal + " (предел).");
            continue;  // the stream closes here
        }
        // The thread owns the stream and its own reference on the frame record; it says who
        // came and, with the session's error, why they left.
        print_line(viewer_arrived_line(peer));
        spawn_detached([stream = std::move(*stream), frame = latest, peer = std::move(peer),
                        source = std::move(source), deps, sessions, &security, throttle, logins,
                        login = std::move(login), take_slot]() mutable {
            const FrameWatch watch(frame);  // the capture works while a session runs
            Error why;
            bool in_session = !security.on;
            if (!security.on) {
                why = run_session(std::move(stream), std::move(frame), SESSION_OPTIONS, deps);
            } else if (!throttle->wait_turn(source, &login->evicted)) {
                why = Error{ErrorKind::Other,
                            login->evicted ? "вход уступил место другому зрителю"
                                           : "слишком много попыток входа с адреса " + source,
                            0};
            } else if (!logins->start_check(login)) {
                throttle->not_checked();
                why = Error{ErrorKind::Other, "вход уступил место другому зрителю", 0};
            } else {
                bool told = false;
                why = run_secure_session(
                    std::move(stream), std::move(frame), SESSION_OPTIONS, deps, security.options,
                    [&](bool passed) {
                        told = true;
                        throttle->checked(source, passed);
                    },
                    [&]() -> Status {
                        logins->release(login);
                        const std::string full = take_slot(source);
                        if (!full.empty())
                            return fail(ErrorKind::Other, "не принят: " + full + " (предел)");
                        in_session = true;
                        return {};
                    },
                    [&](const secure::Capabilities& common) {
                        print_line(secure_session_line(peer, common));
                    });
                if (!told) throttle->not_checked();
            }
            if (login) logins->release(login);
            print_line(viewer_left_line(peer, why));
            if (in_session) {
                std::lock_guard lock(sessions->mutex);
                --sessions->total;
                if (--sessions->by_source[source] == 0) sessions->by_source.erase(source);
            }
            release_free_memory();
        });
    }
}

}  // namespace rd
