#pragma once
// Reading a window's title and pixels back from its X server (apart from the tests' other headers:
// Xlib's macros clash with their names).
#include <cstdint>
#include <optional>
#include <string>

namespace rd::test {

// The title of `window` (an X window id in decimal) on `display` as a window manager reads
// it: _NET_WM_NAME (UTF-8), else WM_NAME; empty when the display or the window is not there.
std::string window_name(const std::string& display, const std::string& window);

// The colour (0x00RRGGBB) of the pixel at (x, y) of `window`'s client area; none when it cannot
// be read.
std::optional<std::uint32_t> window_pixel(const std::string& display, const std::string& window,
                                          int x, int y);

}  // namespace rd::test
