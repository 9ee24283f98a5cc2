// publish_frame and wait_screen_size driven by synthetic frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "capture/capture.h"

namespace rd {
namespace {

using namespace std::chrono_literals;

// A synthetic mapped frame: every byte of the padded rows is distinct from its neighbours
// (padding bytes are 0xEE), so a row copied from the wrong offset shows.
struct MappedFrame {
    std::vector<std::uint8_t> bytes;
    std::size_t pitch;
    std::uint64_t width, height;

    MappedFrame(std::uint64_t w, std::uint64_t h, std::size_t p, std::uint8_t seed = 0)
        : bytes(p * h, 0xEE), pitch(p), width(w), height(h) {
        for (std::uint64_t y = 0; y < h; ++y)
            for (std::uint64_t x = 0; x < w * 4; ++x)
                bytes[y * p + x] = static_cast<std::uint8_t>((x * 7 + y * 13 + seed) % 251);
    }
    FrameView view() const { return {bytes.data(), pitch, width, height}; }
    // The frame as packed rows, as a reader must see it.
    std::vector<std::uint8_t> packed() const {
        std::vector<std::uint8_t> out;
        for (std::uint64_t y = 0; y < height; ++y)
            out.insert(out.end(), bytes.begin() + y * pitch, bytes.begin() + y * pitch + width * 4);
        return out;
    }
};

struct Publisher {
    std::shared_ptr<LatestFrame> latest = std::make_shared<LatestFrame>();
    CaptureHandler handler{latest};
};

TEST(PublishFrame, ReaderSeesOnlyTheLatestOfSeveralFrames) {
    Publisher p;
    {
        std::lock_guard lock(p.latest->mutex);
        EXPECT_EQ(p.latest->sequence, 0u);
        EXPECT_EQ(p.latest->width, 0u);
        EXPECT_EQ(p.latest->height, 0u);
        EXPECT_TRUE(!p.latest->pixels);
    }
    const MappedFrame first(8, 4, 32, 1), second(8, 4, 32, 2);
    publish_frame(p.handler, first.view());
    publish_frame(p.handler, second.view());
    std::lock_guard lock(p.latest->mutex);
    EXPECT_EQ(p.latest->sequence, 2u);
    EXPECT_EQ(*p.latest->pixels, second.packed());
}

TEST(PublishFrame, ArraysAreRecycledOnceNoReaderHoldsThemAndAHeldFrameNeverChanges) {
    Publisher p;
    std::set<const std::uint8_t*> used;
    for (std::uint8_t seed = 0; seed < 10; ++seed) {
        publish_frame(p.handler, MappedFrame(16, 16, 64, seed).view());
        used.insert(p.latest->pixels->data());
    }
    // The LatestFrame holds one array while the next is written: two arrays serve a stream
    // that no reader holds on to.
    EXPECT_EQ(used.size(), 2u);

    // A reader's frame stays as it was, however many frames follow.
    std::shared_ptr<const std::vector<std::uint8_t>> held;
    {
        std::lock_guard lock(p.latest->mutex);
        held = p.latest->pixels;
    }
    const std::vector<std::uint8_t> copy = *held;
    for (std::uint8_t seed = 20; seed < 30; ++seed) {
        const MappedFrame f(16, 16, 64, seed);
        publish_frame(p.handler, f.view());
        ASSERT_EQ(*p.latest->pixels, f.packed());
        ASSERT_NE(p.latest->pixels, held);
    }
    EXPECT_EQ(*held, copy);

    // Larger, then smaller again: each time exactly width x height x 4 bytes.
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{40, 30}, {5, 3}}) {
        const MappedFrame other(w, h, w * 4 + 12, 3);
        publish_frame(p.handler, other.view());
        std::lock_guard lock(p.latest->mutex);
        EXPECT_EQ(p.latest->width, w);
        EXPECT_EQ(p.latest->height, h);
        EXPECT_EQ(p.latest->pixels->size(), w * h * 4);
        EXPECT_EQ(*p.latest->pixels, other.packed());
    }
}

struct PaddingCase {
    const char* name;
    std::uint64_t width, height;
    std::size_t pitch;
};

class PublishPadding : public ::testing::TestWithParam<PaddingCase> {};

// Small frames are copied on the calling thread, large ones on the worker pool; both must
// drop the padding of every row, and the pool must stay right over repeated frames.
TEST_P(PublishPadding, RowsArePackedWithoutPadding) {
    const PaddingCase& c = GetParam();
    Publisher p;
    for (std::uint8_t seed = 0; seed < 3; ++seed) {
        const MappedFrame f(c.width, c.height, c.pitch, seed);
        publish_frame(p.handler, f.view());
        std::lock_guard lock(p.latest->mutex);
        ASSERT_EQ(p.latest->pixels->size(), c.width * c.height * 4);
        ASSERT_EQ(*p.latest->pixels, f.packed()) << "frame " << int(seed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublishPadding,
    ::testing::Values(PaddingCase{"laptop_rows", 1366, 4, 5504},  // 5,464-byte rows
                      PaddingCase{"one_pixel_wide", 1, 9, 64},
                      PaddingCase{"laptop_screen", 1366, 768, 5504},  // worker pool
                      PaddingCase{"few_long_rows", 100000, 3, 400064},
                      PaddingCase{"packed_rows", 1366, 768, 5464},  // used in place
                      PaddingCase{"packed_small", 3, 2, 12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaitScreenSize, ReturnsLatestSizeAtOnceAfterFrames) {
    Publisher p;
    publish_frame(p.handler, MappedFrame(4, 4, 16).view());
    publish_frame(p.handler, MappedFrame(6, 2, 24).view());
    const auto start = std::chrono::steady_clock::now();
    const auto size = wait_screen_size(*p.latest);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 16ms);  // returned without sleeping
    EXPECT_EQ(size, (std::pair<std::uint64_t, std::uint64_t>{6, 2}));
}

TEST(WaitScreenSize, BlocksUntilAFrameArrivesFromAnotherThread) {
    Publisher p;
    auto waiter = std::async(std::launch::async, [&] { return wait_screen_size(*p.latest); });
    // Checking that it has not returned: a short bounded wait is the only way.
    ASSERT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    publish_frame(p.handler, MappedFrame(7, 5, 28).view());
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), (std::pair<std::uint64_t, std::uint64_t>{7, 5}));
}

// Watchers of the record: only the first one of a paused capture wakes it and waits for the
// fresh frame; the wait ends with that frame, or at its bound when none comes (a stuck
// capture never holds a session back for longer).
TEST(FrameWatch, OnlyTheFirstWatcherOfAPausedCaptureWakesItAndWaitsBounded) {
    struct Case {
        const char* name;
        bool paused;
        std::size_t watchers_before;
        bool fresh_frame_comes;
        int wakes;
    };
    const Case cases[] = {
        {"capture running", false, 0, false, 0},
        {"paused, fresh frame comes", true, 0, true, 1},
        {"paused, no frame comes", true, 0, false, 1},
        {"paused, already watched", true, 1, false, 0},
    };
    for (const Case& c : cases) {
        Publisher p;
        int wakes = 0;
        {
            std::lock_guard lock(p.latest->mutex);
            p.latest->paused = c.paused;
            p.latest->watchers = c.watchers_before;
            p.latest->wake = [&] { ++wakes; };
        }
        // The backend's side: once woken, it publishes and ends the pause.
        std::thread backend([&] {
            if (!c.fresh_frame_comes) return;
            {
                std::unique_lock lock(p.latest->mutex);
                p.latest->changed.wait(lock,
                                       [&] { return p.latest->watchers > c.watchers_before; });
            }
            const MappedFrame fresh(4, 2, 16);
            publish_frame(p.handler, fresh.view());
            end_pause(*p.latest);
        });
        std::atomic<bool> returned{false};
        std::thread session([&] {
            const FrameWatch watch(p.latest, c.fresh_frame_comes ? 10s : 50ms);
            returned = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!returned && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(returned) << c.name << ": the watcher waited past its bound";
        if (!returned) end_pause(*p.latest);  // let the threads end
        session.join();
        backend.join();
        std::lock_guard lock(p.latest->mutex);
        EXPECT_EQ(wakes, c.wakes) << c.name;
        EXPECT_EQ(p.latest->watchers, c.watchers_before) << c.name << ": the watch is given back";
        EXPECT_EQ(p.latest->sequence, c.fresh_frame_comes ? 1u : 0u) << c.name;
    }
}

}  // namespace
}  // namespace rd
