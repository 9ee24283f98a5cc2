#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "codec/tile.h"
#include "codec_test_util.h"
#include "encode_frame_check.h"
#include "synthetic_frames.h"

namespace rd {
namespace {

using test::noise_frame;

std::uint32_t raw_length(const Tile& t) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | t.data[i];
    return n;
}

// The tile's rows, as they sit in `frame`.
std::vector<std::uint8_t> rows_of(const std::vector<std::uint8_t>& frame, std::uint64_t width,
                                  const Tile& t) {
    std::vector<std::uint8_t> raw;
    for (std::uint32_t i = 0; i < t.h; ++i) {
        const auto* row = frame.data() + ((t.y + i) * width + t.x) * 4;
        raw.insert(raw.end(), row, row + t.w * 4);
    }
    return raw;
}

std::vector<std::uint8_t> decompress(const Tile& t, std::size_t capacity) {
    std::vector<std::uint8_t> out(capacity);
    const int n = LZ4_decompress_safe(
        reinterpret_cast<const char*>(t.data.data() + 4), reinterpret_cast<char*>(out.data()),
        static_cast<int>(t.data.size() - 4), static_cast<int>(out.size()));
    out.resize(n < 0 ? 0 : n);
    return out;
}

struct GridCase {
    std::uint64_t width, height;
    std::uint64_t columns, rows;
    std::uint32_t last_w, last_h;
};

class FullModeGrid : public testing::TestWithParam<GridCase> {};

// Full mode: every cell of the grid, row-major from (0, 0), each payload announcing its raw
// length and decompressing to exactly the tile's rows.
TEST_P(FullModeGrid, EmitsEveryTileInOrderWithItsRows) {
    const GridCase g = GetParam();
    const auto frame = noise_frame(g.width, g.height);
    auto tiles = encode_frame(std::nullopt, frame, g.width, g.height);
    ASSERT_TRUE(tiles.has_value()) << tiles.error().message;
    ASSERT_EQ(tiles->size(), g.columns * g.rows);

    for (std::uint64_t r = 0; r < g.rows; ++r) {
        for (std::uint64_t c = 0; c < g.columns; ++c) {
            const Tile& t = (*tiles)[r * g.columns + c];
            SCOPED_TRACE(testing::Message() << "tile " << c << "," << r);
            EXPECT_EQ(t.x, c * 64);
            EXPECT_EQ(t.y, r * 64);
            EXPECT_EQ(t.w, c + 1 == g.columns ? g.last_w : 64u);
            EXPECT_EQ(t.h, r + 1 == g.rows ? g.last_h : 64u);
            ASSERT_GE(t.data.size(), 5u);
            EXPECT_EQ(raw_length(t), t.w * t.h * 4);
            // Room to spare, so a block that decodes too long would show.
            EXPECT_EQ(decompress(t, 2 * 16384), rows_of(frame, g.width, t));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, FullModeGrid,
                         testing::Values(GridCase{1920, 1080, 30, 17, 64, 56},
                                         GridCase{1366, 768, 22, 12, 22, 64},
                                         GridCase{1, 1, 1, 1, 1, 1},
                                         GridCase{65, 129, 2, 3, 1, 1}));

TEST(EncodeFrame, ZeroSizedFrameGivesNoTiles) {
    const std::vector<std::uint8_t> empty;
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {0, 720}, {1280, 0}}) {
        auto full = encode_frame(std::nullopt, empty, w, h);
        ASSERT_TRUE(full.has_value());
        EXPECT_TRUE(full->empty());
        auto diff = encode_frame(std::span<const std::uint8_t>(empty), empty, w, h);
        ASSERT_TRUE(diff.has_value());
        EXPECT_TRUE(diff->empty());
    }
}

// A 200 x 150 frame: a 4 x 3 grid whose last column is 8 wide and last row 22 high.
class ChangeDetection : public testing::Test {
protected:
    static constexpr std::uint64_t W = 200, H = 150;
    std::vector<std::uint8_t> previous = noise_frame(W, H, 7);
    std::vector<std::uint8_t> current = previous;

    void touch(std::uint64_t x, std::uint64_t y, int channel = 0) {
        current[(y * W + x) * 4 + channel] ^= 0x01;
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changed() {
        auto tiles = encode_frame(std::span<const std::uint8_t>(previous), current, W, H);
        EXPECT_TRUE(tiles.has_value());
        std::vector<std::pair<std::uint32_t, std::uint32_t>> at;
        for (const Tile& t : *tiles) {
            at.emplace_back(t.x, t.y);
            EXPECT_EQ(rows_of(current, W, t), decompress(t, 16384));
        }
        return at;
    }
};

using Cells = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST_F(ChangeDetection, IdenticalFramesGiveNoTiles) { EXPECT_TRUE(changed().empty()); }

TEST_F(ChangeDetection, OneByteSendsExactlyItsTile) {
    touch(100, 70, 3);  // only the alpha byte: the encoder treats pixels as opaque bytes
    auto tiles = encode_frame(std::span<const std::uint8_t>(previous), current, W, H);
    ASSERT_TRUE(tiles.has_value());
    ASSERT_EQ(tiles->size(), 1u);
    const Tile& t = tiles->front();
    EXPECT_EQ((std::array{t.x, t.y, t.w, t.h}), (std::array{64u, 64u, 64u, 64u}));
}

TEST_F(ChangeDetection, EveryRowAndEdgeOfATileIsCompared) {
    // Last row of a full tile, last pixel of the narrow column, last row of the short row.
    touch(10, 63);
    touch(199, 5);
    touch(130, 149);
    EXPECT_EQ(changed(), (Cells{{0, 0}, {192, 0}, {128, 128}}));
}

TEST_F(ChangeDetection, ChangedTilesComeInRowMajorOrder) {
    touch(199, 149);
    touch(0, 149);
    touch(70, 0);
    touch(0, 64);
    EXPECT_EQ(changed(), (Cells{{64, 0}, {0, 64}, {0, 128}, {192, 128}}));
}

TEST_F(ChangeDetection, PreviousOfAnotherLengthMeansFullMode) {
    // Equal wherever the two overlap, yet every tile is sent.
    for (const std::size_t len : {current.size() - 4, current.size() + 4, std::size_t{0}}) {
        std::vector<std::uint8_t> other(current.begin(),
                                        current.begin() + std::min(len, current.size()));
        other.resize(len);
        auto tiles = encode_frame(std::span<const std::uint8_t>(other), current, W, H);
        ASSERT_TRUE(tiles.has_value());
        EXPECT_EQ(tiles->size(), 12u) << "previous of " << len << " bytes";
    }
}

// A caller that breaks the size contract gets an error, and the encoder reads nothing past
// either array (the sanitizer build checks the reads).
TEST(EncodeFrame, FrameOfTheWrongSizeIsAnError) {
    struct Case {
        std::uint64_t width, height;
        std::size_t bytes;
    };
    const std::uint64_t big = std::uint64_t{1} << 62;
    for (const Case c :
         {Case{64, 64, 64 * 64 * 4 - 1}, Case{64, 64, 64 * 64 * 4 + 4}, Case{64, 64, 0},
          Case{big, 8, 64}, Case{8, big, 64}, Case{std::uint64_t{1} << 33, 1, 64}}) {
        const std::vector<std::uint8_t> frame(c.bytes, 0xAB);
        for (bool with_previous : {false, true}) {
            auto r = with_previous ? encode_frame(std::span<const std::uint8_t>(frame), frame,
                                                  c.width, c.height)
                                   : encode_frame(std::nullopt, frame, c.width, c.height);
            ASSERT_FALSE(r.has_value()) << c.width << "x" << c.height << ", " << c.bytes;
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
        }
    }
}

// What the encoder sends, the decoder puts back: a full frame, then a few changes on top.
TEST(EncodeFrame, DecodedTilesRebuildTheFrame) {
    constexpr std::uint64_t W = 1366, H = 768;
    const auto first = noise_frame(W, H, 3);
    auto second = first;
    for (std::uint64_t x : {0u, 500u, 1365u}) second[(300 * W + x) * 4] ^= 0xFF;
    std::memset(second.data() + (767 * W + 1300) * 4, 0, 66 * 4);

    std::vector<std::uint32_t> fb(W * H, 0xFFFFFFFFu);
    auto full = encode_frame(std::nullopt, first, W, H);
    ASSERT_TRUE(full.has_value());
    for (const Tile& t : *full) apply_tile(fb, W, t);
    for (std::size_t i = 0; i < fb.size(); ++i) {
        ASSERT_EQ(fb[i], test::to_xrgb(&first[i * 4])) << "pixel " << i;
    }

    auto diff = encode_frame(std::span<const std::uint8_t>(first), second, W, H);
    ASSERT_TRUE(diff.has_value());
    EXPECT_EQ(diff->size(), 5u);  // three on row 300 (tile row 4), two on the last row
    for (const Tile& t : *diff) apply_tile(fb, W, t);
    for (std::size_t i = 0; i < fb.size(); ++i) {
        ASSERT_EQ(fb[i], test::to_xrgb(&second[i * 4])) << "pixel " << i;
    }
}

// Every tile decodes alone to exactly its pixels, whatever the compression level and thread
// count: the compression state each thread reuses from tile to tile must never leak one
// tile's bytes into the next one's block.
enum class Screen { Desktop, Video, Noise };

struct OptionsCase {
    Screen screen;
    EncodeOptions options;
    std::uint8_t changed_mask;  // 0: full mode; else the tiles t with bit t % 8 set changed
};

std::ostream& operator<<(std::ostream& os, const OptionsCase& c) {
    return os << (c.screen == Screen::Desktop ? "desktop"
                  : c.screen == Screen::Video ? "video"
                                              : "noise")
              << " hc " << c.options.hc_level << " threads " << c.options.threads << " mask "
              << int{c.changed_mask};
}

class EveryOption : public testing::TestWithParam<OptionsCase> {};

TEST_P(EveryOption, EveryTileDecodesAloneToItsPixels) {
    const OptionsCase& p = GetParam();
    // 1366 x 768: a narrow last column; 330 tiles, enough to keep several threads busy.
    fuzz::EncodeCase c;
    c.width = 1366;
    c.height = 768;
    c.options = p.options;
    c.changed_mask = p.changed_mask;
    c.current = p.screen == Screen::Desktop ? test::desktop_frame(c.width, c.height)
                : p.screen == Screen::Video ? test::video_frame(c.width, c.height)
                                            : noise_frame(c.width, c.height);
    fuzz::make_previous(c);
    EXPECT_EQ(fuzz::check_encode_case(c), "");
}

INSTANTIATE_TEST_SUITE_P(
    LevelsAndThreads, EveryOption,
    testing::Values(
        OptionsCase{Screen::Desktop, {}, 0}, OptionsCase{Screen::Video, {}, 0},
        OptionsCase{Screen::Noise, {}, 0}, OptionsCase{Screen::Desktop, {}, 0x96},
        OptionsCase{Screen::Desktop, {1, 1}, 0}, OptionsCase{Screen::Desktop, {4, 1}, 0},
        OptionsCase{Screen::Video, {4, 1}, 0x3c}, OptionsCase{Screen::Desktop, {12, 1}, 0x81},
        OptionsCase{Screen::Desktop, {0, 4}, 0}, OptionsCase{Screen::Video, {0, 3}, 0x5a},
        OptionsCase{Screen::Desktop, {9, 4}, 0}, OptionsCase{Screen::Video, {6, 2}, 0xff},
        // Out of range: a level past LZ4's top, a negative one, no threads, far
        // too many threads.
        OptionsCase{Screen::Desktop, {40, 1}, 0}, OptionsCase{Screen::Video, {-3, 0}, 0},
        OptionsCase{Screen::Desktop, {2, 100000}, 0x0f}));

// The same check over the fuzz target's committed corpus.
TEST(EncodeFrame, FuzzCorpusTilesDecodeAlone) {
    const std::filesystem::path dir = RD_ENCODE_CORPUS_DIR;
    std::size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
        fuzz::EncodeCase c;
        ASSERT_TRUE(fuzz::parse_encode_case(bytes.data(), bytes.size(), c)) << entry.path();
        EXPECT_EQ(fuzz::check_encode_case(c), "") << entry.path();
        ++inputs;
    }
    EXPECT_GE(inputs, 5u) << "corpus " << dir;
}

std::size_t payload_bytes(const std::vector<Tile>& tiles) {
    std::size_t n = 0;
    for (const Tile& t : tiles) n += t.data.size();
    return n;
}

// What each way of compressing costs in bytes on the same tiles: the default fast path well
// under LZ4_compress_default (which takes its 16-bit-table path on a tile), the HC levels
// under the fast path, and the thread count changing no byte.
TEST(EncodeFrame, FastPathAndHcSaveBytes) {
    constexpr std::uint64_t W = 1366, H = 768;
    for (const auto& [name, frame] : {std::pair{"desktop", test::desktop_frame(W, H)},
                                      std::pair{"video", test::video_frame(W, H)}}) {
        SCOPED_TRACE(name);
        auto fast = encode_frame(std::nullopt, frame, W, H);
        ASSERT_TRUE(fast.has_value());
        std::size_t plain = 0;
        for (const Tile& t : *fast) {
            plain += 4 + test::lz4_block(rows_of(frame, W, t)).size();
        }
        EXPECT_LT(payload_bytes(*fast), plain * 9 / 10);

        auto hc = encode_frame(std::nullopt, frame, W, H, {9, 1});
        ASSERT_TRUE(hc.has_value());
        EXPECT_LT(payload_bytes(*hc), payload_bytes(*fast));

        auto parallel = encode_frame(std::nullopt, frame, W, H, {0, 4});
        ASSERT_TRUE(parallel.has_value());
        EXPECT_TRUE(*parallel == *fast);
    }
}

}  // namespace
}  // namespace rd
