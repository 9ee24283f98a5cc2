#pragma once
// Reading a window's title back from its X server (apart from the tests' other headers: Xlib's
// macros clash with their names).
#include <string>

namespace rd::test {

// The title of `window` (an X window id in decimal) on `display` as a window manager reads
// it: _NET_WM_NAME (UTF-8), else WM_NAME; empty when the display or the window is not there.
std::string window_name(const std::string& display, const std::string& window);

}  // namespace rd::test
