// The backends' pixel work: byte-order conversion and drawing the pointer.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "capture/pixels.h"

namespace rd::capture {
namespace {

TEST(BgrxToRgba, SwapsRedAndBlueSetsAlphaAndLeavesPadding) {
    // 2 x 2 pixels, pitch 12: 4 padding bytes per row.
    std::vector<std::uint8_t> rows = {
        1, 2, 3, 0,  4,  5,  6,  9, 0xEE, 0xEE, 0xEE, 0xEE,
        7, 8, 9, 77, 10, 11, 12, 0, 0xEE, 0xEE, 0xEE, 0xEE,
    };
    bgrx_to_rgba(rows.data(), 12, 2, 2);
    EXPECT_EQ(rows, (std::vector<std::uint8_t>{
                        3, 2, 1, 255, 6,  5,  4,  255, 0xEE, 0xEE, 0xEE, 0xEE,
                        9, 8, 7, 255, 12, 11, 10, 255, 0xEE, 0xEE, 0xEE, 0xEE,
                    }));
}

// A 4 x 4 frame of grey (100, 100, 100, 255) and a 2 x 2 pointer.
struct CursorCase {
    const char* name;
    std::int64_t left, top;
    std::uint32_t argb;                    // every pointer pixel
    std::array<std::uint8_t, 16> covered;  // 1 where the frame pixel must change
    std::array<std::uint8_t, 4> expected;  // the R, G, B, A of a changed pixel
};

class DrawCursor : public ::testing::TestWithParam<CursorCase> {};

TEST_P(DrawCursor, BlendsInsideTheFrameOnly) {
    const CursorCase& c = GetParam();
    std::vector<std::uint8_t> frame(4 * 4 * 4);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = i % 4 == 3 ? 255 : 100;
    const std::array<std::uint32_t, 4> pointer = {c.argb, c.argb, c.argb, c.argb};
    draw_cursor(frame.data(), 16, 4, 4, {pointer.data(), 2, 2}, c.left, c.top);
    for (int p = 0; p < 16; ++p) {
        const std::uint8_t* px = &frame[p * 4];
        const std::array<std::uint8_t, 4> got = {px[0], px[1], px[2], px[3]};
        const std::array<std::uint8_t, 4> grey = {100, 100, 100, 255};
        EXPECT_EQ(got, c.covered[p] ? c.expected : grey) << "pixel " << p % 4 << "," << p / 4;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrawCursor,
    ::testing::Values(CursorCase{"opaque_inside",
                                 1,
                                 1,
                                 0xFFFF0000,
                                 {0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0},
                                 {255, 0, 0, 255}},
                      // Premultiplied half-transparent black: destination x (1 - 128/255).
                      CursorCase{"half_alpha",
                                 0,
                                 0,
                                 0x80000000,
                                 {1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                 {50, 50, 50, 255}},
                      CursorCase{"clipped_top_left",
                                 -1,
                                 -1,
                                 0xFF00FF00,
                                 {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                 {0, 255, 0, 255}},
                      CursorCase{"clipped_bottom_right",
                                 3,
                                 3,
                                 0xFF0000FF,
                                 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                 {0, 0, 255, 255}},
                      CursorCase{"fully_outside", 4, -2, 0xFFFFFFFF, {}, {}},
                      CursorCase{"transparent", 1, 1, 0x00000000, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rd::capture
