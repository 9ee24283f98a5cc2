#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <span>
#include <string>

#include "codec/tile.h"
#include "codec_test_util.h"

namespace rd {
namespace {

using test::lz4_block;
using test::payload;

constexpr std::uint32_t UNTOUCHED = 0xDEADBEEF;

// Raw RGBA bytes whose pixel k is R = k, G = k + 1, B = k + 2, A = 0xEE.
std::vector<std::uint8_t> ramp(std::size_t pixels) {
    std::vector<std::uint8_t> raw(pixels * 4);
    for (std::size_t k = 0; k < pixels; ++k) {
        raw[k * 4] = static_cast<std::uint8_t>(k);
        raw[k * 4 + 1] = static_cast<std::uint8_t>(k + 1);
        raw[k * 4 + 2] = static_cast<std::uint8_t>(k + 2);
        raw[k * 4 + 3] = 0xEE;
    }
    return raw;
}

// The framebuffer expected after `rows` rows of `raw` went to (x, y) with row length w.
std::vector<std::uint32_t> expected(std::size_t fb_pixels, std::uint64_t fb_width, std::uint64_t x,
                                    std::uint64_t y, std::uint64_t w, std::uint64_t rows,
                                    const std::vector<std::uint8_t>& raw) {
    std::vector<std::uint32_t> fb(fb_pixels, UNTOUCHED);
    for (std::uint64_t i = 0; i < rows; ++i) {
        for (std::uint64_t c = 0; c < w; ++c) {
            fb[(y + i) * fb_width + x + c] = test::to_xrgb(&raw[(i * w + c) * 4]);
        }
    }
    return fb;
}

TEST(ApplyTile, ConvertsRgbaToXrgb) {
    std::vector<std::uint32_t> fb(1, UNTOUCHED);
    const std::vector<std::uint8_t> raw{0x12, 0x34, 0x56, 0x78};
    apply_tile(fb, 1, Tile{0, 0, 1, 1, payload(4, lz4_block(raw))});
    EXPECT_EQ(fb[0], 0x00123456u);
}

TEST(ApplyTile, EncodedTileLandsAtItsRowsOnAWideFramebuffer) {
    constexpr std::uint64_t W = 1920, H = 1080;
    const auto raw = ramp(64 * 64);
    std::vector<std::uint32_t> fb(W * H, UNTOUCHED);
    apply_tile(fb, W, Tile{64, 0, 64, 64, payload(64 * 64 * 4, lz4_block(raw))});
    EXPECT_EQ(fb, expected(W * H, W, 64, 0, 64, 64, raw));
    EXPECT_EQ(fb[64 + 5 * 1920 + 3], test::to_xrgb(&raw[(5 * 64 + 3) * 4]));
}

// Geometry and length rules on a 16 x 8 framebuffer. Each case gives the tile, the raw
// length n, how many pixels the block decodes to, and what must be written.
struct RowCase {
    std::string name;
    std::uint32_t x, y, w, h;
    std::uint32_t n;
    std::size_t decoded_pixels;
    std::uint64_t rows_written;  // written at (x, y), row length w, wrapping as the index runs
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class RowRules : public testing::TestWithParam<RowCase> {};

TEST_P(RowRules, WritesWholeRowsOnly) {
    constexpr std::uint64_t FW = 16, FH = 8;
    const RowCase c = GetParam();
    const auto raw = ramp(c.decoded_pixels);
    // One row of guard pixels after the framebuffer shows a write past its end without a
    // sanitizer.
    std::vector<std::uint32_t> fb(FW * FH + FW, UNTOUCHED);
    apply_tile(std::span(fb).first(FW * FH), FW,
               Tile{c.x, c.y, c.w, c.h, payload(c.n, lz4_block(raw))});
    auto want = expected(FW * FH, FW, c.x, c.y, c.w, c.rows_written, raw);
    want.resize(fb.size(), UNTOUCHED);
    EXPECT_EQ(fb, want);

    // Decoded apart and written a band of rows at a time (as the viewer does with a large
    // tile, letting go of the framebuffer's lock between bands): the same pixels.
    const Tile tile{c.x, c.y, c.w, c.h, payload(c.n, lz4_block(raw))};
    const DecodedTile decoded = DecodedTile::decode(FW * FH, FW, view_of(tile));
    for (const std::uint64_t band : {1, 3, 1000}) {
        SCOPED_TRACE("bands of " + std::to_string(band));
        std::vector<std::uint32_t> banded(FW * FH + FW, UNTOUCHED);
        for (std::uint64_t r = 0; r < decoded.rows(); r += band) {
            decoded.write_rows(std::span(banded).first(FW * FH), FW, r, r + band);
        }
        EXPECT_EQ(banded, want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowRules,
    testing::Values(
        RowCase{"whole_tile", 4, 2, 8, 4, 8 * 4 * 4, 8 * 4, 4},
        RowCase{"block_short_of_n_writes_the_rows_it_covers", 0, 0, 8, 4, 8 * 4 * 4, 8 * 2 + 5, 2},
        RowCase{"block_shorter_than_one_row", 0, 0, 8, 4, 8 * 4 * 4, 7, 0},
        RowCase{"n_above_w_h_4_with_a_block_of_the_tile", 0, 0, 8, 4, 0xFFFFFFFF, 8 * 4, 4},
        RowCase{"n_zero_with_a_block_of_the_tile", 0, 0, 8, 4, 0, 8 * 4, 0},
        RowCase{"past_the_bottom_rows_inside_are_written", 2, 6, 4, 5, 4 * 5 * 4, 4 * 5, 2},
        // Decodes past what the framebuffer holds from the tile's first row: malformed.
        RowCase{"past_the_bottom_block_beyond_the_framebuffer", 2, 6, 4, 10, 4 * 10 * 4, 4 * 10, 0},
        RowCase{"past_the_bottom_block_of_the_rows_inside", 2, 6, 4, 10, 4 * 10 * 4, 4 * 2, 2},
        // From the left edge every row ends on a row boundary, so only the check of each row's
        // end stops the third row, which would start at the framebuffer's end.
        RowCase{"past_the_bottom_from_the_left_edge", 0, 6, 4, 10, 4 * 10 * 4, 4 * 8, 2},
        RowCase{"past_the_right_edge_wraps_into_the_next_row", 12, 1, 8, 3, 8 * 3 * 4, 8 * 3, 3},
        RowCase{"last_row_ends_at_the_last_pixel", 8, 6, 8, 2, 8 * 2 * 4, 8 * 2, 2},
        RowCase{"right_edge_on_the_last_row", 12, 7, 8, 1, 8 * 4, 8, 0},
        RowCase{"y_below_the_framebuffer", 0, 8, 4, 4, 4 * 4 * 4, 16, 0},
        RowCase{"y_far_below", 0, 0xFFFFFFFF, 4, 4, 4 * 4 * 4, 16, 0},
        RowCase{"x_far_right", 0xFFFFFFFF, 0, 4, 4, 4 * 4 * 4, 16, 0},
        RowCase{"width_zero", 0, 0, 0, 4, 64, 16, 0}, RowCase{"height_zero", 0, 0, 4, 0, 64, 16, 0},
        RowCase{"huge_tile_with_a_small_block", 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 16, 0},
        RowCase{"tall_tile_with_a_garbled_n", 0, 0, 16, 0xFFFFFFFF, 0xFFFFFFFF, 16 * 2, 2}),
    [](const auto& info) { return info.param.name; });

// What a tile is charged before it is decoded: the least of what its position leaves of the
// framebuffer, its w x h, its raw length and what its block can expand to.
TEST(TileDecodePixels, IsTheMostTheTileCanDecodeTo) {
    const auto block = lz4_block(ramp(8 * 4));
    const std::uint64_t expands_to = (block.size() * 255 + 3) / 4;  // 255 bytes a block byte
    struct Case {
        const char* name;
        std::uint64_t fb_width, fb_height;
        std::uint32_t x, y, w, h, n;
        std::uint64_t want;
    };
    for (const Case c : {
             Case{"whole_tile", 16, 8, 4, 2, 8, 4, 8 * 4 * 4, 32},
             Case{"raw_length_rounded_up_to_a_pixel", 16, 8, 0, 0, 8, 4, 10, 3},
             Case{"what_the_framebuffer_leaves", 16, 8, 0, 6, 16, 100, 0xFFFFFFFF, 32},
             Case{"what_the_block_can_expand_to", 4096, 4096, 0, 0, 4096, 4096, 0xFFFFFFFF,
                  expands_to},
             Case{"below_the_framebuffer", 16, 8, 0, 8, 4, 4, 64, 0},
             Case{"wider_than_the_framebuffer_from_its_start", 16, 8, 0, 0, 200, 1, 800, 0},
             Case{"width_zero", 16, 8, 0, 0, 0, 4, 64, 0},
         }) {
        SCOPED_TRACE(c.name);
        const Tile t{c.x, c.y, c.w, c.h, payload(c.n, block)};
        EXPECT_EQ(tile_decode_pixels(c.fb_width * c.fb_height, c.fb_width, view_of(t)), c.want);
    }
}

// Hand-made blocks on a tile of 4 x 256 pixels (16 bytes a row, 4096 in all). Each malformed
// block sits beside a valid twin that differs only in the defect, so the twin proves the block
// would otherwise have been written.
struct BlockCase {
    std::string name;
    std::vector<std::uint8_t> data;  // the whole payload
    std::uint64_t rows_written;
};

std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::uint8_t> N4096{0, 0x10, 0, 0};
const std::vector<std::uint8_t> N_GARBLED{0xFF, 0xFF, 0xFF, 0xFF};
const std::vector<std::uint8_t> FIVE_LITERALS{0x50, 'v', 'w', 'x', 'y', 'z'};

// Eight literals, then a match of 4 at `offset`, then twelve literals: 24 bytes, within the
// LZ4 format's end-of-block rules (the last match starts 12 or more bytes before the end).
std::vector<std::uint8_t> with_match(std::uint8_t offset) {
    std::vector<std::uint8_t> b{0x80, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', offset, 0, 0xC0};
    b.insert(b.end(), 12, 'z');
    return b;
}
// Eight literals, then a match at offset 8 whose length takes `length_bytes` extra bytes
// (19 + 255 x (length_bytes - 1) in all). Nothing follows the match.
std::vector<std::uint8_t> long_match(std::size_t length_bytes) {
    std::vector<std::uint8_t> b{0x8F, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 8, 0};
    b.insert(b.end(), length_bytes - 1, 255);
    b.push_back(0);
    return b;
}
constexpr std::uint64_t rows_of_long_match(std::size_t length_bytes) {
    return (8 + 19 + 255 * (length_bytes - 1) + 5) / 16;
}

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class BlockRules : public testing::TestWithParam<BlockCase> {};

TEST_P(BlockRules, MalformedBlockWritesNothing) {
    const BlockCase c = GetParam();
    constexpr std::uint64_t FW = 4, FH = 256;
    std::vector<std::uint32_t> fb(FW * FH, UNTOUCHED);
    apply_tile(fb, FW, Tile{0, 0, 4, 256, c.data});
    std::uint64_t written = 0;
    while (written < FW * FH && fb[written] != UNTOUCHED) ++written;
    EXPECT_EQ(written, c.rows_written * FW);
    for (std::uint64_t i = written; i < FW * FH; ++i) ASSERT_EQ(fb[i], UNTOUCHED) << "pixel " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockRules,
    testing::Values(BlockCase{"no_data", {}, 0}, BlockCase{"one_byte", {16}, 0},
                    BlockCase{"three_bytes", {0, 1, 0}, 0},
                    BlockCase{"empty_block_n_4096", N4096, 0},
                    BlockCase{"empty_block_n_0", {0, 0, 0, 0}, 0},
                    BlockCase{"offset_8_valid", cat(N4096, with_match(8)), 1},
                    BlockCase{"offset_1_valid", cat(N4096, with_match(1)), 1},
                    BlockCase{"offset_0", cat(N4096, with_match(0)), 0},
                    BlockCase{"offset_before_the_output", cat(N4096, with_match(9)), 0},
                    BlockCase{"long_match_then_literals_valid",
                              cat(N4096, cat(long_match(8), FIVE_LITERALS)), rows_of_long_match(8)},
                    BlockCase{"ends_after_a_long_match", cat(N4096, long_match(8)), 0},
                    BlockCase{"ends_after_a_short_match",
                              cat(N4096, {0x80, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 8, 0}), 0},
                    BlockCase{"literal_run_cut_short", cat(N4096, {0x50, 'v', 'w', 'x'}), 0},
                    BlockCase{"decodes_exactly_n", cat({24, 0, 0, 0}, with_match(8)), 1},
                    BlockCase{"decodes_past_n", cat({23, 0, 0, 0}, with_match(8)), 0},
                    BlockCase{"garbled_n_block_within_the_tile",
                              cat(N_GARBLED, cat(long_match(16), FIVE_LITERALS)),
                              rows_of_long_match(16)},
                    BlockCase{"garbled_n_block_past_the_tile",
                              cat(N_GARBLED, cat(long_match(17), FIVE_LITERALS)), 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rd
