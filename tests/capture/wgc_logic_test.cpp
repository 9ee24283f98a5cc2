// Frame-arrival handling of the Windows.Graphics.Capture backend, with the platform steps
// recorded by a stand-in (the real API cannot run here).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/wgc_logic.h"

namespace rd::capture {
namespace {

// Plays one scripted frame per call and records the steps taken.
class ScriptedSteps : public FrameSteps {
public:
    std::optional<PoolSize> content{PoolSize{4, 2}};  // none: the pool is empty
    bool next_fails = false, recreate_fails = false, map_fails = false, map_throws = false;
    std::vector<std::uint8_t> texture = std::vector<std::uint8_t>(4 * 2 * 4, 7);
    std::uint64_t texture_width = 4, texture_height = 2;
    std::string log;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    Result<std::optional<PoolSize>> next_frame() override {
        if (inside.fetch_add(1) != 0) overlapped = true;
        log += "next ";
        if (next_fails) return fail(Error{ErrorKind::Os, "TryGetNextFrame", -1});
        return content;
    }
    Status recreate_pool(PoolSize s) override {
        log += "recreate " + std::to_string(s.width) + "x" + std::to_string(s.height) + " ";
        if (recreate_fails) return fail(Error{ErrorKind::Os, "Recreate", -2});
        return {};
    }
    Result<FrameView> map_frame() override {
        log += "map ";
        if (map_fails) return fail(Error{ErrorKind::Os, "CreateTexture2D", -3});
        if (map_throws) throw std::bad_alloc();
        return FrameView{texture.data(), texture_width * 4, texture_width, texture_height};
    }
    void finish_frame() override {
        log += "finish ";
        std::this_thread::yield();
        inside.fetch_sub(1);
    }
    void post_quit() override { log += "quit "; }
};

struct Fixture {
    std::shared_ptr<LatestFrame> latest = std::make_shared<LatestFrame>();
    WgcFrameHandler handler{latest, PoolSize{4, 2}};
    std::optional<FrameWatch> watch{std::in_place, latest, std::chrono::milliseconds(0)};
    std::uint64_t sequence() {
        std::lock_guard lock(latest->mutex);
        return latest->sequence;
    }
};

TEST(WgcFrames, SameSizePublishesWithoutRecreatingThePool) {
    Fixture f;
    ScriptedSteps steps;
    f.handler.on_frame_arrived(steps);
    f.handler.on_frame_arrived(steps);
    EXPECT_EQ(steps.log, "next map finish next map finish ");
    EXPECT_EQ(f.sequence(), 2u);
    EXPECT_FALSE(f.handler.stopped());
}

TEST(WgcFrames, NewContentSizeRecreatesOnceAndStillDeliversAtTextureSize) {
    Fixture f;
    ScriptedSteps steps;
    steps.content = PoolSize{6, 3};  // the texture is still 4 x 2
    f.handler.on_frame_arrived(steps);
    f.handler.on_frame_arrived(steps);
    EXPECT_EQ(steps.log, "next recreate 6x3 map finish next map finish ");
    std::lock_guard lock(f.latest->mutex);
    EXPECT_EQ(f.latest->sequence, 2u);
    EXPECT_EQ(f.latest->width, 4u);
    EXPECT_EQ(f.latest->height, 2u);
}

TEST(WgcFrames, EmptyPoolPublishesNothing) {
    Fixture f;
    ScriptedSteps steps;
    steps.content.reset();
    f.handler.on_frame_arrived(steps);
    EXPECT_EQ(steps.log, "next ");
    EXPECT_EQ(f.sequence(), 0u);
    EXPECT_FALSE(f.handler.stopped());
}

// With nobody watching a frame is taken and given back unread, and the capture is marked
// paused; the frame that arrives once somebody watches is published and ends the pause.
TEST(WgcFrames, UnwatchedFramesAreReleasedWithoutACopy) {
    Fixture f;
    f.watch.reset();
    ScriptedSteps steps;
    steps.content = PoolSize{6, 3};  // a size change is still followed while unwatched
    f.handler.on_frame_arrived(steps);
    f.handler.on_frame_arrived(steps);
    EXPECT_EQ(steps.log, "next recreate 6x3 finish next finish ");
    EXPECT_EQ(f.sequence(), 0u);
    {
        std::lock_guard lock(f.latest->mutex);
        EXPECT_TRUE(f.latest->paused);
    }
    // The first watcher of a paused capture waits for the fresh frame; here it arrives
    // while the watcher waits.
    std::thread arrival([&] {
        while (f.sequence() == 0) {
            std::this_thread::yield();
            f.handler.on_frame_arrived(steps);
        }
    });
    f.watch.emplace(f.latest, std::chrono::seconds(10));
    arrival.join();
    std::lock_guard lock(f.latest->mutex);
    EXPECT_GE(f.latest->sequence, 1u);
    EXPECT_FALSE(f.latest->paused);
}

struct FailureCase {
    const char* name;
    bool next_fails, recreate_fails, map_fails, map_throws;
    const char* log;
    const char* error;
};

class WgcFrameFailure : public ::testing::TestWithParam<FailureCase> {};

// A failing step ends the capture for good: the error is kept, the message loop is told to
// quit once, and later frames are ignored while the last published frame stays.
TEST_P(WgcFrameFailure, EndsTheCaptureAndKeepsTheError) {
    const FailureCase& c = GetParam();
    Fixture f;
    ScriptedSteps good;
    f.handler.on_frame_arrived(good);

    ScriptedSteps steps;
    steps.content = PoolSize{8, 8};
    steps.next_fails = c.next_fails;
    steps.recreate_fails = c.recreate_fails;
    steps.map_fails = c.map_fails;
    steps.map_throws = c.map_throws;
    f.handler.on_frame_arrived(steps);
    f.handler.on_frame_arrived(steps);
    f.handler.on_closed(steps);

    EXPECT_EQ(steps.log, c.log);
    EXPECT_TRUE(f.handler.stopped());
    ASSERT_TRUE(f.handler.error().has_value());
    EXPECT_EQ(f.handler.error()->message, c.error);
    EXPECT_EQ(f.sequence(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WgcFrameFailure,
    ::testing::Values(
        FailureCase{"staging_fails", false, false, true, false,
                    "next recreate 8x8 map finish quit ", "CreateTexture2D"},
        FailureCase{"recreate_fails", false, true, false, false, "next recreate 8x8 finish quit ",
                    "Recreate"},
        FailureCase{"next_frame_fails", true, false, false, false, "next quit ", "TryGetNextFrame"},
        // An exception stops at the handler: the platform's thread never sees it.
        FailureCase{"map_throws", false, false, false, true, "next recreate 8x8 map finish quit ",
                    "handling a captured frame failed: std::bad_alloc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WgcFrames, ClosedItemEndsTheCaptureSayingWhy) {
    Fixture f;
    ScriptedSteps steps;
    f.handler.on_closed(steps);
    f.handler.on_frame_arrived(steps);
    f.handler.on_closed(steps);
    EXPECT_EQ(steps.log, "quit ");
    EXPECT_TRUE(f.handler.stopped());
    ASSERT_TRUE(f.handler.error().has_value());
    EXPECT_EQ(f.handler.error()->message, "the captured monitor is no longer available");
    EXPECT_EQ(f.sequence(), 0u);
}

// Taking the capture apart waits for the frame being handled, then ignores every event,
// and posts no quit of its own (the loop that would read it has already ended).
TEST(WgcFrames, ShutDownWaitsForTheFrameInFlightAndPostsNothing) {
    Fixture f;
    struct SlowSteps : ScriptedSteps {
        std::atomic<bool> mapping{false}, release{false};
        Result<FrameView> map_frame() override {
            mapping = true;
            while (!release) std::this_thread::yield();
            return ScriptedSteps::map_frame();
        }
    } slow;
    std::thread frame([&] { f.handler.on_frame_arrived(slow); });
    while (!slow.mapping) std::this_thread::yield();
    std::uint64_t sequence_at_shut_down = 0;
    std::thread closer([&] {
        f.handler.shut_down();
        sequence_at_shut_down = f.sequence();
    });
    // Gives shut_down the time to return early if it did not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    slow.release = true;
    frame.join();
    closer.join();
    EXPECT_EQ(sequence_at_shut_down, 1u);  // returned only once the frame was published

    ScriptedSteps later;
    f.handler.on_frame_arrived(later);
    f.handler.on_closed(later);
    EXPECT_EQ(later.log, "");
    EXPECT_EQ(slow.log, "next map finish ");
    EXPECT_FALSE(f.handler.error().has_value());
}

TEST(WgcFrames, FramesFromSeveralThreadsNeverOverlap) {
    Fixture f;
    ScriptedSteps steps;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) f.handler.on_frame_arrived(steps);
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(steps.overlapped.load());
    EXPECT_EQ(f.sequence(), 200u);
}

}  // namespace
}  // namespace rd::capture
