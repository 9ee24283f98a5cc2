// Measures the real host with one viewer on a private 1920 x 1080 Xvfb:
//   1. a static screen: host CPU seconds per wall second, bytes per second on the wire;
//   2. a 400 x 300 region redrawn 30 times a second with new content: the same figures;
//   3. latency from a change drawn on the screen (after XSync) to the Frame that carries it,
//      median and 99th percentile.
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

#include "codec/tile.h"
#include "platform/console.h"
#include "platform/net.h"
#include "protocol/wire.h"
#include "support/support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int W = 1920, H = 1080;

double cpu_seconds(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

rd::Result<rd::Stream> connect_in_netns_of(int pid, const std::string& address) {
    rd::Result<rd::Stream> result = rd::fail(rd::ErrorKind::Other, "no namespace");
    std::thread([&] {
        int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        if (::setns(fd, CLONE_NEWNET) == 0) result = rd::connect_tcp(address);
        ::close(fd);
    }).join();
    return result;
}

// The viewer: reads Frames, keeps the screen, counts bytes, and tells when a watched pixel
// takes a watched value.
class Viewer {
public:
    explicit Viewer(rd::Stream s) : stream_(std::move(s)) {}
    bool start() {
        auto hello = rd::recv_server_msg(stream_, 64);
        if (!hello || !std::holds_alternative<rd::ServerMsg::Hello>(hello->value)) return false;
        auto h = std::get<rd::ServerMsg::Hello>(hello->value);
        w_ = h.w;
        screen_.assign(std::uint64_t{h.w} * h.h, 0);
        cap_ = rd::max_server_msg_payload(h.w, h.h);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        stream_.shutdown_both();
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t bytes() const { return bytes_.load(); }
    std::uint64_t frames() const { return frames_.load(); }
    // Arms a watch: the time at which pixel (x, y) first shows `rgb`.
    void watch(int x, int y, std::uint32_t rgb) {
        std::lock_guard lock(mutex_);
        watch_index_ = static_cast<std::size_t>(y) * w_ + x;
        watch_value_ = rgb;
        seen_.reset();
    }
    std::optional<Clock::time_point> wait_seen(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return seen_.has_value(); });
        return seen_;
    }

private:
    void run() {
        for (;;) {
            auto payload = rd::recv_frame(stream_, cap_);
            if (!payload) return;
            const auto now = Clock::now();
            bytes_ += payload->size() + 4;
            auto msg = rd::decode_server_msg(*payload);
            if (!msg) return;
            auto* frame = std::get_if<rd::ServerMsg::Frame>(&msg->value);
            if (frame == nullptr) continue;
            ++frames_;
            std::lock_guard lock(mutex_);
            for (const auto& t : frame->tiles) rd::apply_tile(screen_, w_, t);
            if (!seen_ && watch_index_ < screen_.size() && screen_[watch_index_] == watch_value_) {
                seen_ = now;
                cv_.notify_all();
            }
        }
    }
    rd::Stream stream_;
    std::thread thread_;
    std::uint64_t w_ = 0, cap_ = 0;
    std::vector<std::uint32_t> screen_;
    std::atomic<std::uint64_t> bytes_{0}, frames_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t watch_index_ = SIZE_MAX;
    std::uint32_t watch_value_ = 0;
    std::optional<Clock::time_point> seen_;
};

struct Figures {
    double cpu_per_wall, bytes_per_s, frames_per_s;
};

template <class Step>
Figures measure(int pid, Viewer& v, std::chrono::seconds length, Step step) {
    const double cpu0 = cpu_seconds(pid);
    const auto bytes0 = v.bytes(), frames0 = v.frames();
    const auto t0 = Clock::now();
    for (std::uint64_t i = 0; Clock::now() - t0 < length; ++i) step(i, t0);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return {(cpu_seconds(pid) - cpu0) / wall, static_cast<double>(v.bytes() - bytes0) / wall,
            static_cast<double>(v.frames() - frames0) / wall};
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
    rd::init_sockets();

    rd::test::Xvfb xvfb(W, H);
    Display* d = XOpenDisplay(xvfb.display().c_str());
    if (d == nullptr) return rd::report_fatal({rd::ErrorKind::Other, "no X display", 0});
    const Window root = DefaultRootWindow(d);
    XWarpPointer(d, None, root, 0, 0, 0, 0, W - 1, H - 1);
    XSync(d, False);

    rd::test::Process::Options o;
    o.argv = {rd::test::native_bin_dir() + "/host"};
    o.env_set = {{"DISPLAY", xvfb.display()}};
    o.new_netns = true;
    rd::test::Process host(std::move(o));
    if (!rd::test::wait_until([&] { return !host.stdout_text().empty() || !host.running(); }, 20s))
        return rd::report_fatal({rd::ErrorKind::Other, "the host printed no banner", 0});

    std::optional<rd::Stream> stream;
    rd::test::wait_until(
        [&] {
            auto s = connect_in_netns_of(host.pid(), "127.0.0.1:6543");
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
    const Figures still = measure(host.pid(), viewer, std::chrono::seconds(seconds),
                                  [](std::uint64_t, Clock::time_point) {
                                      std::this_thread::sleep_for(100ms);
                                  });

    // 2. A 400 x 300 region redrawn at 30 frames a second, each frame new content (a moving
    // gradient with noise, as video or an animation would give).
    const int aw = 400, ah = 300;
    XImage* img = XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0, nullptr, aw, ah, 32, 0);
    img->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(img->bytes_per_line) * ah));
    GC gc = XCreateGC(d, root, 0, nullptr);
    std::mt19937 rng(1);
    const Figures animated = measure(
        host.pid(), viewer, std::chrono::seconds(seconds), [&](std::uint64_t i, Clock::time_point t0) {
            for (int y = 0; y < ah; ++y) {
                for (int x = 0; x < aw; ++x) {
                    const unsigned r = (x + i * 4) & 255, g = (y + i * 2) & 255;
                    const unsigned b = (rng() & 15) + ((x ^ y) & 0xF0);
                    XPutPixel(img, x, y, (r << 16) | (g << 8) | b);
                }
            }
            XPutImage(d, root, gc, img, 0, 0, 200, 200, aw, ah);
            XSync(d, False);
            std::this_thread::sleep_until(t0 + (i + 1) * std::chrono::microseconds(33333));
        });
    XDestroyImage(img);
    // Back to a still screen before measuring latency.
    XSetForeground(d, gc, 0x000000);
    XFillRectangle(d, root, gc, 200, 200, aw, ah);
    XSync(d, False);
    std::this_thread::sleep_for(200ms);

    // 3. Latency: a 64 x 64 square in a new colour; the time until the viewer shows it.
    std::vector<double> ms;
    std::uniform_int_distribution<int> jitter(0, 33);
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
    rd::print_line("static screen:    host CPU " + fixed(still.cpu_per_wall, 4) +
                   " s/s, wire " + fixed(still.bytes_per_s, 0) + " B/s, " +
                   fixed(still.frames_per_s, 2) + " Frames/s");
    rd::print_line("400x300 animated: host CPU " + fixed(animated.cpu_per_wall, 4) +
                   " s/s, wire " + fixed(animated.bytes_per_s / 1e6, 2) + " MB/s, " +
                   fixed(animated.frames_per_s, 2) + " Frames/s");
    rd::print_line("change to Frame:  median " + fixed(median, 1) + " ms, p99 " + fixed(p99, 1) +
                   " ms over " + std::to_string(ms.size()) + " changes");
    return 0;
}
