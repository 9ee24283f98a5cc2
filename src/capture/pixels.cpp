#include "capture/pixels.h"

#include <algorithm>

namespace rd::capture {

void bgrx_to_rgba(std::uint8_t* data, std::size_t pitch, std::uint32_t width,
                  std::uint32_t height) {
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* p = data + y * pitch;
        for (std::uint32_t x = 0; x < width; ++x, p += 4) {
            const std::uint8_t b = p[0];
            p[0] = p[2];
            p[2] = b;
            p[3] = 255;
        }
    }
}

void draw_cursor(std::uint8_t* frame, std::size_t pitch, std::uint32_t frame_width,
                 std::uint32_t frame_height, const CursorImage& cursor, std::int64_t left,
                 std::int64_t top) {
    const std::int64_t x0 = std::max<std::int64_t>(left, 0);
    const std::int64_t y0 = std::max<std::int64_t>(top, 0);
    const std::int64_t x1 = std::min<std::int64_t>(left + cursor.width, frame_width);
    const std::int64_t y1 = std::min<std::int64_t>(top + cursor.height, frame_height);
    for (std::int64_t y = y0; y < y1; ++y) {
        const std::uint32_t* src = cursor.argb + (y - top) * cursor.width;
        std::uint8_t* dst = frame + y * pitch;
        for (std::int64_t x = x0; x < x1; ++x) {
            const std::uint32_t c = src[x - left];
            const std::uint32_t a = c >> 24;
            if (a == 0 && (c & 0xFFFFFF) == 0) continue;
            std::uint8_t* d = dst + x * 4;
            const std::uint32_t rgb[3] = {(c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF};
            for (int i = 0; i < 3; ++i) {
                // Premultiplied "over": source + destination x (1 - alpha), rounded.
                const std::uint32_t v = rgb[i] + (d[i] * (255 - a) + 127) / 255;
                d[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
            }
            d[3] = 255;
        }
    }
}

}  // namespace rd::capture
