// How fresh the picture stays on a slow link. The real host on a private 1920 x 1080 Xvfb, a
// 640 x 480 region redrawn 30 times a second with new content (a moving gradient with noise),
// and a 32 x 32 marker elsewhere that changes colour now and then. The viewer's side is behind
// a slow link (tests/support/slow_link.h: a rate, a 16 KiB queue, 20 ms one way), directly to
// the LAN host and through the real relay. For each rate it reports:
//   - the marker's staleness: from the change drawn (after XSync) to the viewer's screen
//     showing it, median and 90th percentile; the changes come at random times, 0.1 s plus up
//     to two animation Frames' time on the link after the previous one showed;
//   - the floor beside it, measured in the same run: the time to push one Frame of the
//     animation (one whole step of the animated area, from the bytes per pixel of the
//     animation tiles sent) through the link,
//     plus the one-way delay;
//   - Frames per second, and the link's use (bytes delivered against its rate).
// Every process runs in a network namespace of its own.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_probe.h"
#include "platform/console.h"
#include "protocol/wire.h"
#include "slow_link.h"
#include "support.h"

// Last: Xlib defines macros (Status, None, ...) that would rewrite our declarations.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using rd::bench::Clock;
using rd::bench::Viewer;
constexpr int W = 1920, H = 1080;
constexpr int AX = 200, AY = 200, AW = 640, AH = 480;  // the animation
constexpr int MX = 1500, MY = 800, MS = 32;            // the marker
constexpr auto DELAY = 20ms;
const std::string DEVICE_ID = "123456789";

// Redraws the animation 30 times a second on a connection and a thread of its own.
class Animation : public rd::test::BackgroundLoop {
public:
    explicit Animation(const std::string& display)
        : BackgroundLoop([display](const std::atomic<bool>& stop) {
              Display* d = XOpenDisplay(display.c_str());
              if (d == nullptr) return;
              XImage* img =
                  XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0, nullptr, AW, AH, 32, 0);
              img->data = static_cast<char*>(
                  std::malloc(static_cast<std::size_t>(img->bytes_per_line) * AH));
              GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
              std::mt19937 rng(1);
              auto next = Clock::now();
              for (unsigned i = 0; !stop; ++i) {
                  for (int y = 0; y < AH; ++y) {
                      for (int x = 0; x < AW; ++x) {
                          const unsigned r = (x + i * 4) & 255, g = (y + i * 2) & 255;
                          const unsigned b = (rng() & 15) + ((x ^ y) & 0xF0);
                          XPutPixel(img, x, y, (r << 16) | (g << 8) | b);
                      }
                  }
                  XPutImage(d, DefaultRootWindow(d), gc, img, 0, 0, AX, AY, AW, AH);
                  XSync(d, False);
                  next = std::max(next + std::chrono::microseconds(33333), Clock::now());
                  std::this_thread::sleep_until(next);
              }
              XDestroyImage(img);
              XFreeGC(d, gc);
              XCloseDisplay(d);
          }) {}
};

struct Outcome {
    double median = 0, p90 = 0, floor = 0, frames_per_s = 0, link_use = 0;
};

std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

rd::Error problem(const std::string& text) { return {rd::ErrorKind::Other, text, 0}; }

// One run: the programs, the link, the animation and `changes` marker changes.
rd::Result<Outcome> run(const std::string& display, bool relay, double rate, int changes) {
    using rd::test::Process;
    std::unique_ptr<Process> relay_proc, host;
    std::string address = "127.0.0.1:6543";
    int netns_pid = 0;
    if (relay) {
        relay_proc = std::make_unique<Process>(Process::Options{
            .argv = {rd::test::native_bin_dir() + "/relay", "--listen", "127.0.0.1:6544"},
            .new_netns = true});
        if (!rd::test::wait_until(
                [&] { return relay_proc->stdout_text().find("слушаю") != std::string::npos; }, 20s))
            return rd::fail(problem("the relay did not start"));
        netns_pid = relay_proc->pid();
        address = "127.0.0.1:6544";
        host = std::make_unique<Process>(Process::Options{
            .argv = {rd::test::native_bin_dir() + "/host", "--server", address, "--id", DEVICE_ID},
            .env_set = {{"DISPLAY", display}},
            .netns_of_pid = netns_pid});
        if (!rd::test::wait_until(
                [&] {
                    return relay_proc->stdout_text().find("зарегистрировано") != std::string::npos;
                },
                20s))
            return rd::fail(problem("the host did not register with the relay"));
    } else {
        host = std::make_unique<Process>(
            Process::Options{.argv = {rd::test::native_bin_dir() + "/host"},
                             .env_set = {{"DISPLAY", display}},
                             .new_netns = true});
        if (!rd::test::wait_until([&] { return !host->stdout_text().empty() || !host->running(); },
                                  20s))
            return rd::fail(problem("the host printed no banner"));
        netns_pid = host->pid();
    }

    rd::test::SlowLink link({.bits_per_second = rate, .one_way_delay = DELAY},
                            [&] { return rd::bench::connect_in_netns_of(netns_pid, address); });
    auto stream = link.connect();
    if (!stream) return rd::fail(stream.error());
    if (relay) {
        if (auto s =
                rd::send_msg(*stream, rd::RelayRequest{rd::RelayRequest::Viewer{DEVICE_ID, ""}});
            !s)
            return rd::fail(s.error());
        auto reply = rd::recv_relay_reply(*stream);
        if (!reply) return rd::fail(reply.error());
        if (!reply->positive()) return rd::fail(problem("the relay refused: " + reply->reason));
    }
    Viewer viewer(std::move(*stream));
    // The bytes one whole step of the animation takes on the wire: the animation tiles' bytes
    // per pixel they cover, over the animated area. (On a slow link the host may send a step in
    // several Frames, so a Frame's own size is not the step's.)
    std::mutex sizes_mutex;
    double animation_bytes = 0, animation_pixels = 0;
    viewer.on_frame([&](std::size_t, const rd::ServerMsg::Frame& f) {
        std::lock_guard lock(sizes_mutex);
        for (const rd::Tile& t : f.tiles) {
            if (t.x < AX + AW && t.x + t.w > AX && t.y < AY + AH && t.y + t.h > AY) {
                animation_bytes += double(rd::tile_wire_size(t.data.size()));
                animation_pixels += double(t.w) * t.h;
            }
        }
    });
    auto step_seconds = [&] {
        std::lock_guard lock(sizes_mutex);
        if (animation_pixels == 0) return 0.0;
        return animation_bytes / animation_pixels * AW * AH * 8 / rate;
    };
    if (!viewer.start()) return rd::fail(problem("no Hello"));
    if (!rd::test::wait_until([&] { return viewer.frames() > 0; }, 60s))
        return rd::fail(problem("no first Frame"));

    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return rd::fail(problem("no X display"));
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    std::vector<double> stale;
    Outcome out;
    {
        Animation animation(display);
        std::this_thread::sleep_for(2s);  // whatever queues there are fill up first
        // Changes come at random times over two animation Frames' time on the link, so they
        // do not fall in step with the host's cycle of sending.
        double push = step_seconds();
        if (push == 0) push = 0.1;
        {
            std::lock_guard lock(sizes_mutex);
            animation_bytes = animation_pixels = 0;
        }
        const auto bytes0 = link.bytes_to_client();
        const auto frames0 = viewer.frames();
        const auto t0 = Clock::now();
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> pause(100, 100 + static_cast<int>(2000 * push));
        for (int i = 0; i < changes; ++i) {
            const std::uint32_t colour = 0x200000u + static_cast<std::uint32_t>(i) * 0x0305u + 0x40;
            viewer.watch(MX + MS / 2, MY + MS / 2, colour);
            XSetForeground(d, gc, colour);
            XFillRectangle(d, DefaultRootWindow(d), gc, MX, MY, MS, MS);
            XSync(d, False);
            const auto drawn = Clock::now();
            auto seen = viewer.wait_seen(20s);
            if (!seen) {
                // With what the programs said, so a stall can be told from a program's end.
                auto tail = [](const std::string& t) {
                    return t.size() > 400 ? t.substr(t.size() - 400) : t;
                };
                return rd::fail(problem(
                    "a change never arrived (change " + std::to_string(i + 1) + ", " +
                    std::to_string(viewer.frames()) + " Frames so far); host: " +
                    tail(host->stdout_text()) + tail(host->stderr_text()) +
                    (relay_proc ? "; relay: " + tail(relay_proc->stdout_text()) : std::string())));
            }
            stale.push_back(std::chrono::duration<double>(*seen - drawn).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        out.frames_per_s = double(viewer.frames() - frames0) / wall;
        out.link_use = double(link.bytes_to_client() - bytes0) * 8 / wall / rate;
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
    viewer.stop();

    std::sort(stale.begin(), stale.end());
    out.median = stale[stale.size() / 2];
    out.p90 = stale[std::min(stale.size() - 1, stale.size() * 9 / 10)];
    const double step = step_seconds();
    if (step == 0) return rd::fail(problem("no Frame of the animation"));
    out.floor = step + std::chrono::duration<double>(DELAY).count();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = rd::command_line_args(argc, argv);
    const int changes = std::stoi(rd::arg_value(args, "--changes").value_or("30"));
    std::vector<double> rates;
    std::stringstream list(rd::arg_value(args, "--rates").value_or("10,50"));
    for (std::string item; std::getline(list, item, ',');) rates.push_back(std::stod(item) * 1e6);
    rd::init_sockets();

    rd::test::Xvfb xvfb(W, H);
    {
        // The pointer out of the way: the host draws it into its frames.
        Display* d = XOpenDisplay(xvfb.display().c_str());
        if (d == nullptr) return rd::report_fatal(problem("no X display"));
        XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, W - 1, H - 1);
        XSync(d, False);
        XCloseDisplay(d);
    }

    rd::print_line(
        "slowlink_bench: 1920x1080, 640x480 animated at 30/s, a 32x32 marker; link with a "
        "16 KiB queue and 20 ms each way; " +
        std::to_string(changes) + " changes per run");
    for (bool relay : {false, true}) {
        for (double rate : rates) {
            auto r = run(xvfb.display(), relay, rate, changes);
            const std::string name =
                std::string(relay ? "relay " : "direct") + " " + fixed(rate / 1e6, 0) + " Mbit/s: ";
            if (!r) return rd::report_fatal(r.error());
            rd::print_line(name + "staleness median " + fixed(r->median, 3) + " s (" +
                           fixed(r->median / r->floor, 2) + " x floor), p90 " + fixed(r->p90, 3) +
                           " s; floor " + fixed(r->floor, 3) + " s; " + fixed(r->frames_per_s, 1) +
                           " Frames/s; link use " + fixed(r->link_use * 100, 0) + " %");
        }
    }
    return 0;
}
