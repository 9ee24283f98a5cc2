#pragma once
// Where an image of bw x bh pixels goes in a client area of cw x ch: fitted with its aspect
// ratio kept, and black bands on both sides of the short axis when the leftover is 2 pixels
// or more (a 0- or 1-pixel leftover is left beside the image at the top left).
namespace rd {

struct Rect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool operator==(const Rect&) const = default;
};

struct Placement {
    Rect image;       // where the stretched image goes
    bool bands = false;
    Rect band_a;      // top or left band, when `bands`
    Rect band_b;      // bottom or right band, when `bands`
    bool operator==(const Placement&) const = default;
};

// An empty image rectangle (and no bands) when any size is 0 or negative.
Placement place_image(int bw, int bh, int cw, int ch);

}  // namespace rd
