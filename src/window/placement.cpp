#include "window/placement.h"

#include <algorithm>
#include <cmath>

namespace rd {

// The aspect ratio and the comparison are taken in 32-bit floats, and the fitted length is
// truncated, so the result is the same on every platform for the same sizes.
Placement place_image(int bw, int bh, int cw, int ch) {
    Placement p;
    if (bw <= 0 || bh <= 0 || cw <= 0 || ch <= 0) return p;
    const float a = static_cast<float>(bw) / static_cast<float>(bh);
    if (a > static_cast<float>(cw) / static_cast<float>(ch)) {
        // Wider than the client area: full width, bands above and below.
        const int t = static_cast<int>(static_cast<float>(cw) / a);
        if (ch - t >= 2) {
            const int band = (ch - t) / 2;
            p.bands = true;
            p.band_a = {0, 0, cw, band};
            p.band_b = {0, band + t, cw, band};
            p.image = {0, band, cw, t};
        } else {
            p.image = {0, 0, cw, t};
        }
    } else {
        // Taller (or the same shape): full height, bands left and right.
        const int t = static_cast<int>(a * static_cast<float>(ch));
        if (cw - t >= 2) {
            const int band = (cw - t) / 2;
            p.bands = true;
            p.band_a = {0, 0, band, ch};
            p.band_b = {band + t, 0, band, ch};
            p.image = {band, 0, t, ch};
        } else {
            p.image = {0, 0, t, ch};
        }
    }
    return p;
}

namespace {

// Where an image side of b pixels starts in a client side of c pixels at 1:1: centred when it
// fits, else panned by the pointer p (0 .. c - 1) to the same share of the image.
int one_to_one_start(int b, int c, float p) {
    if (b <= c) return (c - b) / 2;
    if (c <= 1) return 0;
    const double share = std::clamp(static_cast<double>(p), 0.0, static_cast<double>(c - 1)) /
                         static_cast<double>(c - 1);
    return -static_cast<int>(std::lround(share * static_cast<double>(b - c)));
}

}  // namespace

Placement place_one_to_one(int bw, int bh, int cw, int ch, float px, float py) {
    Placement p;
    if (bw <= 0 || bh <= 0 || cw <= 0 || ch <= 0) return p;
    p.image = {one_to_one_start(bw, cw, px), one_to_one_start(bh, ch, py), bw, bh};
    return p;
}

std::array<Rect, 4> uncovered_by(const Rect& image, int cw, int ch) {
    cw = std::max(cw, 0);
    ch = std::max(ch, 0);
    if (image.w <= 0 || image.h <= 0) return {Rect{0, 0, cw, ch}, Rect{}, Rect{}, Rect{}};
    // The image clipped to the client area.
    const int x0 = std::clamp(image.x, 0, cw), x1 = std::clamp(image.x + image.w, 0, cw);
    const int y0 = std::clamp(image.y, 0, ch), y1 = std::clamp(image.y + image.h, 0, ch);
    return {Rect{0, 0, cw, y0}, Rect{0, y1, cw, ch - y1}, Rect{0, y0, x0, y1 - y0},
            Rect{x1, y0, cw - x1, y1 - y0}};
}

}  // namespace rd
