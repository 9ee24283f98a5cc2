// Detached worker threads; a failure to create one ends the process.
#include "session/spawn.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "platform/console.h"

namespace rd {

void spawn_detached(std::move_only_function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        print_error_line(std::string("failed to spawn thread: ") + e.what());
        flush_console();
        std::fflush(nullptr);
        // Other threads are still running: end without running static destructors under them.
        std::_Exit(EXIT_FAILURE);
    }
}

}  // namespace rd
