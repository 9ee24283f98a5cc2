// Area-averaging resampling: shrunk detail becomes its average shade, flat colour stays exact,
// and the destination's pitch is respected.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "window/shrink.h"

namespace rd {
namespace {

std::vector<std::uint32_t> checkerboard(int w, int h) {
    std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            px[static_cast<std::size_t>(y) * w + x] = (x + y) % 2 ? 0xFFFFFF : 0;
    }
    return px;
}

TEST(AreaScaler, CheckerboardShrunkByHalfIsMidGrey) {
    struct Case {
        int sw, sh, dw, dh;
    };
    // 2:1 both ways, 2.5:1 across and 2:1 down, and the viewer's default window for 1080p.
    for (const Case c : {Case{8, 8, 4, 4}, Case{10, 6, 4, 3}, Case{1920, 1080, 960, 540}}) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " +
                     std::to_string(c.dw) + "x" + std::to_string(c.dh));
        const auto src = checkerboard(c.sw, c.sh);
        std::vector<std::uint32_t> dst(static_cast<std::size_t>(c.dw) * c.dh, 0xDEADBEEF);
        AreaScaler s;
        s.scale(src.data(), c.sw, c.sh, c.sw, dst.data(), c.dw, c.dh, c.dw);
        std::size_t off = 0;
        for (std::uint32_t p : dst) off += p != 0x808080;
        EXPECT_EQ(off, 0u) << std::hex << "first pixel " << dst[0];
    }
}

TEST(AreaScaler, FlatAreasKeepTheirColourExactly) {
    // Left half, right half and a bottom strip of three colours; sizes that share no factor.
    struct Case {
        int sw, sh, dw, dh;
    };
    for (const Case c : {Case{1920, 1080, 1000, 562}, Case{1000, 562, 333, 187},
                         Case{97, 61, 40, 13}, Case{60, 40, 59, 39}}) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " +
                     std::to_string(c.dw) + "x" + std::to_string(c.dh));
        auto colour = [&](int x, int y) -> std::uint32_t {
            if (y >= c.sh * 3 / 4) return 0xFEFDFC;
            return x < c.sw / 2 ? 0x123456 : 0x01FF80;
        };
        std::vector<std::uint32_t> src(static_cast<std::size_t>(c.sw) * c.sh);
        for (int y = 0; y < c.sh; ++y) {
            for (int x = 0; x < c.sw; ++x)
                src[static_cast<std::size_t>(y) * c.sw + x] = colour(x, y);
        }
        std::vector<std::uint32_t> dst(static_cast<std::size_t>(c.dw) * c.dh);
        AreaScaler s;
        s.scale(src.data(), c.sw, c.sh, c.sw, dst.data(), c.dw, c.dh, c.dw);
        int wrong = 0;
        for (int y = 0; y < c.dh; ++y) {
            for (int x = 0; x < c.dw; ++x) {
                // The source area under (x, y), widened by a pixel: one colour throughout?
                const int x0 = x * c.sw / c.dw, x1 = ((x + 1) * c.sw + c.dw - 1) / c.dw;
                const int y0 = y * c.sh / c.dh, y1 = ((y + 1) * c.sh + c.dh - 1) / c.dh;
                const std::uint32_t want = colour(x0, y0);
                if (colour(x1 - 1, y1 - 1) != want || colour(x0, y1 - 1) != want ||
                    colour(x1 - 1, y0) != want) {
                    continue;  // straddles an edge
                }
                wrong += dst[static_cast<std::size_t>(y) * c.dw + x] != want;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(AreaScaler, WritesOnlyItsRectangleOfAWiderDestination) {
    // Into the middle of a 10-pixel-wide surface: the pixels beside the rectangle and the
    // rows below it keep what they held.
    const std::vector<std::uint32_t> src(8 * 4, 0x336699);
    std::vector<std::uint32_t> surface(10 * 4, 0xAAAAAA);
    AreaScaler s;
    s.scale(src.data(), 8, 4, 8, surface.data() + 10 + 3, 4, 2, 10);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 10; ++x) {
            const bool inside = y >= 1 && y < 3 && x >= 3 && x < 7;
            EXPECT_EQ(surface[y * 10 + x], inside ? 0x336699u : 0xAAAAAAu) << x << "," << y;
        }
    }
}

// The window keeps one scaler for its whole life while its size (and so the destination)
// changes: after any sequence of sizes it must draw what a new scaler draws, and never read
// past its tables (the sanitizer build would report it).
TEST(AreaScaler, OneScalerReusedAcrossSizesDrawsAsANewOne) {
    struct Size2 {
        int sw, sh, dw, dh;
    };
    const Size2 steps[] = {
        {640, 360, 320, 180},  // half
        {640, 360, 100, 56},   // the window made narrow: more taps to a pixel
        {640, 360, 500, 281},  // and wide again: fewer taps, wider tables
        {640, 360, 639, 359},  // one pixel short of the source
        {640, 360, 37, 21},
        {1000, 200, 999, 199},  // another source
        {1000, 200, 640, 128},
        {200, 1000, 128, 640},  // portrait: the wide tables of before are too narrow now
        {640, 360, 320, 180},   // back to the first
    };
    std::mt19937 gen(11);
    for (const Size2& c : steps) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " +
                     std::to_string(c.dw) + "x" + std::to_string(c.dh));
        std::vector<std::uint32_t> src(static_cast<std::size_t>(c.sw) * c.sh);
        for (auto& p : src) p = gen() & 0xFFFFFF;
        static AreaScaler reused;  // across the steps
        std::vector<std::uint32_t> got(static_cast<std::size_t>(c.dw) * c.dh, 0xDEADBEEF);
        reused.scale(src.data(), c.sw, c.sh, c.sw, got.data(), c.dw, c.dh, c.dw);
        std::vector<std::uint32_t> want(got.size(), 0xDEADBEEF);
        AreaScaler fresh;
        fresh.scale(src.data(), c.sw, c.sh, c.sw, want.data(), c.dw, c.dh, c.dw);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < got.size(); ++i) wrong += got[i] != want[i];
        EXPECT_EQ(wrong, 0u);
    }
}

}  // namespace
}  // namespace rd
