#pragma once
// Starting the host's detached worker threads (LAN sessions, input readers).
#include <functional>
#include <utility>

namespace rd {

// Runs `body` on a new thread that is detached at once and never joined. If the platform
// cannot create a thread, writes "failed to spawn thread: <reason>" to standard error and ends
// the process with exit status 1: the host has no way to serve a viewer without one.
void spawn_detached(std::move_only_function<void()> body);

}  // namespace rd
