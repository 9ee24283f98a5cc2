#include "window/sdl_x11.h"

#include <SDL_syswm.h>
#include <X11/Xatom.h>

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

bool x11_window_manager_running(SDL_Window* w) {
    SDL_SysWMinfo info;
    if (!x11_info(w, info)) return true;
    Display* d = info.info.x11.display;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    const bool found = check != 0 &&
                       XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW,
                                          &type, &format, &n, &left, &data) == Success &&
                       data != nullptr && n == 1;
    if (data != nullptr) XFree(data);
    return found;
}

}  // namespace rd
