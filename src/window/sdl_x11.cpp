#include "window/sdl_x11.h"

#include <SDL_syswm.h>

namespace rd {

namespace {

bool x11_info(SDL_Window* w, SDL_SysWMinfo& info) {
    SDL_VERSION(&info.version);
    return SDL_GetWindowWMInfo(w, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11;
}

Display* x11_display(SDL_Window* w) {
    SDL_SysWMinfo info;
    return x11_info(w, info) ? info.info.x11.display : nullptr;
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

bool x11_keyboard_focus_here(SDL_Window* w) {
    SDL_SysWMinfo info;
    if (!x11_info(w, info)) return false;
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(info.info.x11.display, &focus, &revert);
    return focus == PointerRoot || focus == info.info.x11.window;
}

}  // namespace rd
