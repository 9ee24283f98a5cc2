// viewer_bench [VIEWER_PROGRAM [BASELINE_VIEWER_PROGRAM]]
//
// Runs the real viewer against a synthetic host on loopback, its window on a private Xvfb,
// and reports:
//   - the viewer's CPU seconds per wall second while the host screen is static, and while a
//     256 x 256 region changes 30 times a second;
//   - the time from a Frame being written to the viewer's connection until its pixels are on
//     the viewer's screen (read back with XGetImage), median and p99 of 200 frames.
// With a second program (another build of the viewer), the same figures for it, measured in
// the same run, and each figure as a ratio against it.
//
// Then, in this process, the cost of one presentation of a 1920 x 1080 image shrunk into the
// default 960 x 540 window (and into 1000 x 562, a size that is no whole fraction): the
// window's area-averaging resampler against SDL's nearest-neighbour scaled blit, between the
// same surfaces, median of 60 each, interleaved.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/tile.h"
#include "platform/net.h"
#include "protocol/wire.h"
#include "support/support.h"
#include "window/shrink.h"

#include <SDL.h>

// Xlib defines Status as a macro: included after the project headers that use rd::Status.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t W = 1920, H = 1080;  // shown in a 960 x 540 window, scale 1/2

// CPU time of every thread of the process, from the scheduler's nanosecond counters (the
// clock ticks of /proc/PID/stat are too coarse for an idle viewer).
double cpu_seconds(int pid) {
    double total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(tasks)) {
        std::ifstream f(t.path() / "schedstat");
        double ns = 0;
        if (f >> ns) total += ns / 1e9;
    }
    return total;
}

// A width x height RGBA region of one colour, cut into tiles placed at (x, y).
std::vector<rd::Tile> region(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                             std::uint32_t xrgb) {
    std::vector<std::uint8_t> rgba;
    rgba.reserve(w * h * 4);
    for (std::uint32_t i = 0; i < w * h; ++i) {
        rgba.insert(rgba.end(),
                    {static_cast<std::uint8_t>(xrgb >> 16), static_cast<std::uint8_t>(xrgb >> 8),
                     static_cast<std::uint8_t>(xrgb), 255});
    }
    auto tiles = rd::encode_frame(std::nullopt, rgba, w, h).value();
    for (auto& t : tiles) {
        t.x += x;
        t.y += y;
    }
    return tiles;
}

bool send_frame_msg(rd::Stream& s, std::vector<rd::Tile> tiles) {
    return rd::send_msg(s, rd::ServerMsg{rd::ServerMsg::Frame{std::move(tiles)}}).has_value();
}

double measure_cpu(int pid, std::chrono::seconds span, const std::function<void()>& each_33ms) {
    const double c0 = cpu_seconds(pid);
    const auto t0 = Clock::now();
    auto next = t0;
    while (Clock::now() - t0 < span) {
        if (each_33ms) each_33ms();
        next += 33ms;
        std::this_thread::sleep_until(next);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return (cpu_seconds(pid) - c0) / wall;
}

struct Figures {
    double idle = 0;
    double animated = 0;
    double median_ms = 0;
    double p99_ms = 0;
    std::size_t frames = 0;
};

std::optional<Figures> measure_viewer(const std::string& program) {
    rd::test::Xvfb x(1280, 1024);
    (void)rd::init_sockets();
    auto listener = rd::Listener::bind("127.0.0.1", 0).value();
    rd::test::Process viewer(
        {.argv = {program, "127.0.0.1:" + std::to_string(listener.local_port())},
         .env_set = {{"DISPLAY", x.display()}}});
    // The viewer connects at once; one that cannot start must not leave us waiting for ever.
    std::optional<rd::Stream> accepted;
    std::atomic<bool> done{false};
    std::thread acceptor([&] {
        if (auto s = listener.accept()) accepted = std::move(*s);
        done = true;
    });
    rd::test::wait_until([&] { return done.load() || !viewer.running(); }, 20s);
    // Not accepted yet: wake the accept with a connection of our own.
    if (!done) (void)rd::connect_tcp("127.0.0.1:" + std::to_string(listener.local_port()));
    acceptor.join();
    if (!accepted || !viewer.running()) {
        std::fprintf(stderr, "viewer_bench: the viewer did not connect: %s\n",
                     viewer.stderr_text().c_str());
        return std::nullopt;
    }
    rd::Stream host = std::move(*accepted);
    (void)rd::send_msg(host, rd::ServerMsg{rd::ServerMsg::Hello{W, H, {true, true, false, false}}});
    (void)send_frame_msg(host, region(0, 0, W, H, 0x203040));

    // The window's top left on the screen.
    std::string id;
    rd::test::wait_until(
        [&] {
            id = rd::test::run_capture("DISPLAY=" + x.display() +
                                       " xdotool search --name 'viewer\\. ESC' 2>/dev/null");
            return !id.empty();
        },
        20s, 50ms);
    const std::string geo = rd::test::run_capture(
        "DISPLAY=" + x.display() + " xdotool getwindowgeometry " + id.substr(0, id.find('\n')));
    int wx = 0, wy = 0;
    std::sscanf(geo.c_str() + geo.find("Position: ") + 10, "%d,%d", &wx, &wy);
    Display* dpy = XOpenDisplay(x.display().c_str());
    if (dpy == nullptr) return std::nullopt;
    auto screen_pixel = [&](int cx, int cy) {
        XImage* img =
            XGetImage(dpy, DefaultRootWindow(dpy), wx + cx, wy + cy, 1, 1, AllPlanes, ZPixmap);
        const unsigned long v = img != nullptr ? XGetPixel(img, 0, 0) : 0;
        if (img != nullptr) XDestroyImage(img);
        return static_cast<std::uint32_t>(v & 0xFFFFFF);
    };
    rd::test::wait_until([&] { return screen_pixel(100, 100) == 0x203040; }, 20s);

    const double idle = measure_cpu(viewer.pid(), 5s, nullptr);
    std::uint32_t n = 0;
    const double animated = measure_cpu(viewer.pid(), 5s, [&] {
        ++n;
        (void)send_frame_msg(host,
                             region(512, 256, 256, 256, 0x400000 + (n * 0x010305 & 0xFFFFFF)));
    });

    std::vector<double> latency_ms;
    for (std::uint32_t i = 1; i <= 200; ++i) {
        const std::uint32_t colour = 0x80 << 16 | (i & 0xFF) << 8 | 0x11;
        (void)send_frame_msg(host, region(0, 0, 64, 64, colour));
        const auto t0 = Clock::now();
        if (!rd::test::wait_until([&] { return screen_pixel(16, 16) == colour; }, 2000ms, 0ms)) {
            std::fprintf(stderr, "frame %u never appeared\n", i);
            continue;
        }
        latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + i % 11));  // vary the phase
    }
    std::sort(latency_ms.begin(), latency_ms.end());
    auto pct = [&](double p) {
        return latency_ms.empty()
                   ? 0.0
                   : latency_ms[static_cast<std::size_t>(p * (latency_ms.size() - 1))];
    };

    Figures f{idle, animated, pct(0.5), pct(0.99), latency_ms.size()};
    XCloseDisplay(dpy);
    viewer.kill();
    return f;
}

// The median time of `f` over `n` runs, in milliseconds.
template <class F>
double median_ms(int n, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// One presentation's scaling, both ways, between the same surfaces.
void measure_present_cost() {
    std::vector<std::uint32_t> image(static_cast<std::size_t>(W) * H);
    std::uint32_t seed = 1;
    for (auto& p : image) p = (seed = seed * 1664525u + 1013904223u) >> 8;  // detail everywhere
    SDL_Surface* src =
        SDL_CreateRGBSurfaceWithFormatFrom(image.data(), W, H, 32, W * 4, SDL_PIXELFORMAT_RGB888);
    for (const auto& [dw, dh] : {std::pair{960, 540}, std::pair{1000, 562}}) {
        SDL_Surface* dst = SDL_CreateRGBSurfaceWithFormat(0, dw, dh, 32, SDL_PIXELFORMAT_RGB888);
        rd::AreaScaler scaler;
        std::vector<double> nearest, area;
        for (int round = 0; round < 6; ++round) {
            nearest.push_back(median_ms(10, [&] {
                SDL_Rect to{0, 0, dw, dh};
                SDL_BlitScaled(src, nullptr, dst, &to);
            }));
            area.push_back(median_ms(10, [&] {
                scaler.scale(image.data(), W, H, W, static_cast<std::uint32_t*>(dst->pixels), dw,
                             dh, static_cast<std::size_t>(dst->pitch) / 4);
            }));
        }
        std::sort(nearest.begin(), nearest.end());
        std::sort(area.begin(), area.end());
        const double n = nearest[nearest.size() / 2], a = area[area.size() / 2];
        std::printf(
            "present 1920x1080 into %dx%d:   nearest (SDL_BlitScaled) %.2f ms, area-averaged %.2f "
            "ms (%.2fx)\n",
            dw, dh, n, a, a / n);
        SDL_FreeSurface(dst);
    }
    SDL_FreeSurface(src);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 1 ? argv[1] : rd::test::native_bin_dir() + "/viewer";
    const std::string baseline = argc > 2 ? argv[2] : "";
    auto ours = measure_viewer(program);
    if (!ours) return 1;
    std::optional<Figures> base;
    if (!baseline.empty() && !(base = measure_viewer(baseline))) return 1;
    auto show = [](const char* who, const Figures& f) {
        std::printf("%s\n", who);
        std::printf("  viewer CPU, static screen:      %.4f s per s\n", f.idle);
        std::printf("  viewer CPU, 256x256 at 30 fps:  %.4f s per s\n", f.animated);
        std::printf("  Frame written -> on screen:     median %.2f ms, p99 %.2f ms (%zu frames)\n",
                    f.median_ms, f.p99_ms, f.frames);
    };
    show(program.c_str(), *ours);
    if (base) {
        show(baseline.c_str(), *base);
        std::printf(
            "ratios against the baseline: CPU static %.2f, CPU animated %.2f, median %.2f, p99 "
            "%.2f\n",
            ours->idle / base->idle, ours->animated / base->animated,
            ours->median_ms / base->median_ms, ours->p99_ms / base->p99_ms);
    }
    measure_present_cost();
    return 0;
}
