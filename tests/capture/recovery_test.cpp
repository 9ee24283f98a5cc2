// The capture's recovery apart from the platform: a scripted source that is lost, fails to
// open, changes size; the waits are recorded instead of slept.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "capture/recovery.h"
#include "capture/wgc_logic.h"

namespace rd::capture {
namespace {

using namespace std::chrono_literals;

Error lost(const char* why) { return Error{ErrorKind::Other, why, 0}; }

// Plays scripted outcomes of open and run, publishing one frame per successful open (at
// `size`) into the shared LatestFrame, and logs every call.
class ScriptedSource : public CaptureSource {
public:
    explicit ScriptedSource(std::shared_ptr<LatestFrame> latest) : handler_(std::move(latest)) {}

    std::deque<bool> opens;      // outcome of each open; true when the script has ended
    std::deque<SourceEnd> runs;  // outcome of each run; Stopped when the script has ended
    std::uint64_t width = 4, height = 2;
    std::string log;

    Status open() override {
        const bool ok = opens.empty() || opens.front();
        if (!opens.empty()) opens.pop_front();
        log += ok ? "open " : "open-fails ";
        if (!ok) return fail(lost("no capture now"));
        pixels_.assign(width * height * 4, 9);
        publish_frame(handler_, FrameView{pixels_.data(), width * 4, width, height});
        return {};
    }
    SourceEnd run() override {
        log += "run ";
        if (runs.empty()) return {};
        SourceEnd end = runs.front();
        runs.pop_front();
        return end;
    }

private:
    CaptureHandler handler_;
    std::vector<std::uint8_t> pixels_;
};

struct Fixture {
    std::shared_ptr<LatestFrame> latest = std::make_shared<LatestFrame>();
    ScriptedSource source{latest};
    std::vector<std::string> lines;
    CaptureRecovery recovery{
        RecoveryOptions{250ms, [this](std::string_view l) { lines.emplace_back(l); },
                        [this](std::chrono::milliseconds d) {
                            source.log += "wait" + std::to_string(d.count()) + " ";
                            return true;
                        }}};

    std::uint64_t sequence() {
        std::lock_guard lock(latest->mutex);
        return latest->sequence;
    }
};

TEST(CaptureRecovery, LostSourceIsReportedOnceAndOpenedAgainAfterAWait) {
    Fixture f;
    f.source.runs = {{SourceEnd::Why::Lost, lost("the captured monitor is no longer available")}};
    f.recovery.run(f.source);
    EXPECT_EQ(f.source.log, "run wait250 open run ");
    EXPECT_EQ(f.lines, std::vector<std::string>{
                           "HOST: захват экрана прервался (the captured monitor is no longer "
                           "available). Перезапуск захвата…"});
    EXPECT_EQ(f.sequence(), 1u);  // the new capture's first frame
}

// Opening keeps failing (the secure desktop, no monitor for a while): every attempt follows
// a wait, and the loss is still said only once.
TEST(CaptureRecovery, RepeatedFailuresToOpenWaitBeforeEachAttempt) {
    Fixture f;
    f.source.runs = {{SourceEnd::Why::Lost, lost("gone")}, {SourceEnd::Why::Lost, lost("again")}};
    f.source.opens = {false, false, false, true};
    f.recovery.run(f.source);
    EXPECT_EQ(f.source.log,
              "run wait250 open-fails wait250 open-fails wait250 open-fails wait250 open "
              "run wait250 open run ");
    ASSERT_EQ(f.lines.size(), 2u);  // one per loss, none per failed attempt
    EXPECT_NE(f.lines[1].find("(again)"), std::string::npos);
}

// A resized screen is opened again at once and silently; the frames at the new size are
// what ends the sessions (they compare LatestFrame's size with the one they announced).
TEST(CaptureRecovery, ResizeOpensAgainAtOnceAndPublishesTheNewSize) {
    Fixture f;
    f.source.runs = {{SourceEnd::Why::Resized, {}}};
    f.source.width = 6;
    f.source.height = 3;
    f.recovery.run(f.source);
    EXPECT_EQ(f.source.log, "run open run ");
    EXPECT_TRUE(f.lines.empty());
    std::lock_guard lock(f.latest->mutex);
    EXPECT_EQ(f.latest->width, 6u);
    EXPECT_EQ(f.latest->height, 3u);
    EXPECT_EQ(f.latest->pixels->size(), 6u * 3 * 4);
}

// A resized screen that cannot be grabbed at once is a lost source from then on.
TEST(CaptureRecovery, ResizeThatCannotBeOpenedIsReportedAndRetriedAfterAWait) {
    Fixture f;
    f.source.runs = {{SourceEnd::Why::Resized, {}}};
    f.source.opens = {false, true};
    f.recovery.run(f.source);
    EXPECT_EQ(f.source.log, "run open-fails wait250 open run ");
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_NE(f.lines[0].find("(no capture now)"), std::string::npos);
}

// A recovery after a loss may come back at another size too (the primary monitor changed).
TEST(CaptureRecovery, SourceLostAndBackAtAnotherSizePublishesThatSize) {
    Fixture f;
    f.source.runs = {{SourceEnd::Why::Lost, lost("gone")}};
    f.source.width = 8;
    f.recovery.run(f.source);
    std::lock_guard lock(f.latest->mutex);
    EXPECT_EQ(f.latest->width, 8u);
    EXPECT_EQ(f.latest->sequence, 1u);
}

// The device lost in the middle of a frame (the staging texture cannot be made): the frame
// handler ends that capture with the device's error, the recovery says so and makes a new
// capture, whose frames are published again.
TEST(CaptureRecovery, DeviceLostDuringAFrameEndsTheCaptureAndANewOneDeliversFrames) {
    struct Steps : FrameSteps {
        bool device_lost = false;
        std::vector<std::uint8_t> texture = std::vector<std::uint8_t>(4 * 2 * 4, 5);
        bool quit = false;
        Result<std::optional<PoolSize>> next_frame() override {
            return std::optional<PoolSize>{PoolSize{4, 2}};
        }
        Status recreate_pool(PoolSize) override { return {}; }
        Result<FrameView> map_frame() override {
            if (device_lost)
                return fail(Error{ErrorKind::Os, "ID3D11Device::CreateTexture2D (staging) failed",
                                  static_cast<std::int32_t>(0x887A0005)});
            return FrameView{texture.data(), 16, 4, 2};
        }
        void finish_frame() override {}
        void post_quit() override { quit = true; }
    };
    // Each open makes a new handler, as the backend makes a new capture; each run delivers
    // two frames, the second of the first capture meeting a lost device.
    struct Source : CaptureSource {
        std::shared_ptr<LatestFrame> latest;
        std::unique_ptr<WgcFrameHandler> frames;
        int opened = 0;
        Status open() override {
            frames = std::make_unique<WgcFrameHandler>(latest, PoolSize{4, 2});
            ++opened;
            return {};
        }
        SourceEnd run() override {
            Steps steps;
            frames->on_frame_arrived(steps);
            steps.device_lost = opened == 1;
            frames->on_frame_arrived(steps);
            if (!steps.quit) return {};
            return {SourceEnd::Why::Lost, *frames->error()};
        }
    } source;
    Fixture f;
    source.latest = f.latest;
    const FrameWatch watch(f.latest);  // frames are handled only while somebody watches
    ASSERT_TRUE(source.open());
    f.recovery.run(source);
    EXPECT_EQ(source.opened, 2);
    EXPECT_EQ(f.sequence(), 3u);  // one frame before the loss, two after
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_NE(f.lines[0].find("CreateTexture2D (staging) failed"), std::string::npos);
}

// Without a recorded wait the recovery waits on its own; a stop ends the wait at once.
TEST(CaptureRecovery, StopEndsAWaitBetweenAttempts) {
    auto latest = std::make_shared<LatestFrame>();
    ScriptedSource source(latest);
    source.runs = {{SourceEnd::Why::Lost, lost("gone")}};
    source.opens = {false, false, false};
    CaptureRecovery recovery(
        RecoveryOptions{std::chrono::hours(1), [](std::string_view) {}, nullptr});
    std::atomic<bool> done{false};
    std::thread t([&] {
        recovery.run(source);
        done = true;
    });
    recovery.request_stop();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(done.load());
    if (!done) std::abort();  // the thread would wait an hour
    t.join();
}

TEST(FirstFrameWait, GivesUpWithAnErrorWhenNoFrameComes) {
    LatestFrame latest;
    auto size = wait_screen_size(latest, 50ms);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().message,
              "the screen capture delivered no frame in 0 s (is the screen locked or a secure "
              "desktop shown?)");

    CaptureHandler handler(std::shared_ptr<LatestFrame>(&latest, [](LatestFrame*) {}));
    std::vector<std::uint8_t> px(3 * 2 * 4);
    publish_frame(handler, FrameView{px.data(), 12, 3, 2});
    auto found = wait_screen_size(latest, 50ms);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::pair<std::uint64_t, std::uint64_t>{3, 2}));
}

}  // namespace
}  // namespace rd::capture
