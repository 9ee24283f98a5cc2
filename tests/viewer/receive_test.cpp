#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "protocol/wire.h"
#include "viewer/receive.h"
#include "viewer_test_util.h"

namespace rd {
namespace {

using namespace std::chrono_literals;
using test::frame;
using test::hello;
using test::solid_tile;

std::uint32_t pixel(SharedFramebuffer& fb, std::uint32_t x, std::uint32_t y) {
    std::lock_guard lock(fb.mutex);
    return fb.pixels[y * fb.width + x];
}

// The receive loop on its own thread over a real connection; the test is the host.
struct ReceiveLoop : ::testing::Test {
    void start(std::uint32_t w, std::uint32_t h) {
        auto [viewer_end, h_end] = test::loopback_pair();
        host = std::move(h_end);
        auto made = make_shared_framebuffer(w, h);
        ASSERT_TRUE(made);
        fb = *made;
        done = std::async(std::launch::async, receive_loop, std::move(viewer_end), fb, w);
    }
    // The loop ends on its own, without the test closing anything.
    bool ended_within(std::chrono::milliseconds t) {
        return done.wait_for(t) == std::future_status::ready;
    }
    void TearDown() override {
        host.shutdown_both();
        if (done.valid()) done.wait();
    }

    Stream host;
    std::shared_ptr<SharedFramebuffer> fb;
    std::future<void> done;
};

TEST_F(ReceiveLoop, AppliesFramesInOrderSkipsALaterHelloAndEndsWhenTheHostCloses) {
    start(128, 64);
    ASSERT_TRUE(send_msg(host, frame({})));  // no tiles: nothing changes
    // Overlapping tiles of one Frame: the later one wins where they meet.
    ASSERT_TRUE(send_msg(
        host, frame({solid_tile(0, 0, 64, 64, 0x112233), solid_tile(32, 32, 64, 32, 0xAABBCC)})));
    ASSERT_TRUE(send_msg(host, hello(16, 16)));  // a second Hello
    ASSERT_TRUE(send_msg(host, frame({solid_tile(127, 63, 1, 1, 0x00FF00)})));
    host.close();
    ASSERT_TRUE(ended_within(10s));

    EXPECT_EQ(fb->width, 128u);  // the second Hello did not resize
    EXPECT_EQ(fb->height, 64u);
    EXPECT_EQ(fb->pixels.size(), 128u * 64);
    EXPECT_EQ(fb->changes, 3u);
    EXPECT_EQ(pixel(*fb, 0, 0), 0x112233u);
    EXPECT_EQ(pixel(*fb, 31, 40), 0x112233u);
    EXPECT_EQ(pixel(*fb, 32, 32), 0xAABBCCu);
    EXPECT_EQ(pixel(*fb, 63, 63), 0xAABBCCu);
    EXPECT_EQ(pixel(*fb, 95, 63), 0xAABBCCu);
    EXPECT_EQ(pixel(*fb, 96, 0), 0u);
    EXPECT_EQ(pixel(*fb, 127, 63), 0x00FF00u);
}

// Each applied Frame calls the window's wake-up once, with the framebuffer already showing
// it, and adds its tiles' rows (clipped to the screen) to the rows the window copies next.
TEST_F(ReceiveLoop, EachFrameWakesTheWindowWithTheRowsItChanged) {
    start(128, 64);
    struct Seen {
        std::uint32_t begin, end, pixel;
    };
    std::vector<Seen> seen;  // written on the receive thread, read after it ended
    {
        std::lock_guard lock(fb->mutex);
        fb->on_frame = [&] {
            seen.push_back({fb->dirty_begin, fb->dirty_end, fb->pixels[40 * 128]});
            fb->dirty_begin = fb->dirty_end = 0;  // taken, as the window loop does
        };
    }
    ASSERT_TRUE(
        send_msg(host, frame({solid_tile(0, 40, 8, 8, 0x111111), solid_tile(64, 10, 8, 4, 1)})));
    ASSERT_TRUE(send_msg(host, frame({})));
    ASSERT_TRUE(send_msg(host, frame({solid_tile(0, 60, 8, 8, 2)})));  // runs off the bottom
    host.close();
    ASSERT_TRUE(ended_within(10s));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].begin, 10u);
    EXPECT_EQ(seen[0].end, 48u);
    EXPECT_EQ(seen[0].pixel, 0x111111u);
    EXPECT_GE(seen[1].begin, seen[1].end) << "no tiles, no rows";
    EXPECT_EQ(seen[2].begin, 60u);
    EXPECT_EQ(seen[2].end, 64u);
}

// What the window redraws: only the rows Frames changed, once.
TEST_F(ReceiveLoop, TheChangedRowsAreTakenOnce) {
    start(16, 8);
    std::uint64_t seen = 0;
    EXPECT_FALSE(take_changed_rows(*fb, seen)) << "no Frame yet";
    ASSERT_TRUE(send_msg(host, frame({solid_tile(4, 2, 4, 3, 0x123456)})));
    ASSERT_TRUE(
        test::wait_until([&] { return pixel(*fb, 4, 2) == 0x123456u; }, std::chrono::seconds(10)));
    const auto rows = take_changed_rows(*fb, seen);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->begin, 2u);
    EXPECT_EQ(rows->end, 5u);
    EXPECT_FALSE(take_changed_rows(*fb, seen)) << "taken already";
}

TEST_F(ReceiveLoop, EndsOnAMessageThatDoesNotDecodeWhileTheConnectionStaysOpen) {
    start(64, 64);
    const std::uint8_t bad_tag[] = {2, 0, 0, 0};
    ASSERT_TRUE(send_frame(host, bad_tag));
    ASSERT_TRUE(ended_within(10s));
    // Nothing after the bad message is read any more.
    (void)send_msg(host, frame({solid_tile(0, 0, 8, 8, 0xFFFFFF)}));
    EXPECT_EQ(pixel(*fb, 0, 0), 0u);
    EXPECT_EQ(fb->changes, 0u);
}

// A Frame may decode twice its screen and a tile: on a 64 x 64 screen three tiles that each
// cover it are applied and the fourth is ignored; the next Frame has a budget of its own.
TEST_F(ReceiveLoop, AFrameDecodesAtMostItsBudgetAndTheNextFrameHasItsOwn) {
    start(64, 64);
    ASSERT_EQ(frame_decode_budget(64 * 64), 3u * 64 * 64);
    ASSERT_TRUE(send_msg(host, frame({solid_tile(0, 0, 64, 64, 1), solid_tile(0, 0, 64, 64, 2),
                                      solid_tile(0, 0, 64, 64, 3), solid_tile(0, 0, 64, 64, 4)})));
    ASSERT_TRUE(send_msg(host, frame({solid_tile(0, 0, 8, 8, 5)})));
    host.close();
    ASSERT_TRUE(ended_within(10s));
    EXPECT_EQ(fb->changes, 2u);
    EXPECT_EQ(pixel(*fb, 0, 0), 5u);
    EXPECT_EQ(pixel(*fb, 63, 63), 3u) << "the fourth tile was over the budget";
}

// A message that does not decode ends the loop before any of its tiles is applied, even when
// its first tiles are whole.
TEST_F(ReceiveLoop, AFrameThatDoesNotDecodeAppliesNothing) {
    const Tile good = solid_tile(0, 0, 8, 8, 0xFFFFFF);
    const std::vector<std::uint8_t> whole = encode_payload(frame({good, good}));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
    };
    // The second tile's data length runs past the payload's end; the tile count promises a
    // third tile that is not there.
    std::vector<std::uint8_t> short_data = whole;
    short_data.resize(whole.size() - 1);
    std::vector<std::uint8_t> missing_tile = whole;
    missing_tile[4] = 3;
    for (const Case& c : {Case{"second_tile_cut_short", short_data},
                          Case{"a_tile_fewer_than_announced", missing_tile}}) {
        SCOPED_TRACE(c.name);
        start(16, 16);
        ASSERT_TRUE(send_frame(host, c.payload));
        ASSERT_TRUE(ended_within(10s));
        EXPECT_EQ(pixel(*fb, 0, 0), 0u);
        EXPECT_EQ(fb->changes, 0u);
        TearDown();
    }
}

// A tile larger than the framebuffer's lock is held for is decoded apart and written in bands:
// it lands whole, and the window is told its rows.
TEST_F(ReceiveLoop, ALargeTileIsWrittenWholeInBands) {
    constexpr std::uint32_t W = 1500, H = 1000;  // more than one band of rows
    static_assert(std::uint64_t{W} * H > LOCK_BAND_PIXELS);
    start(W, H);
    std::vector<std::uint8_t> rgba(std::size_t{W} * H * 4);
    std::mt19937 gen(5);
    for (auto& b : rgba) b = static_cast<std::uint8_t>(gen() % 4);  // compressible noise
    Tile big{0, 0, W, H, {}};
    const std::uint32_t n = W * H * 4;
    big.data = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    const auto block = test::lz4_block(rgba);
    big.data.insert(big.data.end(), block.begin(), block.end());
    ASSERT_TRUE(send_msg(host, frame({big})));
    host.close();
    ASSERT_TRUE(ended_within(10s));
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < fb->pixels.size(); ++i) {
        const std::uint32_t want = std::uint32_t{rgba[i * 4]} << 16 |
                                   std::uint32_t{rgba[i * 4 + 1]} << 8 | rgba[i * 4 + 2];
        wrong += fb->pixels[i] != want;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(fb->dirty_begin, 0u);
    EXPECT_EQ(fb->dirty_end, H);
}

TEST_F(ReceiveLoop, EndsOnAFrameAnnouncedLargerThanTheScreenCanNeed) {
    start(64, 64);
    const std::uint64_t too_long = max_server_msg_payload(64, 64) + 1;
    const std::uint8_t header[] = {
        static_cast<std::uint8_t>(too_long), static_cast<std::uint8_t>(too_long >> 8),
        static_cast<std::uint8_t>(too_long >> 16), static_cast<std::uint8_t>(too_long >> 24)};
    ASSERT_TRUE(host.write_all(header, sizeof header));
    EXPECT_TRUE(ended_within(10s));
}

// A portrait screen (taller than wide) of incompressible pixels: its full Frame is as large as
// any that screen can send, and the size cap must let it through.
TEST_F(ReceiveLoop, AcceptsTheLargestFrameOfAPortraitScreen) {
    constexpr std::uint32_t W = 200, H = 700;  // edge tiles narrower and shorter
    start(W, H);
    std::vector<std::uint8_t> rgba(std::size_t{W} * H * 4);
    std::mt19937 gen(7);
    for (auto& b : rgba) b = static_cast<std::uint8_t>(gen());
    auto tiles = encode_frame(std::nullopt, rgba, W, H);
    ASSERT_TRUE(tiles);
    const ServerMsg full = frame(std::move(*tiles));
    ASSERT_GT(encoded_size(full), max_server_msg_payload(W, W))
        << "a cap of the wrong side must fail";
    ASSERT_TRUE(send_msg(host, full));
    host.close();
    ASSERT_TRUE(ended_within(10s));

    EXPECT_EQ(fb->changes, 1u) << "the Frame was refused";
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < fb->pixels.size(); ++i) {
        const std::uint32_t want = std::uint32_t{rgba[i * 4]} << 16 |
                                   std::uint32_t{rgba[i * 4 + 1]} << 8 | rgba[i * 4 + 2];
        wrong += fb->pixels[i] != want;
    }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(ReceiveLoop, AnEmptyScreenIgnoresEveryTile) {
    start(0, 0);
    ASSERT_TRUE(send_msg(host, frame({solid_tile(0, 0, 8, 8, 0xFFFFFF)})));
    host.close();
    ASSERT_TRUE(ended_within(10s));
    EXPECT_TRUE(fb->pixels.empty());
}

// A copy taken under the lock never shows part of a Frame: every Frame paints two tiles far
// apart in the same colour, and the reader checks that they always agree.
TEST_F(ReceiveLoop, ACopyUnderTheLockSeesWholeFramesOnly) {
    start(1024, 64);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> copies{0};
    std::thread reader([&] {
        std::vector<std::uint32_t> copy;
        while (!stop) {
            {
                std::lock_guard lock(fb->mutex);
                copy.assign(fb->pixels.begin(), fb->pixels.end());
            }
            if (copy[0] != copy[1023]) ++torn;
            ++copies;
        }
    });
    for (std::uint32_t i = 1; i <= 150; ++i) {
        ASSERT_TRUE(
            send_msg(host, frame({solid_tile(0, 0, 64, 64, i), solid_tile(960, 0, 64, 64, i)})));
    }
    ASSERT_TRUE(
        test::wait_until([&] { return pixel(*fb, 0, 0) == 150; }, std::chrono::seconds(10)));
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(copies, 0);
}

}  // namespace
}  // namespace rd
