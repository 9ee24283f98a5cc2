#pragma once
// Where an image of bw x bh pixels goes in a client area of cw x ch: fitted with its aspect
// ratio kept, and black bands on both sides of the short axis when the leftover is 2 pixels
// or more (a 0- or 1-pixel leftover is left beside the image at the top left).
#include <array>

namespace rd {

struct Rect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool operator==(const Rect&) const = default;
};

struct Placement {
    Rect image;  // where the stretched image goes
    bool bands = false;
    Rect band_a;  // top or left band, when `bands`
    Rect band_b;  // bottom or right band, when `bands`
    bool operator==(const Placement&) const = default;
};

// An empty image rectangle (and no bands) when any size is 0 or negative.
Placement place_image(int bw, int bh, int cw, int ch);

// The image at one image pixel per client pixel. Along an axis where it fits, it is centred
// (bands as place_image draws them); along an axis where it is larger than the client area it
// is panned by the pointer: the pointer's position across the client area (px, py, client
// pixels) picks the same share of the image, so the pointer at the left edge shows the image's
// left edge and at the right edge its right edge, and every image pixel can be reached. The
// image rectangle then starts left of (or above) the client area. No bands are set:
// uncovered_by gives what is left to paint. Empty when any size is 0 or negative.
Placement place_one_to_one(int bw, int bh, int cw, int ch, float px, float py);

// The parts of a cw x ch client area that `image` leaves uncovered, to be painted black: above,
// below, left of and right of it (empty rectangles where nothing is left). Together with the
// image they cover every client pixel once, whatever the bands' rounding left over (an odd
// remainder, a leftover too small for bands). An empty image leaves the whole client area.
std::array<Rect, 4> uncovered_by(const Rect& image, int cw, int ch);

}  // namespace rd
