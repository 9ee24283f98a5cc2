#include "x_window_name.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace rd::test {

// A window's title as a window manager reads it: _NET_WM_NAME (UTF-8), else WM_NAME.
std::string window_name(const std::string& display, const std::string& window) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return "";
    const ::Window w = std::stoul(window);
    std::string name;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, left = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 4096, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &n, &left,
                           &data) == Success &&
        data != nullptr && format == 8) {
        name.assign(reinterpret_cast<const char*>(data), n);
    } else if (char* fetched = nullptr; XFetchName(d, w, &fetched) && fetched != nullptr) {
        name = fetched;
        XFree(fetched);
    }
    if (data != nullptr) XFree(data);
    XCloseDisplay(d);
    return name;
}

std::optional<std::uint32_t> window_pixel(const std::string& display, const std::string& window,
                                          int x, int y) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return std::nullopt;
    std::optional<std::uint32_t> pixel;
    if (XImage* image = XGetImage(d, std::stoul(window), x, y, 1, 1, AllPlanes, ZPixmap)) {
        pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
        XDestroyImage(image);
    }
    XCloseDisplay(d);
    return pixel;
}

}  // namespace rd::test
