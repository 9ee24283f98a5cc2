#pragma once
// Pixel work shared by the capture backends: turning the platform's B, G, R, X rows into
// the R, G, B, A byte order of a frame view, and drawing a pointer image into a frame.
#include <cstddef>
#include <cstdint>

namespace rd::capture {

// Rewrites `height` rows of `width` pixels in place, from bytes B, G, R, X to R, G, B, 255.
// Rows start `pitch` bytes apart; bytes between rows are left alone.
void bgrx_to_rgba(std::uint8_t* data, std::size_t pitch, std::uint32_t width, std::uint32_t height);

// A pointer image: `width` x `height` values 0xAARRGGBB with premultiplied alpha, row-major.
struct CursorImage {
    const std::uint32_t* argb = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Blends the pointer over an R, G, B, A frame with its top-left pixel at (left, top) in frame
// coordinates (either may be negative); parts outside the frame are clipped. The frame's
// alpha bytes stay 255.
void draw_cursor(std::uint8_t* frame, std::size_t pitch, std::uint32_t frame_width,
                 std::uint32_t frame_height, const CursorImage& cursor, std::int64_t left,
                 std::int64_t top);

}  // namespace rd::capture
