#pragma once
// The X11 connection under an SDL window, for a wait that also watches other descriptors.
// Kept apart so Xlib's macros (Status, None, Bool) stay out of the window code.
#include <SDL.h>

namespace rd {

// The descriptor of the X connection that delivers `w`'s events, or -1 when SDL does not
// run on X11.
int x11_connection_fd(SDL_Window* w);

// True when Xlib has already read events that SDL has not taken yet (polling the descriptor
// would not see them). False when SDL does not run on X11.
bool x11_events_buffered(SDL_Window* w);

// True when the X server sends the keyboard to `w`: the focus is on it, or the focus follows
// the pointer (PointerRoot, as without a window manager) and the pointer is over it, which
// the caller checks. SDL's own focus flag misses the second kind. False when SDL does not
// run on X11.
bool x11_keyboard_focus_here(SDL_Window* w);

// True when a window manager runs on `w`'s screen, as far as one says so (the root window's
// _NET_SUPPORTING_WM_CHECK). Also true when SDL does not run on X11 (the system has its own).
bool x11_window_manager_running(SDL_Window* w);

}  // namespace rd
