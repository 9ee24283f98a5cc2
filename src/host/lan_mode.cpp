// The LAN listener and its accept loop.
#include "host/lan_mode.h"

#include <atomic>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "session/session.h"
#include "session/spawn.h"

namespace rd {

std::string viewer_arrived_line(const std::string& peer) {
    return "HOST: зритель " + peer + " подключился.";
}

std::string viewer_left_line(const std::string& peer, const Error& why) {
    const std::string reason =
        why.kind == ErrorKind::UnexpectedEof ? "закрыл соединение" : why.message;
    return "HOST: зритель " + peer + " отключился (" + reason + ").";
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
                   std::uint64_t height, const LanEndpoint& where, const HostLimits& limits) {
    auto listener = Listener::bind(where.ip, where.port, LAN_BACKLOG);
    if (!listener) return listen_failure(where, listener.error());

    // The port bound, which differs from the one asked for only when that was 0.
    print_line("HOST: экран " + std::to_string(width) + "x" + std::to_string(height) + ". Слушаю " +
               where.ip + ":" + std::to_string(listener->local_port()) + " (LAN). Жду зрителя…");
    // LAN mode asks for no password: whoever reaches the port takes the desktop.
    if (!is_loopback_ipv4(where.ip)) print_line(OPEN_LAN_WARNING);

    limit_thread_heaps();
    // Every session encodes each step of the stream once for all viewers at the same point,
    // and sessions whose links keep up are served in groups, by one thread a group.
    SessionDeps deps = default_session_deps();
    deps.encodes = std::make_shared<SharedEncodes>();
    deps.groups = make_session_groups();
    deps.write_timeout = limits.write_timeout;
    auto sessions = std::make_shared<std::atomic<std::size_t>>(0);

    for (;;) {
        auto stream = listener->accept();
        if (!stream) {
            // Dropped silently; the pause keeps a lasting failure from spinning.
            precise_sleep(ACCEPT_RETRY_PAUSE);
            continue;
        }
        std::string peer = stream->peer_address();
        if (sessions->load() >= limits.max_sessions) {
            print_line("HOST: зритель " + peer + " не принят: зрителей уже " +
                       std::to_string(limits.max_sessions) + " (предел).");
            continue;  // the stream closes here
        }
        ++*sessions;
        // The thread owns the stream and its own reference on the frame record; it says who
        // came and, with the session's error, why they left.
        print_line(viewer_arrived_line(peer));
        spawn_detached([stream = std::move(*stream), frame = latest, peer = std::move(peer), deps,
                        sessions]() mutable {
            const Error why =
                run_session(std::move(stream), std::move(frame), SESSION_OPTIONS, deps);
            print_line(viewer_left_line(peer, why));
            --*sessions;
            release_free_memory();
        });
    }
}

}  // namespace rd
