// The LAN listener and its accept loop.
#include "host/lan_mode.h"

#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/net.h"
#include "session/session.h"
#include "session/spawn.h"

namespace rd {

Error run_lan_mode(const std::shared_ptr<LatestFrame>& latest, std::uint64_t width,
                   std::uint64_t height) {
    auto listener = Listener::bind(LAN_ADDRESS, LAN_PORT, LAN_BACKLOG);
    if (!listener) return listener.error();

    print_line("HOST: экран " + std::to_string(width) + "x" + std::to_string(height) +
               ". Слушаю " + LAN_ADDRESS + ":" + std::to_string(LAN_PORT) +
               " (LAN). Жду зрителя…");

    for (;;) {
        auto stream = listener->accept();
        if (!stream) {
            // Dropped silently; the pause keeps a lasting failure from spinning.
            precise_sleep(ACCEPT_RETRY_PAUSE);
            continue;
        }
        // The thread owns the stream and its own reference on the frame record. The session's
        // error is dropped: in LAN mode a viewer's departure is not shown.
        spawn_detached([stream = std::move(*stream), frame = latest]() mutable {
            (void)run_session(std::move(stream), std::move(frame), SESSION_OPTIONS);
        });
    }
}

}  // namespace rd
