#pragma once
// Helpers of the viewer's end-to-end tests: a host desktop that paints a known pattern and
// records the input that reaches it, screenshots read with xwd, and the viewer window's place.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rd::e2e {

// The colour of host pixel (x, y) in the test pattern: 120 x 120 blocks, each its own colour,
// none of them black.
inline std::uint32_t pattern_colour(int x, int y) {
    const int col = x / 120;
    const int row = y / 120;
    const std::uint32_t r = 40 + col * 25, g = 40 + row * 30, b = 220 - (col + row) * 9;
    return r << 16 | g << 8 | b;
}

// A window covering the host's X screen whose background is the test pattern (painted by the
// X server itself), recording the clicks, wheel turns and keys that reach it.
class HostDesktop {
public:
    struct Press {
        int button;
        int x, y;
    };

    bool open(const std::string& display, int width, int height) {
        dpy_ = XOpenDisplay(display.c_str());
        if (dpy_ == nullptr) return false;
        const int screen = DefaultScreen(dpy_);
        const Window root = RootWindow(dpy_, screen);
        Pixmap pm = XCreatePixmap(dpy_, root, width, height, DefaultDepth(dpy_, screen));
        GC gc = XCreateGC(dpy_, pm, 0, nullptr);
        for (int y = 0; y < height; y += 120) {
            for (int x = 0; x < width; x += 120) {
                XSetForeground(dpy_, gc, pattern_colour(x, y));
                XFillRectangle(dpy_, pm, gc, x, y, 120, 120);
            }
        }
        XFreeGC(dpy_, gc);
        XSetWindowAttributes a{};
        a.background_pixmap = pm;
        a.override_redirect = True;
        a.event_mask = ButtonPressMask | KeyPressMask;
        win_ = XCreateWindow(dpy_, root, 0, 0, width, height, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixmap | CWOverrideRedirect | CWEventMask, &a);
        XMapRaised(dpy_, win_);
        XSync(dpy_, False);
        XFreePixmap(dpy_, pm);
        return true;
    }
    ~HostDesktop() {
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
    }

    // Reads every event that has arrived.
    void poll() {
        while (XPending(dpy_) > 0) {
            XEvent e;
            XNextEvent(dpy_, &e);
            if (e.type == MappingNotify) {
                XRefreshKeyboardMapping(&e.xmapping);
            } else if (e.type == ButtonPress) {
                presses.push_back({static_cast<int>(e.xbutton.button), e.xbutton.x, e.xbutton.y});
            } else if (e.type == KeyPress) {
                keysyms.push_back(XLookupKeysym(&e.xkey, 0));
            }
        }
    }

    std::vector<Press> presses;
    std::vector<KeySym> keysyms;

private:
    Display* dpy_ = nullptr;
    Window win_ = 0;
};

struct Image {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The 24/32-bit ZPixmap that `xwd -root` writes, as 0x00RRGGBB pixels.
inline std::optional<Image> parse_xwd(const std::string& data) {
    auto u32 = [&](std::size_t i) {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + i * 4;
        return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
               p[3];
    };
    if (data.size() < 100) return std::nullopt;
    const std::uint32_t header = u32(0), width = u32(4), height = u32(5), byte_order = u32(7);
    const std::uint32_t bpp = u32(11), bytes_per_line = u32(12), ncolors = u32(19);
    if (bpp != 24 && bpp != 32) return std::nullopt;
    // xwd writes 24-bit pixels packed in 3 bytes (rows padded to bytes_per_line) or in 4.
    const std::size_t step = bpp / 8;
    const std::size_t start = header + static_cast<std::size_t>(ncolors) * 12;
    if (data.size() < start + static_cast<std::size_t>(bytes_per_line) * height)
        return std::nullopt;
    Image img{static_cast<int>(width), static_cast<int>(height), {}};
    img.pixels.resize(static_cast<std::size_t>(width) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + start +
                            static_cast<std::size_t>(y) * bytes_per_line + x * step;
            const std::uint32_t v =
                byte_order == 0 ? (std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0])
                                : (std::uint32_t{p[step - 3]} << 16 |
                                   std::uint32_t{p[step - 2]} << 8 | p[step - 1]);
            img.pixels[static_cast<std::size_t>(y) * width + x] = v;
        }
    }
    return img;
}

// A rectangle of host pixels left out of a comparison: where the host draws its pointer.
struct HostBox {
    int x = 0, y = 0, w = 0, h = 0;
    bool overlaps(int x0, int y0, int x1, int y1) const {
        return x0 < x + w && x1 >= x && y0 < y + h && y1 >= y;
    }
};

// Pixels of a window at (wx, wy) of cw x ch client pixels that differ from the host pattern
// of a host_w x host_h screen fitted into it: black bands beside or above the image, and inside
// it the pattern scaled, any host pixel within one pixel of the exact source allowed. Window
// pixels showing host pixels inside `skip` are not compared.
inline int fitted_mismatches(const Image& shot, int wx, int wy, int cw, int ch, int host_w,
                             int host_h, HostBox skip = {}) {
    const float a = static_cast<float>(host_w) / static_cast<float>(host_h);
    int ix = 0, iy = 0, iw = cw, ih = ch;
    if (a > static_cast<float>(cw) / static_cast<float>(ch)) {
        const int t = static_cast<int>(static_cast<float>(cw) / a);
        ih = t;
        if (ch - t >= 2) iy = (ch - t) / 2;
    } else {
        const int t = static_cast<int>(a * static_cast<float>(ch));
        iw = t;
        if (cw - t >= 2) ix = (cw - t) / 2;
    }
    int bad = 0;
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            if (wx + x >= shot.width || wy + y >= shot.height) return cw * ch;
            const std::uint32_t got = shot.at(wx + x, wy + y);
            if (x < ix || x >= ix + iw || y < iy || y >= iy + ih) {
                bad += got != 0;
                continue;
            }
            const double sx = static_cast<double>(host_w) / iw,
                         sy = static_cast<double>(host_h) / ih;
            const int x0 = static_cast<int>((x - ix) * sx) - 1,
                      x1 = static_cast<int>((x - ix + 1) * sx) + 1;
            const int y0 = static_cast<int>((y - iy) * sy) - 1,
                      y1 = static_cast<int>((y - iy + 1) * sy) + 1;
            if (skip.overlaps(x0, y0, x1, y1)) continue;
            bool ok = false;
            for (int hy = std::max(0, y0); hy <= std::min(host_h - 1, y1) && !ok; ++hy) {
                for (int hx = std::max(0, x0); hx <= std::min(host_w - 1, x1) && !ok; ++hx) {
                    ok = pattern_colour(hx, hy) == got;
                }
            }
            bad += !ok;
        }
    }
    return bad;
}

}  // namespace rd::e2e
