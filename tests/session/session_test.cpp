// The streaming session over real loopback sockets, with a synthetic frame source (frames
// published through the real publish_frame), a recording injector and a sleep the test steps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/capture.h"
#include "codec/tile.h"
#include "frame_receiver.h"
#include "loopback.h"
#include "platform/net.h"
#include "protocol/frame.h"
#include "protocol/wire.h"
#include "session/session.h"
#include "socket_options.h"
#ifndef _WIN32
#include "slow_link.h"
#endif

namespace rd {
namespace {

using namespace std::chrono_literals;
constexpr auto DEADLINE = 10s;

// ---- helpers ------------------------------------------------------------------------------

// RGBA pixels of a w x h screen; `seed` changes every pixel.
std::vector<std::uint8_t> pattern(std::uint64_t w, std::uint64_t h, unsigned seed) {
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(y * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 3 + seed);
            p[1] = static_cast<std::uint8_t>(y * 5 + seed * 7);
            p[2] = static_cast<std::uint8_t>((x ^ y) + seed * 13);
            p[3] = 255;
        }
    }
    return px;
}

void paint(std::vector<std::uint8_t>& px, std::uint64_t w, std::uint64_t x, std::uint64_t y,
           std::uint8_t value) {
    std::memset(&px[(y * w + x) * 4], value, 3);
}

// A screen of noise that changes every pixel on each renew(): content no encoder can shrink,
// so Frames are as large as the screen.
struct Noise {
    Noise(std::uint64_t w, std::uint64_t h) : pixels(w * h * 4) { renew(); }
    void renew() {
        for (auto& b : pixels) {
            state = state * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(state >> 24);
        }
    }
    std::vector<std::uint8_t> pixels;
    std::uint32_t state = 1;
};

// The synthetic capture source: frames go through the real publish_frame.
struct FrameSource {
    std::shared_ptr<LatestFrame> latest = std::make_shared<LatestFrame>();
    CaptureHandler handler{latest};
    void publish(const std::vector<std::uint8_t>& rgba, std::uint64_t w, std::uint64_t h) {
        publish_frame(handler, FrameView{rgba.data(), w * 4, w, h});
    }
};

struct InjectedEvent {
    InputEvent event;
    std::uint64_t width, height;
    bool operator==(const InjectedEvent&) const = default;
};

struct InputLog {
    std::mutex mutex;
    std::vector<InjectedEvent> events;
    std::atomic<bool> released{false};  // the reader let go of its injector (it has ended)
    std::vector<InjectedEvent> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

class RecordingInjector : public InputInjector {
public:
    explicit RecordingInjector(std::shared_ptr<InputLog> log) : log_(std::move(log)) {}
    ~RecordingInjector() override { log_->released = true; }
    Status inject_event(const InputEvent& e, std::uint64_t w, std::uint64_t h) override {
        std::lock_guard lock(log_->mutex);
        log_->events.push_back({e, w, h});
        // Injection failures must not stop the reader.
        return fail(ErrorKind::Other, "recording only");
    }
    Status inject_key(std::uint16_t, bool) override {
        return fail(ErrorKind::Other, "no keys in a plain session");
    }

private:
    std::shared_ptr<InputLog> log_;
};

// Input a viewer sends once its session has ended.
const InputEvent SOME_INPUT_AFTER_THE_END{InputEvent::MouseMove{0.5f, 0.5f}};

// The session's pause between polls: sleeps for real and records what it was asked for.
class RecordingSleep {
public:
    void sleep(std::chrono::nanoseconds d) {
        {
            std::lock_guard lock(mutex_);
            durations_.push_back(d);
        }
        std::this_thread::sleep_for(d);
    }
    std::vector<std::chrono::nanoseconds> durations() {
        std::lock_guard lock(mutex_);
        return durations_;
    }

private:
    std::mutex mutex_;
    std::vector<std::chrono::nanoseconds> durations_;
};

// The viewer's end: reads the raw Hello, then collects ServerMsg values on a thread of its own
// and writes ClientMsg frames on a second handle.
class TestViewer {
public:
    explicit TestViewer(Stream s) {
        auto w = s.duplicate();
        EXPECT_TRUE(w);
        if (w) writer_ = std::move(*w);
        hello_bytes_.resize(4 + 16);
        EXPECT_TRUE(s.read_exact(hello_bytes_.data(), hello_bytes_.size()));
        auto hello = decode_server_msg(std::span(hello_bytes_).subspan(4));
        EXPECT_TRUE(hello && std::holds_alternative<ServerMsg::Hello>(hello->value));
        ServerMsg::Hello h;
        if (hello && std::holds_alternative<ServerMsg::Hello>(hello->value))
            h = std::get<ServerMsg::Hello>(hello->value);
        receiver_.emplace(std::move(s), h);
    }
    ~TestViewer() { close(); }

    const std::vector<std::uint8_t>& hello_bytes() const { return hello_bytes_; }

    // The next Frame, or none when none arrived before the deadline or the stream ended.
    std::optional<ServerMsg::Frame> next_frame(std::chrono::milliseconds timeout = DEADLINE) {
        auto m = receiver_->next(timeout);
        if (!m) return std::nullopt;
        if (!std::holds_alternative<ServerMsg::Frame>(m->value)) {
            ADD_FAILURE() << "a second Hello";
            return std::nullopt;
        }
        return std::get<ServerMsg::Frame>(std::move(m->value));
    }

    // The screen as assembled from every Frame taken with next_frame.
    const std::vector<std::uint32_t>& screen() const { return receiver_->screen(); }

    void send(const InputEvent& e) { EXPECT_TRUE(send_msg(writer_, ClientMsg{e})); }
    void send_payload(const std::vector<std::uint8_t>& p) { EXPECT_TRUE(send_frame(writer_, p)); }
    void send_bytes(std::span<const std::uint8_t> b) {
        EXPECT_TRUE(writer_.write_all(b.data(), b.size()));
    }

    // Shuts the connection down from the viewer's side (both directions). On Windows this
    // does not wake the viewer's own blocked read; the host closing its side does.
    void shutdown() { receiver_->shutdown(); }
    // Shuts down and waits for the host to close its side.
    void close() {
        receiver_->close();
        writer_.close();
    }

private:
    Stream writer_;
    std::vector<std::uint8_t> hello_bytes_;
    std::optional<test::FrameReceiver> receiver_;
};

std::vector<std::uint32_t> as_framebuffer(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint32_t> fb(rgba.size() / 4);
    for (std::size_t i = 0; i < fb.size(); ++i) {
        fb[i] = (std::uint32_t{rgba[i * 4]} << 16) | (std::uint32_t{rgba[i * 4 + 1]} << 8) |
                rgba[i * 4 + 2];
    }
    return fb;
}

std::set<std::pair<std::uint32_t, std::uint32_t>> origins(const ServerMsg::Frame& f) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> s;
    for (const Tile& t : f.tiles) s.emplace(t.x, t.y);
    return s;
}

// Runs a session on a detached thread, so that a session that never ends fails its test
// instead of hanging it.
std::future<Error> run_detached(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms,
                                SessionDeps deps) {
    std::packaged_task<Error()> task([stream = std::move(stream), latest = std::move(latest), perms,
                                      deps = std::move(deps)]() mutable {
        return run_session(std::move(stream), std::move(latest), perms, deps);
    });
    auto result = task.get_future();
    std::thread(std::move(task)).detach();
    return result;
}

// One session under test, on a thread of its own, with its viewer connected.
class SessionTest : public ::testing::Test {
protected:
    static constexpr std::uint64_t W = 200, H = 130;  // edge tiles narrower and shorter

    void start(Perms perms = SESSION_OPTIONS, bool injector_fails = false) {
        auto [viewer_side, host_side] = test::loopback_pair();
        host_handle_ = host_side.native();
        SessionDeps deps;
        deps.create_injector = [log = log_,
                                injector_fails]() -> Result<std::unique_ptr<InputInjector>> {
            if (injector_fails) return fail(ErrorKind::Other, "no display");
            return std::make_unique<RecordingInjector>(log);
        };
        deps.sleep = [s = sleep_](std::chrono::nanoseconds d) { s->sleep(d); };
        deps.counters = counters_;
        deps.encodes = encodes_;
        deps.groups = groups_;
        result_ = run_detached(std::move(host_side), source_.latest, perms, deps);
        viewer_ = std::make_unique<TestViewer>(std::move(viewer_side));
    }

    // The session's result once it has ended, or none if it is still running at the deadline.
    std::optional<Error> wait_end(std::chrono::milliseconds timeout = DEADLINE) {
        if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return result_.get();
    }

    // Waits until the session has taken `n` frames from the LatestFrame in all.
    bool wait_polls(std::uint64_t n) {
        return test::wait_until([&] { return counters_->polls.load() >= n; }, DEADLINE, 1ms);
    }

    void TearDown() override {
        if (viewer_) viewer_->shutdown();
        if (result_.valid()) {
            EXPECT_TRUE(wait_end()) << "the session outlived its viewer";
        }
        for (auto d : sleep_->durations()) {
            EXPECT_GT(d, 0ns);
            EXPECT_LE(d, FRAME_INTERVAL);
        }
        if (counters_->polls.load() > 1) {
            EXPECT_GE(counters_->min_poll_gap.load(), FRAME_INTERVAL.count());
        }
        if (viewer_) viewer_->close();
    }

    FrameSource source_;
    std::shared_ptr<InputLog> log_ = std::make_shared<InputLog>();
    std::shared_ptr<RecordingSleep> sleep_ = std::make_shared<RecordingSleep>();
    std::shared_ptr<SessionCounters> counters_ = std::make_shared<SessionCounters>();
    std::shared_ptr<SharedEncodes> encodes_;
    std::shared_ptr<SessionGroups> groups_;
    std::future<Error> result_;
    std::unique_ptr<TestViewer> viewer_;
    // The session's socket, open while the session runs; for reading its options back.
    Stream::Handle host_handle_ = Stream::INVALID;
};

// ---- the stream of frames -------------------------------------------------------------------

TEST_F(SessionTest, HelloThenAFullScreenFrameBeforeAnySleep) {
    const auto screen = pattern(W, H, 1);
    source_.publish(screen, W, H);
    start();
    const std::vector<std::uint8_t> hello = {
        16,  0, 0, 0,                // payload length
        0,   0, 0, 0,                // ServerMsg::Hello
        200, 0, 0, 0, 130, 0, 0, 0,  // w, h
        1,   1, 0, 0,                // SESSION_OPTIONS
    };
    EXPECT_EQ(viewer_->hello_bytes(), hello);

    auto first = viewer_->next_frame();
    ASSERT_TRUE(first);
    EXPECT_TRUE(sleep_->durations().empty());
    EXPECT_EQ(first->tiles.size(), 4u * 3u);  // every tile of 200 x 130
    EXPECT_EQ(viewer_->screen(), as_framebuffer(screen));
}

TEST_F(SessionTest, SendsOnlyChangedTilesAndNothingForAnIdenticalFrame) {
    auto screen = pattern(W, H, 2);
    source_.publish(screen, W, H);
    start();
    ASSERT_TRUE(viewer_->next_frame());

    // A new frame with the same pixels: no Frame.
    source_.publish(screen, W, H);
    ASSERT_TRUE(wait_polls(2));

    // Changes in two tiles: the next message holds exactly those two.
    paint(screen, W, 70, 10, 0x11);    // tile (64, 0)
    paint(screen, W, 199, 129, 0x22);  // the bottom-right edge tile (192, 128)
    source_.publish(screen, W, H);
    auto changed = viewer_->next_frame();
    ASSERT_TRUE(changed);
    EXPECT_EQ(origins(*changed),
              (std::set<std::pair<std::uint32_t, std::uint32_t>>{{64, 0}, {192, 128}}));
    EXPECT_EQ(viewer_->screen(), as_framebuffer(screen));
    EXPECT_EQ(counters_->frames.load(), 2u);
    EXPECT_FALSE(viewer_->next_frame(100ms));
}

// The session waits for the capture, not for a timer: a frame published on a screen that has
// been still for longer than FRAME_INTERVAL goes out without any pause, and while nothing is
// published the session's thread does not run at all.
TEST_F(SessionTest, WakesOnPublishAndIsIdleOnAStaticScreen) {
    auto screen = pattern(W, H, 3);
    source_.publish(screen, W, H);
    start();
    ASSERT_TRUE(viewer_->next_frame());
    EXPECT_FALSE(viewer_->next_frame(300ms)) << "a Frame from a static screen";
    EXPECT_EQ(counters_->wakeups.load(), 1u) << "the session ran with nothing published";

    for (std::uint8_t i = 0; i < 3; ++i) {
        paint(screen, W, 10 + 60 * i, 20, static_cast<std::uint8_t>(0x40 + i));
        source_.publish(screen, W, H);
        auto frame = viewer_->next_frame();
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(viewer_->screen(), as_framebuffer(screen)) << i;
        // Let more than FRAME_INTERVAL pass, so the next change owes no pause.
        std::this_thread::sleep_for(FRAME_INTERVAL + 20ms);
    }
    EXPECT_TRUE(sleep_->durations().empty()) << "a change on an idle screen waited";
    EXPECT_EQ(counters_->wakeups.load(), 4u);
}

// Changes made faster than FRAME_INTERVAL: polls stay FRAME_INTERVAL apart (the fixture's
// TearDown checks the shortest gap), frames published between two polls are coalesced, and
// once the screen is still every change is on the viewer's screen.
TEST_F(SessionTest, ABurstOfChangesIsCoalescedAndNothingIsLost) {
    auto screen = pattern(W, H, 4);
    source_.publish(screen, W, H);
    start();
    ASSERT_TRUE(viewer_->next_frame());
    constexpr int CHANGES = 40;
    for (int i = 0; i < CHANGES; ++i) {
        paint(screen, W, (i * 37) % W, (i * 23) % H, static_cast<std::uint8_t>(i * 5 + 1));
        source_.publish(screen, W, H);
        std::this_thread::sleep_for(2ms);
    }
    const auto want = as_framebuffer(screen);
    const auto until = std::chrono::steady_clock::now() + DEADLINE;
    while (viewer_->screen() != want && std::chrono::steady_clock::now() < until) {
        viewer_->next_frame(100ms);
    }
    EXPECT_EQ(viewer_->screen(), want);
    EXPECT_LT(counters_->polls.load(), 1u + CHANGES) << "no frame was coalesced";
    EXPECT_FALSE(sleep_->durations().empty());
}

struct SharingCase {
    const char* name;
    bool shared;
    bool grouped;  // with SessionGroups too (where the platform has them)
};

class SessionSharingTest : public SessionTest, public ::testing::WithParamInterface<SharingCase> {};

// Viewers at the same point of the stream: one encode of each step serves both sessions when
// they are given the same SharedEncodes, and each encodes alone otherwise. Both get the
// whole stream either way, and in a group the leader's thread writes the Frames.
TEST_P(SessionSharingTest, ViewersAtTheSamePointShareEachEncode) {
    const bool shared = GetParam().shared;
    if (shared) encodes_ = std::make_shared<SharedEncodes>();
    if (GetParam().grouped) groups_ = make_session_groups();
    auto screen = pattern(W, H, 5);
    source_.publish(screen, W, H);
    start();

    // A second session on the same frame source, counting into the same counters.
    auto [viewer_side, host_side] = test::loopback_pair();
    SessionDeps deps{[log = log_]() -> Result<std::unique_ptr<InputInjector>> {
                         return std::make_unique<RecordingInjector>(log);
                     },
                     [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
    deps.counters = counters_;
    deps.encodes = encodes_;
    deps.groups = groups_;
    auto second = run_detached(std::move(host_side), source_.latest, SESSION_OPTIONS, deps);
    TestViewer other(std::move(viewer_side));

    auto shows = [&](TestViewer& v, const std::vector<std::uint8_t>& px) {
        const auto want = as_framebuffer(px);
        const auto until = std::chrono::steady_clock::now() + DEADLINE;
        while (v.screen() != want) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left <= 0ms || !v.next_frame(left)) return false;
        }
        return true;
    };
    EXPECT_TRUE(shows(*viewer_, screen));
    EXPECT_TRUE(shows(other, screen));
    constexpr unsigned STEPS = 5;
    for (unsigned i = 0; i < STEPS; ++i) {
        paint(screen, W, 10 + 40 * i, 100, static_cast<std::uint8_t>(i));
        source_.publish(screen, W, H);
        EXPECT_TRUE(shows(*viewer_, screen)) << i;
        EXPECT_TRUE(shows(other, screen)) << i;
    }
    // The full first Frame and every step: once each when shared, twice otherwise.
    EXPECT_EQ(counters_->encodes.load(), (STEPS + 1) * (shared ? 1 : 2));
    EXPECT_EQ(counters_->shared.load(), shared ? STEPS + 1 : 0);
    EXPECT_EQ(counters_->grouped.load() > 0, GetParam().grouped && TRY_WRITE_SUPPORTED);
    other.close();
    EXPECT_EQ(second.wait_for(DEADLINE), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionSharingTest,
                         ::testing::Values(SharingCase{"grouped", true, true},
                                           SharingCase{"shared", true, false},
                                           SharingCase{"alone", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LeadCase {
    const char* name;
    bool grouped;  // served by a group's leader (where the platform has groups), or alone
};

class SessionLeadTest : public SessionTest, public ::testing::WithParamInterface<LeadCase> {
protected:
    // A flat screen but for a busy area of noise in its two top-left tiles.
    std::vector<std::uint8_t> screen_with(const Noise& noise) {
        std::vector<std::uint8_t> px(W * H * 4, 0);
        for (std::uint64_t y = 0; y < TILE_SIZE; ++y)
            std::memcpy(&px[y * W * 4], &noise.pixels[y * W * 4], 2 * TILE_SIZE * 4);
        return px;
    }
};

// On a link that keeps up, a small change made while an area is busy goes in a small Frame of
// its own just before the step's whole Frame, so it does not wait for the busy area to cross
// the link; the whole Frame still follows at once, and the screen is the capture's.
TEST_P(SessionLeadTest, ARareChangeLeadsTheBusyAreaInAFrameOfItsOwn) {
    if (GetParam().grouped) {
        encodes_ = std::make_shared<SharedEncodes>();
        groups_ = make_session_groups();
    }
    Noise noise(W, H);
    auto screen = screen_with(noise);
    source_.publish(screen, W, H);
    start();
    ASSERT_TRUE(viewer_->next_frame());
    // The area changes at every step until it counts as busy.
    for (int i = 0; i < 3; ++i) {
        noise.renew();
        screen = screen_with(noise);
        source_.publish(screen, W, H);
        auto f = viewer_->next_frame();
        ASSERT_TRUE(f);
        EXPECT_EQ(origins(*f),
                  (std::set<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {64, 0}}));
    }
    noise.renew();
    screen = screen_with(noise);
    paint(screen, W, 150, 100, 0x7F);
    source_.publish(screen, W, H);
    auto lead = viewer_->next_frame();
    ASSERT_TRUE(lead);
    EXPECT_EQ(origins(*lead), (std::set<std::pair<std::uint32_t, std::uint32_t>>{{128, 64}}));
    auto whole = viewer_->next_frame();
    ASSERT_TRUE(whole);
    EXPECT_EQ(origins(*whole),
              (std::set<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {64, 0}, {128, 64}}));
    EXPECT_EQ(viewer_->screen(), as_framebuffer(screen));
    EXPECT_EQ(counters_->ahead.load(), 1u);
    EXPECT_EQ(counters_->grouped.load() > 0, GetParam().grouped && TRY_WRITE_SUPPORTED);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionLeadTest,
                         ::testing::Values(LeadCase{"grouped", true}, LeadCase{"alone", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A viewer that connects after the screen changed, while the others share their encodes (and
// are served in a group where the platform has groups): its first Frame is the whole screen, not
// the difference another session at another point of the stream needed; from then on it takes
// the same steps as the others. Small changes, so a difference is not the whole screen.
TEST_F(SessionTest, AViewerThatComesLaterGetsTheWholeScreenFromSharedEncodes) {
    encodes_ = std::make_shared<SharedEncodes>();
    groups_ = make_session_groups();
    auto screen = pattern(W, H, 9);
    source_.publish(screen, W, H);
    start();
    ASSERT_TRUE(viewer_->next_frame());
    paint(screen, W, 70, 70, 0x61);
    source_.publish(screen, W, H);
    ASSERT_TRUE(viewer_->next_frame());
    ASSERT_EQ(viewer_->screen(), as_framebuffer(screen));

    auto [viewer_side, host_side] = test::loopback_pair();
    SessionDeps deps = default_session_deps();
    deps.create_injector = []() -> Result<std::unique_ptr<InputInjector>> {
        return fail(ErrorKind::Other, "no injector");
    };
    deps.counters = counters_;
    deps.encodes = encodes_;
    deps.groups = groups_;
    auto late = run_detached(std::move(host_side), source_.latest, SESSION_OPTIONS, deps);
    TestViewer other(std::move(viewer_side));
    auto first = other.next_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tiles.size(), 4u * 3u) << "not the whole screen";
    EXPECT_EQ(other.screen(), as_framebuffer(screen));

    // A step both take: each gets what its own screen needs.
    paint(screen, W, 150, 20, 0x62);
    source_.publish(screen, W, H);
    ASSERT_TRUE(viewer_->next_frame());
    ASSERT_TRUE(other.next_frame());
    EXPECT_EQ(viewer_->screen(), as_framebuffer(screen));
    EXPECT_EQ(other.screen(), as_framebuffer(screen));
    other.close();
    EXPECT_EQ(late.wait_for(DEADLINE), std::future_status::ready);
}

// ---- how a session ends -------------------------------------------------------------------

TEST_F(SessionTest, AViewerThatClosesEndsItsSessionOnAStaticScreen) {
    source_.publish(pattern(W, H, 4), W, H);
    start();
    ASSERT_TRUE(viewer_->next_frame());
    viewer_->close();
    auto end = wait_end();
    ASSERT_TRUE(end) << "still running after the viewer closed";
    EXPECT_EQ(end->kind, ErrorKind::UnexpectedEof) << describe(*end);
}

TEST_F(SessionTest, ASizeChangeEndsTheSession) {
    source_.publish(pattern(W, H, 5), W, H);
    start();
    ASSERT_TRUE(viewer_->next_frame());
    source_.publish(pattern(100, 50, 5), 100, 50);
    auto end = wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->message, "screen size changed from 200x130 to 100x50");
    EXPECT_FALSE(viewer_->next_frame(200ms)) << "no Frame of the new size";
}

// A rotated or replaced monitor may keep its width: the height alone must end the session too.
TEST_F(SessionTest, AChangeOfTheHeightAloneEndsTheSession) {
    source_.publish(pattern(W, H, 5), W, H);
    start();
    ASSERT_TRUE(viewer_->next_frame());
    source_.publish(pattern(W, 160, 5), W, 160);
    auto end = wait_end(3s);
    ASSERT_TRUE(end) << "the session goes on at the old size";
    EXPECT_EQ(end->message, "screen size changed from 200x130 to 200x160");
}

// The same in a group: the leader ends every member parked with it on the new height.
TEST(SessionGroup, AChangeOfTheHeightAloneEndsEverySessionOfTheGroup) {
    if (!TRY_WRITE_SUPPORTED) GTEST_SKIP() << "no groups on this platform";
    constexpr std::uint64_t GW = 200, GH = 130;
    FrameSource source;
    auto screen = pattern(GW, GH, 5);
    source.publish(screen, GW, GH);
    SessionDeps deps = default_session_deps();
    deps.create_injector = []() -> Result<std::unique_ptr<InputInjector>> {
        return fail(ErrorKind::Other, "no injector");
    };
    deps.encodes = std::make_shared<SharedEncodes>();
    deps.groups = make_session_groups();
    auto counters = std::make_shared<SessionCounters>();
    deps.counters = counters;
    std::vector<std::future<Error>> results;
    std::vector<std::unique_ptr<TestViewer>> viewers;
    for (int i = 0; i < 2; ++i) {
        auto [viewer_side, host_side] = test::loopback_pair();
        results.push_back(run_detached(std::move(host_side), source.latest, SESSION_OPTIONS, deps));
        viewers.push_back(std::make_unique<TestViewer>(std::move(viewer_side)));
        ASSERT_TRUE(viewers.back()->next_frame());
    }
    // A step the group's leader writes, so both sessions are parked in the group.
    paint(screen, GW, 10, 10, 0x31);
    source.publish(screen, GW, GH);
    for (auto& v : viewers) ASSERT_TRUE(v->next_frame());
    ASSERT_GT(counters->grouped.load(), 0u);

    source.publish(pattern(GW, 160, 5), GW, 160);
    for (auto& r : results) {
        ASSERT_EQ(r.wait_for(3s), std::future_status::ready) << "a session went on at the old size";
        EXPECT_EQ(r.get().message, "screen size changed from 200x130 to 200x160");
    }
}

// A viewer that vanished without closing (power cut, a dropped NAT mapping) is noticed only
// through keepalive. The options are read back from the socket once Hello has arrived.
TEST_F(SessionTest, KeepaliveIsOnForTheViewersConnection) {
    source_.publish(pattern(W, H, 8), W, H);
    start();
    ASSERT_TRUE(viewer_->next_frame());
    EXPECT_EQ(test::keepalive_mismatch(host_handle_, SESSION_KEEPALIVE), "");
}

// A viewer that stays connected and reads nothing: once the socket's buffers are full, the
// session's writes make no progress, and after the write timeout the session ends and shuts
// the connection down, so the input reader ends too and the viewer sees the end of the stream.
TEST(SessionWriteTimeout, AViewerThatNeverReadsIsEndedAfterTheTimeout) {
    constexpr std::uint64_t BW = 640, BH = 480;
    FrameSource source;
    Noise noise(BW, BH);
    source.publish(noise.pixels, BW, BH);
    auto [viewer_side, host_side] = test::loopback_pair();
    SessionDeps deps = default_session_deps();
    deps.create_injector = []() -> Result<std::unique_ptr<InputInjector>> {
        return fail(ErrorKind::Other, "no injector");
    };
    deps.write_timeout = 500ms;
    auto result = run_detached(std::move(host_side), source.latest, SESSION_OPTIONS, deps);

    // New content keeps coming until the session gives up on the viewer.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (result.wait_for(5ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
        noise.renew();
        source.publish(noise.pixels, BW, BH);
    }
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready) << "the session never ended";
    const Error e = result.get();
    EXPECT_TRUE(e.message.find("took no data") != std::string::npos ||
                e.message.find("timed out") != std::string::npos)
        << describe(e);

    // Everything that was buffered, then the end of the stream.
    std::vector<std::uint8_t> sink(1 << 16);
    for (;;) {
        auto n = viewer_side.read_some(sink.data(), sink.size());
        if (!n || *n == 0) break;
    }
}

// ---- sessions served in a group -------------------------------------------------------------

// A viewer that reads and applies Frames on a thread of its own, pausing `pause` after each,
// and stops reading (staying connected) once `stop()` is called.
class PacedViewer {
public:
    PacedViewer(Stream s, std::chrono::milliseconds pause) : stream_(std::move(s)), pause_(pause) {
        auto hello = recv_server_msg(stream_, 64);
        EXPECT_TRUE(hello && std::holds_alternative<ServerMsg::Hello>(hello->value));
        if (hello && std::holds_alternative<ServerMsg::Hello>(hello->value)) {
            const auto h = std::get<ServerMsg::Hello>(hello->value);
            w_ = h.w;
            cap_ = max_server_msg_payload(h.w, h.h);
            screen_.assign(std::uint64_t{h.w} * h.h, 0);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~PacedViewer() {
        stopped_ = true;
        stream_.shutdown_both();
        if (thread_.joinable()) thread_.join();
    }
    void stop() { stopped_ = true; }
    std::uint64_t frames() const { return frames_.load(); }
    bool broken() const { return broken_.load(); }  // a Frame that did not decode
    // Waits until the screen shows `rgba`.
    bool shows(const std::vector<std::uint8_t>& rgba, std::chrono::milliseconds timeout) {
        const auto want = as_framebuffer(rgba);
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return screen_ == want; });
    }

private:
    void run() {
        while (!stopped_) {
            auto payload = recv_frame(stream_, cap_);
            if (!payload) return;
            auto msg = decode_server_msg(*payload);
            auto* frame = msg ? std::get_if<ServerMsg::Frame>(&msg->value) : nullptr;
            if (frame == nullptr) {
                broken_ = true;
                return;
            }
            {
                std::lock_guard lock(mutex_);
                for (const Tile& t : frame->tiles) apply_tile(screen_, w_, t);
            }
            changed_.notify_all();
            ++frames_;
            std::this_thread::sleep_for(pause_);
        }
    }
    Stream stream_;
    std::chrono::milliseconds pause_;
    std::uint64_t w_ = 0, cap_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint32_t> screen_;
    std::atomic<bool> stopped_{false}, broken_{false};
    std::atomic<std::uint64_t> frames_{0};
    std::thread thread_;
};

// Every way a session ends shuts the connection down both ways: the viewer sees the end of
// the stream (after what was buffered), the input reader ends and lets go of its injector, and
// input the viewer sends once its session has ended is never injected. The viewer here reads
// Hello and the first Frame, then reads nothing until the session has ended.
struct EndCase {
    const char* name;
    enum Trigger { SizeChange, EncodeError, WriteTimeout, ViewerLeaves } trigger;
    const char* message;  // the start of the session's error
};

class SessionEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(SessionEndTest, TheViewerSeesTheEndAndLaterInputIsNotInjected) {
    const EndCase& c = GetParam();
    constexpr std::uint64_t EW = 320, EH = 240;
    FrameSource source;
    Noise noise(EW, EH);
    source.publish(noise.pixels, EW, EH);
    auto log = std::make_shared<InputLog>();
    SessionDeps deps = default_session_deps();
    deps.create_injector = [log]() -> Result<std::unique_ptr<InputInjector>> {
        return std::make_unique<RecordingInjector>(log);
    };
    deps.write_timeout = 500ms;
    deps.encodes = std::make_shared<SharedEncodes>();
    auto [viewer, host_side] = test::loopback_pair();
    auto result = run_detached(std::move(host_side), source.latest, SESSION_OPTIONS, deps);
    ASSERT_TRUE(recv_server_msg(viewer, 64));
    ASSERT_TRUE(recv_server_msg(viewer, max_server_msg_payload(EW, EH)));
    auto writer = viewer.duplicate();
    ASSERT_TRUE(writer);

    switch (c.trigger) {
        case EndCase::SizeChange:
            source.publish(pattern(EW, 200, 1), EW, 200);
            break;
        case EndCase::EncodeError: {
            // Another session's encode of the next step failed; this session shares that step.
            std::uint64_t sequence = 0;
            {
                std::lock_guard lock(source.latest->mutex);
                sequence = source.latest->sequence;
            }
            bool shared = false;
            (void)deps.encodes->get(
                sequence, sequence + 1,
                [] {
                    return Result<EncodedStepRef>(fail(ErrorKind::Other, "no memory for tiles"));
                },
                shared);
            noise.renew();
            source.publish(noise.pixels, EW, EH);
            break;
        }
        case EndCase::WriteTimeout:
            while (result.wait_for(5ms) != std::future_status::ready) {
                noise.renew();
                source.publish(noise.pixels, EW, EH);
            }
            break;
        case EndCase::ViewerLeaves:
            writer->shutdown_both();
            break;
    }
    ASSERT_EQ(result.wait_for(DEADLINE), std::future_status::ready) << "the session went on";
    const Error e = result.get();
    EXPECT_EQ(e.message.rfind(c.message, 0), 0u) << describe(e);

    if (c.trigger != EndCase::ViewerLeaves) {
        EXPECT_TRUE(test::closed_within(viewer, DEADLINE)) << "the viewer never saw the end";
        (void)send_msg(*writer, ClientMsg{SOME_INPUT_AFTER_THE_END});
    }
    EXPECT_TRUE(test::wait_until([&] { return log->released.load(); }, DEADLINE))
        << "the input reader outlived its session";
    EXPECT_EQ(log->snapshot(), std::vector<InjectedEvent>{}) << "input after the end was injected";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionEndTest,
    ::testing::Values(EndCase{"size_change", EndCase::SizeChange, "screen size changed from"},
                      EndCase{"encode_error", EndCase::EncodeError, "no memory for tiles"},
                      EndCase{"write_timeout", EndCase::WriteTimeout, "the viewer took no data"},
                      EndCase{"viewer_leaves", EndCase::ViewerLeaves, "failed to fill whole"}),
    [](const auto& info) { return std::string(info.param.name); });

// A viewer that stops reading on a large screen where only an area animates, beside a viewer
// that reads: the one that stopped is ended within its write timeout and a little more, alone
// and in a group alike, while the other keeps getting Frames all the while. Its socket may
// still take a few bytes now and then; that does not restart the timeout.
struct StallCase {
    const char* name;
    bool grouped;
};

class SessionStallTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(SessionStallTest, AStalledViewerIsEndedWhileTheOtherKeepsItsFrames) {
    if (GetParam().grouped && !TRY_WRITE_SUPPORTED) GTEST_SKIP() << "no groups on this platform";
    constexpr std::uint64_t SW = 1920, SH = 1080, AW = 640, AH = 480;
    constexpr auto TIMEOUT = 1000ms;
    FrameSource source;
    std::vector<std::uint8_t> screen = pattern(SW, SH, 3);
    Noise noise(AW, AH);
    auto draw = [&] {
        noise.renew();
        for (std::uint64_t y = 0; y < AH; ++y)
            std::memcpy(&screen[((200 + y) * SW + 200) * 4], &noise.pixels[y * AW * 4], AW * 4);
        source.publish(screen, SW, SH);
    };
    draw();
    SessionDeps deps = default_session_deps();
    deps.create_injector = []() -> Result<std::unique_ptr<InputInjector>> {
        return fail(ErrorKind::Other, "no injector");
    };
    deps.write_timeout = TIMEOUT;
    if (GetParam().grouped) {
        deps.encodes = std::make_shared<SharedEncodes>();
        deps.groups = make_session_groups();
    }
    auto [stalled, stalled_host] = test::loopback_pair();
    auto stalled_result =
        run_detached(std::move(stalled_host), source.latest, SESSION_OPTIONS, deps);
    ASSERT_TRUE(recv_server_msg(stalled, 64));
    // The reading viewer keeps the default timeout, so a slow moment of the test's own
    // machine does not end its session.
    SessionDeps reading_deps = deps;
    reading_deps.write_timeout = SESSION_WRITE_TIMEOUT;
    auto [reading, reading_host] = test::loopback_pair();
    auto reading_result =
        run_detached(std::move(reading_host), source.latest, SESSION_OPTIONS, reading_deps);
    PacedViewer reader(std::move(reading), 0ms);

    // The animation runs until the stalled session ends, and no longer than its bound.
    const auto bound = std::chrono::steady_clock::now() + TIMEOUT + 5s;
    std::uint64_t frames_before = reader.frames();
    while (stalled_result.wait_for(33ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < bound) {
        draw();
    }
    ASSERT_EQ(stalled_result.wait_for(0s), std::future_status::ready)
        << "the stalled viewer was not ended within its write timeout and 5 s";
    EXPECT_EQ(stalled_result.get().message, "the viewer took no data for 1000 ms");
    // Held behind the stalled link it would get none until that session ended; a slow moment
    // of a loaded machine still leaves it several.
    EXPECT_GE(reader.frames() - frames_before, 3u) << "the reading viewer was held";
    EXPECT_FALSE(reader.broken());
    EXPECT_TRUE(test::closed_within(stalled, DEADLINE));

    // The reading viewer still follows the screen.
    draw();
    EXPECT_TRUE(reader.shows(screen, DEADLINE));
    EXPECT_EQ(reading_result.wait_for(0s), std::future_status::timeout);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionStallTest,
                         ::testing::Values(StallCase{"alone", false}, StallCase{"grouped", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three viewers of one group on a screen of noise: one keeps up, one reads slowly (its Frames
// do not leave at once, so it goes on alone and rejoins), one stops reading. The one that
// stopped is ended by the write timeout without holding the others; the slow one still gets
// every byte right; and a new screen size ends the sessions that are left.
TEST(SessionGroup, AViewerThatFallsBehindGoesOnAloneWithoutHoldingTheOthers) {
    if (!TRY_WRITE_SUPPORTED) GTEST_SKIP() << "no groups on this platform";
    constexpr std::uint64_t BW = 320, BH = 240;
    FrameSource source;
    Noise noise(BW, BH);
    source.publish(noise.pixels, BW, BH);
    SessionDeps deps = default_session_deps();
    deps.create_injector = []() -> Result<std::unique_ptr<InputInjector>> {
        return fail(ErrorKind::Other, "no injector");
    };
    deps.write_timeout = 1500ms;
    deps.encodes = std::make_shared<SharedEncodes>();
    deps.groups = make_session_groups();
    auto counters = std::make_shared<SessionCounters>();
    deps.counters = counters;

    struct Seat {
        std::future<Error> result;
        std::unique_ptr<PacedViewer> viewer;
    };
    auto seat = [&](std::chrono::milliseconds pause) {
        auto [viewer_side, host_side] = test::loopback_pair();
        Seat s;
        s.result = run_detached(std::move(host_side), source.latest, SESSION_OPTIONS, deps);
        s.viewer = std::make_unique<PacedViewer>(std::move(viewer_side), pause);
        return s;
    };
    Seat fast = seat(0ms), slow = seat(15ms), stopping = seat(0ms);

    // Some of the stream, until every viewer has had Frames from the group.
    auto publish_for = [&](std::chrono::milliseconds how_long) {
        const auto until = std::chrono::steady_clock::now() + how_long;
        while (std::chrono::steady_clock::now() < until) {
            noise.renew();
            source.publish(noise.pixels, BW, BH);
            std::this_thread::sleep_for(10ms);
        }
    };
    publish_for(500ms);
    ASSERT_GT(counters->grouped.load(), 0u);
    ASSERT_GT(stopping.viewer->frames(), 0u);

    // One viewer stops reading. Until its session ends, the fast one keeps getting Frames.
    stopping.viewer->stop();
    const auto fast_before = fast.viewer->frames();
    publish_for(1000ms);
    EXPECT_EQ(stopping.result.wait_for(0s), std::future_status::timeout)
        << "ended before its write timeout";
    EXPECT_GE(fast.viewer->frames() - fast_before, 10u)
        << "the viewer that keeps up was held by the one that stopped";
    publish_for(2000ms);
    ASSERT_EQ(stopping.result.wait_for(5s), std::future_status::ready)
        << "the viewer that stopped reading was never ended";
    const Error e = stopping.result.get();
    EXPECT_TRUE(e.message.find("took no data") != std::string::npos ||
                e.message.find("timed out") != std::string::npos)
        << describe(e);
    EXPECT_GT(counters->left_group.load(), 0u);

    // The stream stops: both viewers that read end up with the last screen, byte for byte.
    EXPECT_TRUE(fast.viewer->shows(noise.pixels, 10s));
    EXPECT_TRUE(slow.viewer->shows(noise.pixels, 10s));
    EXPECT_FALSE(fast.viewer->broken());
    EXPECT_FALSE(slow.viewer->broken());

    // A viewer that leaves while its session is parked in the group ends that session alone.
    // (The screen is still: both are parked by now.)
    slow.viewer.reset();
    ASSERT_EQ(slow.result.wait_for(10s), std::future_status::ready)
        << "the session outlived its viewer";
    EXPECT_EQ(slow.result.get().kind, ErrorKind::UnexpectedEof);
    noise.renew();
    source.publish(noise.pixels, BW, BH);
    EXPECT_TRUE(fast.viewer->shows(noise.pixels, 10s))
        << "the group stopped with the viewer that left";

    // A new size ends the session that is left, with its reason.
    source.publish(std::vector<std::uint8_t>(200 * 100 * 4), 200, 100);
    ASSERT_EQ(fast.result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fast.result.get().message, "screen size changed from 320x240 to 200x100");
}

#ifndef _WIN32
// ---- a link slower than one tile per part ---------------------------------------------------

// Below about 2 Mbit/s a tile of incompressible content (64 x 64 noise, ~16 KiB) costs more
// than a part's budget. The busy area still moves on: every part carries at least one of its
// tiles, so no two Frames in a row lack one (only a Frame of tiles sent ahead may). A small
// change elsewhere stays fresh: it reaches the viewer within the Frames already on their way
// and one more, far sooner than a round of the busy area's parts would bring it.
TEST(SessionSlowLink, BelowOneTilePerPartEachPartCarriesTheBusyAreaAndChangesStayFresh) {
    constexpr std::uint64_t SW = 320, SH = 256;  // 5 x 4 tiles
    constexpr std::uint64_t AW = 256, AH = 192;  // the busy area: 4 x 3 tiles at the origin
    constexpr std::uint64_t MX = 290, MY = 220;  // the marker's tile: (256, 192)
    FrameSource source;
    std::vector<std::uint8_t> screen(SW * SH * 4, 0x80);
    std::mutex screen_mutex;
    Noise noise(AW, AH);
    auto draw = [&] {  // with screen_mutex held
        for (std::uint64_t y = 0; y < AH; ++y)
            std::memcpy(&screen[y * SW * 4], &noise.pixels[y * AW * 4], AW * 4);
        source.publish(screen, SW, SH);
    };
    {
        std::lock_guard lock(screen_mutex);
        draw();
    }

    auto listener = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    const std::string address = "127.0.0.1:" + std::to_string(listener->local_port());
    test::SlowLinkOptions link_options;
    link_options.bits_per_second = 1.5e6;
    test::SlowLink link(link_options, [&] { return connect_tcp(address); });
    auto viewer_side = link.connect();
    ASSERT_TRUE(viewer_side) << describe(viewer_side.error());
    auto host_side = listener->accept();
    ASSERT_TRUE(host_side);

    SessionDeps deps = default_session_deps();
    deps.create_injector = []() -> Result<std::unique_ptr<InputInjector>> {
        return fail(ErrorKind::Other, "no injector");
    };
    auto counters = std::make_shared<SessionCounters>();
    deps.counters = counters;
    auto result = run_detached(std::move(*host_side), source.latest, SESSION_OPTIONS, deps);
    TestViewer viewer(std::move(*viewer_side));

    // The busy area animates at about 30 steps a second for the whole test.
    std::atomic<bool> stop{false};
    std::thread animation([&] {
        while (!stop) {
            {
                std::lock_guard lock(screen_mutex);
                noise.renew();
                draw();
            }
            std::this_thread::sleep_for(33ms);
        }
    });

    int without_busy = 0;  // Frames in a row with no tile of the busy area
    auto take = [&]() -> bool {
        auto frame = viewer.next_frame();
        if (!frame) return false;
        bool busy = false;
        for (const Tile& t : frame->tiles) busy = busy || (t.x < AW && t.y < AH);
        without_busy = busy ? 0 : without_busy + 1;
        EXPECT_LT(without_busy, 2) << "two Frames in a row without the busy area";
        return true;
    };
    // Until the session sends the busy area in parts.
    const auto until = std::chrono::steady_clock::now() + DEADLINE;
    while (counters->parts.load() < 5 && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(take());
    }
    ASSERT_GE(counters->parts.load(), 5u) << "the session never sent parts";

    // Three marker changes; each counts the Frames until the viewer shows it.
    const std::size_t marker_at = MY * SW + MX;
    for (std::uint8_t round = 1; round <= 3; ++round) {
        const std::uint8_t value = static_cast<std::uint8_t>(0x20 * round);
        {
            std::lock_guard lock(screen_mutex);
            paint(screen, SW, MX, MY, value);
            source.publish(screen, SW, SH);
        }
        const std::uint32_t want = (std::uint32_t{value} << 16) | (value << 8) | value;
        int frames = 0;
        while (viewer.screen()[marker_at] != want) {
            ASSERT_TRUE(take()) << "round " << int(round);
            ++frames;
            ASSERT_LE(frames, 200) << "the marker never came";
        }
        // Frames already written when the change was made (the host's unsent bytes and the
        // link's buffers hold about five of these), then at most one more. A round of the busy
        // area's twelve parts would take twice as many.
        EXPECT_LE(frames, 8) << "round " << int(round);
    }
    // The marker's changes went ahead of the busy area at least once.
    EXPECT_GT(counters->ahead.load(), 0u);
    stop = true;
    animation.join();
    viewer.shutdown();
    EXPECT_EQ(result.wait_for(DEADLINE), std::future_status::ready);
}
#endif

// ---- input ------------------------------------------------------------------------------

const std::vector<InputEvent> SOME_INPUT = {
    {InputEvent::MouseMove{0.25f, 0.75f}},
    {InputEvent::MouseButton{0, true}},
    {InputEvent::Scroll{-2}},
    {InputEvent::Text{"привет"}},
    {InputEvent::Key{SpecialKey::Escape}},
};

struct InputCase {
    const char* name;
    Perms perms;
    bool injector_fails;
    bool injected;
};

class SessionInputTest : public SessionTest, public ::testing::WithParamInterface<InputCase> {};

// The viewer sends input and then closes; since the session ends only once the reader has
// seen the end of the stream, every message before it has been read by then.
TEST_P(SessionInputTest, InputReachesTheInjectorOnlyWithControl) {
    const InputCase& c = GetParam();
    source_.publish(pattern(W, H, 6), W, H);
    start(c.perms, c.injector_fails);
    ASSERT_TRUE(viewer_->next_frame());
    for (const auto& e : SOME_INPUT) viewer_->send(e);
    viewer_->close();
    ASSERT_TRUE(wait_end());
    std::vector<InjectedEvent> want;
    if (c.injected) {
        for (const auto& e : SOME_INPUT) want.push_back({e, W, H});
    }
    EXPECT_EQ(log_->snapshot(), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionInputTest,
                         ::testing::Values(InputCase{"control", SESSION_OPTIONS, false, true},
                                           InputCase{"no_control", Perms{false, true, false, false},
                                                     false, false},
                                           InputCase{"no_injector", SESSION_OPTIONS, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The reader frames the viewer's messages from whatever has arrived: a message cut across
// writes, one larger than a read, several in one write, all reach the injector whole and in
// order.
struct FramingCase {
    const char* name;
    std::vector<InputEvent> events;
    std::vector<std::size_t> cuts;  // offsets into the joined frames where a write ends
};

class SessionFramingTest : public SessionTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(SessionFramingTest, MessagesAreInjectedWholeWhateverTheWrites) {
    const FramingCase& c = GetParam();
    source_.publish(pattern(W, H, 6), W, H);
    start();
    ASSERT_TRUE(viewer_->next_frame());
    std::vector<std::uint8_t> bytes;
    for (const auto& e : c.events) {
        auto frame = make_frame(encode_payload(ClientMsg{e}));
        ASSERT_TRUE(frame);
        bytes.insert(bytes.end(), frame->begin(), frame->end());
    }
    std::size_t at = 0;
    std::vector<std::size_t> ends = c.cuts;
    ends.push_back(bytes.size());
    std::vector<InjectedEvent> want;
    for (std::size_t end : ends) {
        viewer_->send_bytes(std::span(bytes).subspan(at, end - at));
        at = end;
        // Each write has arrived before the next is made (what arrived is injected first).
        const std::size_t whole = [&] {
            std::size_t n = 0, off = 0;
            for (const auto& e : c.events) {
                off += frame_size(encode_payload(ClientMsg{e}).size());
                if (off <= end) ++n;
            }
            return n;
        }();
        ASSERT_TRUE(test::wait_until([&] { return log_->snapshot().size() >= whole; }, DEADLINE));
    }
    for (const auto& e : c.events) want.push_back({e, W, H});
    EXPECT_EQ(log_->snapshot(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionFramingTest,
    ::testing::Values(
        FramingCase{"header_and_payload_cut", {SOME_INPUT[3], SOME_INPUT[0]}, {2, 7, 20}},
        FramingCase{"larger_than_a_read",
                    {{InputEvent::Text{std::string(100'000, 'x')}}, SOME_INPUT[4]},
                    {50'000}},
        FramingCase{"several_in_one_write", SOME_INPUT, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, AMalformedMessageStopsInputButFramesGoOn) {
    auto screen = pattern(W, H, 7);
    source_.publish(screen, W, H);
    start();
    ASSERT_TRUE(viewer_->next_frame());

    viewer_->send(SOME_INPUT[0]);
    viewer_->send_payload({0, 0, 0, 0, 9, 0, 0, 0});  // Input with event variant 9
    viewer_->send(SOME_INPUT[1]);

    paint(screen, W, 130, 70, 0x55);
    source_.publish(screen, W, H);
    auto frame = viewer_->next_frame();
    ASSERT_TRUE(frame) << "frames stopped with the input";
    EXPECT_EQ(origins(*frame), (std::set<std::pair<std::uint32_t, std::uint32_t>>{{128, 64}}));

    // The session still ends when the viewer leaves, after the reader has passed every byte.
    viewer_->close();
    ASSERT_TRUE(wait_end());
    EXPECT_EQ(log_->snapshot(), (std::vector<InjectedEvent>{{SOME_INPUT[0], W, H}}));
}

}  // namespace
}  // namespace rd
