#include "window/sdl_x11.h"

#include <SDL_syswm.h>

namespace rd {

namespace {

Display* x11_display(SDL_Window* w) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(w, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11)
        return nullptr;
    return info.info.x11.display;
}

}  // namespace

int x11_connection_fd(SDL_Window* w) {
    Display* d = x11_display(w);
    return d != nullptr ? ConnectionNumber(d) : -1;
}

bool x11_events_buffered(SDL_Window* w) {
    Display* d = x11_display(w);
    return d != nullptr && XEventsQueued(d, QueuedAlready) > 0;
}

}  // namespace rd
