// The X11 backend against a private Xvfb, checked against what a second client reads
// from the same server.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib's macro; our Status is rd::Status

#include <cstdlib>
#include <optional>
#include <thread>

#include "capture/capture.h"
#include "support/support.h"

namespace rd {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

constexpr int SCREEN_W = 800, SCREEN_H = 600;

class X11Capture : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
        client_ = XOpenDisplay(xvfb_.display().c_str());
        ASSERT_NE(client_, nullptr);
        root_ = DefaultRootWindow(client_);
        warp(SCREEN_W - 20, SCREEN_H - 20);  // keep the pointer out of most checks
    }
    void TearDown() override {
        capture_.reset();  // before the server goes
        if (client_) XCloseDisplay(client_);
    }

    // The capture, watched as a session would watch it unless `watched` is false.
    void start(bool watched = true) {
        auto started = start_capture();
        ASSERT_TRUE(started) << describe(started.error());
        capture_ = std::move(started->handle);
        latest_ = started->latest;
        if (watched) watch_.emplace(latest_);
    }

    void warp(int x, int y) {
        XWarpPointer(client_, None, root_, 0, 0, 0, 0, x, y);
        XSync(client_, False);
    }

    std::uint64_t sequence() {
        std::lock_guard lock(latest_->mutex);
        return latest_->sequence;
    }

    // The R, G, B, A of pixel (x, y) of the latest frame.
    std::uint32_t frame_pixel(int x, int y) {
        std::lock_guard lock(latest_->mutex);
        const std::uint8_t* p = &(*latest_->pixels)[(y * latest_->width + x) * 4];
        return std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
    }

    // Compares the latest frame with the server's own image of the root window, pixel by
    // pixel, leaving out a box around (skip_x, skip_y). Returns the number of mismatches.
    int mismatches(int skip_x, int skip_y, int skip_radius) {
        XImage* image = XGetImage(client_, root_, 0, 0, SCREEN_W, SCREEN_H, AllPlanes, ZPixmap);
        std::lock_guard lock(latest_->mutex);
        int bad = 0;
        for (int y = 0; y < SCREEN_H; ++y)
            for (int x = 0; x < SCREEN_W; ++x) {
                if (std::abs(x - skip_x) <= skip_radius && std::abs(y - skip_y) <= skip_radius)
                    continue;
                const unsigned long v = XGetPixel(image, x, y);
                const std::uint8_t* p = &(*latest_->pixels)[(y * SCREEN_W + x) * 4];
                if (p[0] != ((v >> 16) & 0xFF) || p[1] != ((v >> 8) & 0xFF) || p[2] != (v & 0xFF) ||
                    p[3] != 255)
                    ++bad;
            }
        XDestroyImage(image);
        return bad;
    }

    test::Xvfb xvfb_{SCREEN_W, SCREEN_H, 24};
    Display* client_ = nullptr;
    Window root_ = 0;
    std::unique_ptr<CaptureHandle> capture_;
    std::shared_ptr<LatestFrame> latest_;
    std::optional<FrameWatch> watch_;
};

TEST_F(X11Capture, FirstFrameIsTheScreenAndStaticScreenPublishesNoMore) {
    start();
    ASSERT_GE(sequence(), 1u);  // published before start_capture returned
    {
        std::lock_guard lock(latest_->mutex);
        EXPECT_EQ(latest_->width, std::uint64_t{SCREEN_W});
        EXPECT_EQ(latest_->height, std::uint64_t{SCREEN_H});
        ASSERT_EQ(latest_->pixels->size(), std::size_t{SCREEN_W} * SCREEN_H * 4);
    }
    EXPECT_EQ(mismatches(SCREEN_W - 20, SCREEN_H - 20, 40), 0);

    // Absence of frames can only be checked over a bounded time.
    const auto before = sequence();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sequence(), before);
}

TEST_F(X11Capture, DrawingOnTheScreenPublishesTheNewPixels) {
    start();
    const auto before = sequence();
    Window w = XCreateSimpleWindow(client_, root_, 100, 80, 200, 150, 0, 0, 0x3366CC);
    XMapWindow(client_, w);
    XSync(client_, False);
    ASSERT_TRUE(wait_until([&] { return frame_pixel(150, 120) == 0x3366CCFF; }, 5s));
    EXPECT_GT(sequence(), before);

    GC gc = XCreateGC(client_, w, 0, nullptr);
    XSetForeground(client_, gc, 0xF0A010);
    XFillRectangle(client_, w, gc, 10, 10, 30, 20);  // window (10, 10) = screen (110, 90)
    XFreeGC(client_, gc);
    XSync(client_, False);
    ASSERT_TRUE(wait_until([&] { return frame_pixel(115, 95) == 0xF0A010FF; }, 5s));
    EXPECT_EQ(frame_pixel(145, 95), 0x3366CCFFu);
    EXPECT_EQ(mismatches(SCREEN_W - 20, SCREEN_H - 20, 40), 0);
}

// With nobody watching, a screen that keeps changing is not grabbed; the first watcher gets
// the screen as it is when it comes, without waiting for the next change.
TEST_F(X11Capture, NothingIsGrabbedWhileNobodyWatches) {
    start(false);
    const auto before = sequence();
    Window w = XCreateSimpleWindow(client_, root_, 100, 80, 200, 150, 0, 0, 0x000000);
    XMapWindow(client_, w);
    // The window changes colour for a bounded time, as an animation would.
    const auto end = std::chrono::steady_clock::now() + 1s;
    unsigned long colour = 0;
    for (unsigned step = 1; std::chrono::steady_clock::now() < end; ++step) {
        colour = 0x101010 * (step % 15 + 1);
        XSetWindowBackground(client_, w, colour);
        XClearWindow(client_, w);
        XSync(client_, False);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(sequence(), before) << "frames were grabbed with nobody watching";

    watch_.emplace(latest_, 10s);
    EXPECT_GT(sequence(), before);
    EXPECT_EQ(frame_pixel(150, 120), (colour << 8 | 0xFF)) << "the first watcher's frame is stale";
}

TEST_F(X11Capture, PointerIsDrawnWhereItIsAndFollowsIt) {
    start();
    const auto before = sequence();
    warp(300, 200);
    // The server's own image has no pointer in it, so the frame differs from it only
    // around the pointer's position.
    ASSERT_TRUE(wait_until(
        [&] {
            return sequence() > before && mismatches(300, 200, 32) == 0 &&
                   mismatches(-100, -100, 0) > 0;
        },
        5s));
}

TEST_F(X11Capture, CapturesTheMonitorThatHoldsTheOrigin) {
    // Two monitors side by side; the capture takes only the one at (0, 0). The left one
    // takes the server's output, which replaces the monitor the server made for it.
    XRRScreenResources* res = XRRGetScreenResources(client_, root_);
    ASSERT_TRUE(res && res->noutput > 0);
    RROutput output = res->outputs[0];
    XRRFreeScreenResources(res);
    for (auto [name, x, w] : {std::tuple{"RIGHT", 500, 300}, std::tuple{"LEFT", 0, 500}}) {
        const bool left = x == 0;
        XRRMonitorInfo* m = XRRAllocateMonitor(client_, left ? 1 : 0);
        m->name = XInternAtom(client_, name, False);
        m->x = x;
        m->y = 0;
        m->width = w;
        m->height = SCREEN_H;
        m->mwidth = w / 4;
        m->mheight = SCREEN_H / 4;
        if (left) m->outputs[0] = output;
        XRRSetMonitor(client_, root_, m);
        XRRFreeMonitors(m);
    }
    XSync(client_, False);
    start();
    std::lock_guard lock(latest_->mutex);
    EXPECT_EQ(latest_->width, 500u);
    EXPECT_EQ(latest_->height, std::uint64_t{SCREEN_H});
}

// The screen resized under a running capture (as xrandr --fb does): the capture makes a new
// grab target through its recovery and publishes frames at the new size, then at the old
// size again when the screen grows back.
TEST_F(X11Capture, FollowsAScreenSizeChange) {
    start();
    // The screen can only shrink below its output's mode with the output's CRTC switched
    // off (as xrandr --fb does); the capture then takes the whole screen.
    XRRScreenResources* res = XRRGetScreenResources(client_, root_);
    ASSERT_TRUE(res && res->ncrtc > 0);
    XRRSetCrtcConfig(client_, res, res->crtcs[0], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    XRRFreeScreenResources(res);
    const auto resize = [&](int w, int h) {
        XRRSetScreenSize(client_, root_, w, h, w / 4, h / 4);
        XSync(client_, False);
    };
    const auto size_is = [&](std::uint64_t w, std::uint64_t h) {
        std::lock_guard lock(latest_->mutex);
        return latest_->width == w && latest_->height == h && latest_->pixels->size() == w * h * 4;
    };
    resize(640, 480);
    XWindowAttributes attrs{};
    XGetWindowAttributes(client_, root_, &attrs);
    ASSERT_EQ(attrs.width, 640) << "this X server cannot change the screen size";
    EXPECT_TRUE(wait_until([&] { return size_is(640, 480); }, 5s));

    resize(SCREEN_W, SCREEN_H);
    EXPECT_TRUE(wait_until([&] { return size_is(SCREEN_W, SCREEN_H); }, 5s));
    // Frames keep coming at the new size: drawing still shows.
    Window w = XCreateSimpleWindow(client_, root_, 700, 500, 50, 50, 0, 0, 0x11AA33);
    XMapWindow(client_, w);
    XSync(client_, False);
    EXPECT_TRUE(wait_until([&] { return frame_pixel(720, 520) == 0x11AA33FF; }, 5s));
}

// When the X server ends, each connection of the host (the capture's, the injector's) reaches
// the lost-connection handler at about the same time: one line, once, and status 1.
TEST(X11LostConnection, ReportsFromSeveralThreadsAtOncePrintOneLine) {
    test::Xvfb x(64, 48, 24);
    test::Process reporter({.argv = {X_LOST_REPORTER}, .env_set = {{"DISPLAY", x.display()}}});
    const auto status = reporter.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << reporter.stderr_text();
    EXPECT_EQ(reporter.stderr_text(),
              "Error: \"the connection to the X display " + x.display() +
                  " was lost (the X server ended or closed it); the screen can no longer be "
                  "captured\"\n");
    EXPECT_EQ(reporter.stdout_text(), "");
}

TEST(X11CaptureStart, FailsWithAClearError) {
    struct Case {
        const char* display;
        CaptureBackend backend;
        ErrorKind kind;
        const char* text;
    } cases[] = {
        {":9999", CaptureBackend::Default, ErrorKind::Other, "cannot open the X display \":9999\""},
        {":9999", CaptureBackend::Gdi, ErrorKind::InvalidInput,
         "the gdi capture backend exists only on Windows"},
    };
    for (const Case& c : cases) {
        setenv("DISPLAY", c.display, 1);
        auto started = start_capture(c.backend);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().kind, c.kind);
        EXPECT_EQ(started.error().message, c.text);
    }
}

}  // namespace
}  // namespace rd
