// Measures the real host on a private 1920 x 1080 Xvfb:
//   1. a static screen, one viewer: host CPU seconds per wall second, bytes per second on the
//      wire;
//   2. a 400 x 300 region (--area WxH: another size, 1920x1080 for full motion) redrawn 30
//      times a second with new content, one viewer: the same
//      figures, the host's resident memory and the viewer's Frames per second;
//   3. the same with N more viewers reading (--viewers, default 50): host CPU and memory
//      against phase 2, and the Frames per second of the first viewer beside them; then the
//      memory once they have gone; in phases 2 and 3 also the host's context switches per
//      Frame it sent (its threads' sleeps and wake-ups);
//   4. latency from a change drawn on a still screen (after XSync) to the Frame that carries
//      it, median and 99th percentile.
// The host runs in a network namespace of its own, so port 6543 is private to the run.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_probe.h"
#include "platform/console.h"
#include "platform/net.h"
#include "protocol/wire.h"
#include "support/support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using rd::bench::Clock;
using rd::bench::cpu_seconds;
using rd::bench::rss_kib;
using rd::bench::Viewer;
constexpr int W = 1920, H = 1080;

struct Figures {
    double cpu_per_wall, bytes_per_s, frames_per_s;
    // The host's context switches per Frame it sent, to `v` and to every one of `others`.
    double switches_per_frame;
};

template <class Step>
Figures measure(int pid, Viewer& v, std::chrono::seconds length, Step step,
                const std::vector<std::unique_ptr<Viewer>>& others = {}) {
    auto all_frames = [&] {
        std::uint64_t n = v.frames();
        for (const auto& o : others) n += o->frames();
        return n;
    };
    const double cpu0 = cpu_seconds(pid);
    const auto switches0 = rd::bench::context_switches(pid);
    const auto bytes0 = v.bytes(), frames0 = v.frames(), all0 = all_frames();
    const auto t0 = Clock::now();
    for (std::uint64_t i = 0; Clock::now() - t0 < length; ++i) step(i, t0);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto sent = all_frames() - all0;
    return {(cpu_seconds(pid) - cpu0) / wall, static_cast<double>(v.bytes() - bytes0) / wall,
            static_cast<double>(v.frames() - frames0) / wall,
            sent ? double(rd::bench::context_switches(pid) - switches0) / double(sent) : 0.0};
}

std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = rd::command_line_args(argc, argv);
    const int seconds = std::stoi(rd::arg_value(args, "--seconds").value_or("10"));
    const int samples = std::stoi(rd::arg_value(args, "--samples").value_or("300"));
    const int extra_viewers = std::stoi(rd::arg_value(args, "--viewers").value_or("50"));
    rd::init_sockets();

    rd::test::Xvfb xvfb(W, H);
    Display* d = XOpenDisplay(xvfb.display().c_str());
    if (d == nullptr) return rd::report_fatal({rd::ErrorKind::Other, "no X display", 0});
    const Window root = DefaultRootWindow(d);
    XWarpPointer(d, None, root, 0, 0, 0, 0, W - 1, H - 1);
    XSync(d, False);

    rd::test::Process::Options o;
    // Every viewer connects from 127.0.0.1.
    o.argv = {rd::test::native_bin_dir() + "/host", "--max-viewers",
              std::to_string(extra_viewers + 1), "--max-per-source",
              std::to_string(extra_viewers + 1)};
    o.env_set = {{"DISPLAY", xvfb.display()}};
    o.new_netns = true;
    rd::test::Process host(std::move(o));
    if (!rd::test::wait_until([&] { return !host.stdout_text().empty() || !host.running(); }, 20s))
        return rd::report_fatal({rd::ErrorKind::Other, "the host printed no banner", 0});

    std::optional<rd::Stream> stream;
    rd::test::wait_until(
        [&] {
            auto s = rd::bench::connect_in_netns_of(host.pid(), "127.0.0.1:6543");
            if (s) stream = std::move(*s);
            return s.has_value();
        },
        10s);
    if (!stream) return rd::report_fatal({rd::ErrorKind::Other, "cannot connect to the host", 0});
    Viewer viewer(std::move(*stream));
    if (!viewer.start()) return rd::report_fatal({rd::ErrorKind::Other, "no Hello", 0});
    if (!rd::test::wait_until([&] { return viewer.frames() > 0; }, 20s))  // the full first Frame
        return rd::report_fatal({rd::ErrorKind::Other, "no first Frame from the host", 0});

    // 1. Static screen.
    const Figures still =
        measure(host.pid(), viewer, std::chrono::seconds(seconds),
                [](std::uint64_t, Clock::time_point) { std::this_thread::sleep_for(100ms); });

    // 2. A region (400 x 300 at (200, 200) by default; --area WxH, at (0, 0) when it fills the
    // screen) redrawn at 30 frames a second, each frame new content (a moving gradient with
    // noise, as video or an animation would give).
    int aw = 400, ah = 300;
    if (auto area = rd::arg_value(args, "--area")) {
        if (std::sscanf(area->c_str(), "%dx%d", &aw, &ah) != 2 || aw <= 0 || ah <= 0 || aw > 1920 ||
            ah > 1080)
            return rd::report_fatal(
                {rd::ErrorKind::InvalidInput, "--area takes WxH within 1920x1080", 0});
    }
    const int ax = aw + 200 > 1920 || ah + 200 > 1080 ? 0 : 200;
    const int ay = ax;
    XImage* img = XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0, nullptr, aw, ah, 32, 0);
    img->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(img->bytes_per_line) * ah));
    GC gc = XCreateGC(d, root, 0, nullptr);
    std::mt19937 rng(1);
    std::uint64_t drawn = 0;
    Clock::time_point next_draw = Clock::now();
    auto animate = [&](std::uint64_t, Clock::time_point) {
        const std::uint64_t i = drawn++;
        for (int y = 0; y < ah; ++y) {
            // 32 bits a pixel, 0x00RRGGBB, as Xvfb's 24-bit visual keeps them.
            auto* row =
                reinterpret_cast<std::uint32_t*>(img->data + std::size_t(y) * img->bytes_per_line);
            for (int x = 0; x < aw; ++x) {
                const unsigned r = (x + i * 4) & 255, g = (y + i * 2) & 255;
                const unsigned b = (rng() & 15) + ((x ^ y) & 0xF0);
                row[x] = (r << 16) | (g << 8) | b;
            }
        }
        XPutImage(d, root, gc, img, 0, 0, ax, ay, aw, ah);
        XSync(d, False);
        // 30 a second on a fixed schedule; a late draw moves the schedule rather than bunching.
        next_draw = std::max(next_draw + std::chrono::microseconds(33333), Clock::now());
        std::this_thread::sleep_until(next_draw);
    };
    const Figures animated = measure(host.pid(), viewer, std::chrono::seconds(seconds), animate);
    const long rss_one = rss_kib(host.pid());

    // 3. The same with more viewers, each reading everything (without decoding, to keep this
    // process's own CPU small).
    std::vector<std::unique_ptr<Viewer>> others;
    for (int i = 0; i < extra_viewers; ++i) {
        auto s = rd::bench::connect_in_netns_of(host.pid(), "127.0.0.1:6543");
        if (!s) return rd::report_fatal(s.error());
        others.push_back(std::make_unique<Viewer>(std::move(*s), false));
        if (!others.back()->start()) return rd::report_fatal({rd::ErrorKind::Other, "no Hello", 0});
    }
    measure(host.pid(), viewer, 1s, animate);  // every newcomer past its first Frame
    const Figures crowded =
        measure(host.pid(), viewer, std::chrono::seconds(seconds), animate, others);
    const long rss_many = rss_kib(host.pid());
    for (auto& o : others) o->stop();
    others.clear();
    measure(host.pid(), viewer, 2s, animate);  // the sessions notice and end
    const long rss_after = rss_kib(host.pid());
    XDestroyImage(img);
    // Back to a still screen before measuring latency.
    XSetForeground(d, gc, 0x000000);
    XFillRectangle(d, root, gc, ax, ay, aw, ah);
    XSync(d, False);
    std::this_thread::sleep_for(200ms);

    // 3. Latency: a 64 x 64 square in a new colour; the time until the viewer shows it.
    std::vector<double> ms;
    // Each change comes after the screen has been still for longer than FRAME_INTERVAL, so it
    // measures a change on an idle screen rather than the pause owed to the previous Frame.
    std::uniform_int_distribution<int> jitter(40, 90);
    for (int i = 0; i < samples; ++i) {
        const std::uint32_t colour = 0x100000u + static_cast<std::uint32_t>(i) * 37;
        viewer.watch(1000 + 32, 500 + 32, colour);
        XSetForeground(d, gc, colour);
        XFillRectangle(d, root, gc, 1000, 500, 64, 64);
        XSync(d, False);
        const auto drawn = Clock::now();
        auto seen = viewer.wait_seen(2s);
        if (!seen) return rd::report_fatal({rd::ErrorKind::Other, "a change never arrived", 0});
        ms.push_back(std::chrono::duration<double, std::milli>(*seen - drawn).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(jitter(rng)));
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];

    viewer.stop();
    XFreeGC(d, gc);
    XCloseDisplay(d);

    rd::print_line("host_bench: 1920x1080 Xvfb, one viewer, " + std::to_string(seconds) +
                   " s per phase");
    rd::print_line("static screen:    host CPU " + fixed(still.cpu_per_wall, 4) + " s/s, wire " +
                   fixed(still.bytes_per_s, 0) + " B/s, " + fixed(still.frames_per_s, 2) +
                   " Frames/s");
    rd::print_line(std::to_string(aw) + "x" + std::to_string(ah) + " animated: host CPU " +
                   fixed(animated.cpu_per_wall, 4) + " s/s, wire " +
                   fixed(animated.bytes_per_s / 1e6, 2) + " MB/s, " +
                   fixed(animated.frames_per_s, 2) + " Frames/s, host RSS " +
                   std::to_string(rss_one / 1024) + " MiB");
    const std::string n = std::to_string(extra_viewers);
    rd::print_line("with " + n + " more viewers: host CPU " + fixed(crowded.cpu_per_wall, 4) +
                   " s/s (" + fixed(crowded.cpu_per_wall / animated.cpu_per_wall, 2) +
                   " x one viewer), host RSS " + std::to_string(rss_many / 1024) + " MiB (" +
                   fixed(double(rss_many) / double(rss_one), 2) + " x), first viewer " +
                   fixed(crowded.frames_per_s, 2) + " Frames/s (" +
                   fixed(crowded.frames_per_s / animated.frames_per_s, 2) + " x alone)");
    rd::print_line(
        "context switches of the host per Frame sent: " + fixed(animated.switches_per_frame, 2) +
        " with one viewer, " + fixed(crowded.switches_per_frame, 2) + " with " + n + " more");
    rd::print_line("after the " + n + " left: host RSS " + std::to_string(rss_after / 1024) +
                   " MiB");
    rd::print_line("change to Frame:  median " + fixed(median, 1) + " ms, p99 " + fixed(p99, 1) +
                   " ms over " + std::to_string(ms.size()) + " changes");
    return 0;
}
