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
//   - the bound for a small change: 1.2 x (the floor + half of FRAME_INTERVAL, the spacing of
//     Frames a change waits for on average);
//   - Frames per second, and the link's use (bytes delivered against its rate);
//   - x11vnc's staleness on the same screen behind the same link, where x11vnc is installed
//     (an outside reference, read with a small RFB client of the bench's own), and ours
//     against it.
// The host and the relay run in a network namespace of their own (the bench needs no
// `unshare -n` around it: inside one, the X server's socket name is no longer the bench's own
// and the host may reach another X server of the same display number); so does x11vnc. Those
// namespaces' loopback has Ethernet's MTU (--mtu, 1500 by default), so the host's leg to the
// relay and the link's own socket carry the segments a real network does: with loopback's 64 KiB
// segments, the least receive window that keeps a TCP sender going (two segments) is 128 KiB, about
// 100 ms of a 10 Mbit/s link, held in front of the slow leg where no deployed relay holds it.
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
#include "rfb_probe.h"
#include "session/link_meter.h"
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

// Redraws the animation 30 times a second on a connection and a thread of its own. With
// `sparse` 0, a moving gradient with noise in every pixel (about 1 MB a step in tiles); with
// `sparse` N, moving bands of flat colour with noise in one pixel in N, a lighter load (about
// 115 KB a step with N = 64: about 55 % of 50 Mbit/s).
class Animation : public rd::test::BackgroundLoop {
public:
    Animation(const std::string& display, int sparse)
        : BackgroundLoop([display, sparse](const std::atomic<bool>& stop) {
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
                          if (sparse > 0) {
                              const unsigned band = ((x + i * 4) / 16 + y / 16) & 255;
                              unsigned v = (band << 16) | ((255 - band) << 8) | (band * 7 & 255);
                              if (rng() % unsigned(sparse) == 0) v ^= rng() & 0xFFFFFF;
                              XPutPixel(img, x, y, v);
                              continue;
                          }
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

enum class Path { Direct, Relay, X11vnc };

std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

rd::Error problem(const std::string& text) { return {rd::ErrorKind::Other, text, 0}; }

// One run: the programs, the link, the animation and `changes` marker changes.
// `reference_step`: for x11vnc, whose updates this bench does not size, the time one step of the
// animation took on the link in our own run at this rate (it spaces the changes alike).
rd::Result<Outcome> run(const std::string& display, Path path, double rate, int changes, int sparse,
                        double reference_step, int mtu, std::size_t link_buffer) {
    using rd::test::Process;
    const bool relay = path == Path::Relay;
    std::unique_ptr<Process> relay_proc, host;
    // Declared after `host`, so it runs first.
    struct EndsGently {
        Process& p;
        explicit EndsGently(Process& p) : p(p) {}
        ~EndsGently() {
            p.terminate();
            (void)p.wait(10s);
        }
    };
    std::unique_ptr<EndsGently> ends_x11vnc;
    std::string address = "127.0.0.1:6543";
    int netns_pid = 0;
    if (path == Path::X11vnc) {
        // The outside reference with its own defaults, on the same screen, in a network
        // namespace like our host's: the same loopback, the same link.
        address = "127.0.0.1:5900";
        host = std::make_unique<Process>(
            Process::Options{.argv = {"x11vnc", "-display", display, "-rfbport", "5900",
                                      "-localhost", "-nopw", "-forever", "-shared"},
                             .new_netns = true,
                             .loopback_mtu = mtu});
        netns_pid = host->pid();
        // Ended by a signal it handles: x11vnc removes its shared-memory segments on the way
        // out, and a SIGKILL would leave them to fill the system's table run after run.
        ends_x11vnc = std::make_unique<EndsGently>(*host);
        if (!rd::test::wait_until(
                [&] {
                    return !host->running() ||
                           rd::bench::connect_in_netns_of(netns_pid, address).has_value();
                },
                20s) ||
            !host->running())
            return rd::fail(problem("x11vnc did not start: " + host->stderr_text()));
    } else if (relay) {
        relay_proc = std::make_unique<Process>(Process::Options{
            .argv = {rd::test::native_bin_dir() + "/relay", "--listen", "127.0.0.1:6544"},
            .new_netns = true,
            .loopback_mtu = mtu});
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
                             .new_netns = true,
                             .loopback_mtu = mtu});
        if (!rd::test::wait_until([&] { return !host->stdout_text().empty() || !host->running(); },
                                  20s))
            return rd::fail(problem("the host printed no banner"));
        netns_pid = host->pid();
    }
    rd::test::SlowLink link(
        {.bits_per_second = rate, .one_way_delay = DELAY, .receive_buffer = link_buffer},
        [&]() -> rd::Result<rd::Stream> {
            return rd::bench::connect_in_netns_of(netns_pid, address);
        });
    auto stream = link.connect();
    if (!stream) return rd::fail(stream.error());
    // The bytes one whole step of the animation takes on the wire: the animation tiles' bytes
    // per pixel they cover, over the animated area. (On a slow link the host may send a step in
    // several Frames, so a Frame's own size is not the step's.)
    std::mutex sizes_mutex;
    double animation_bytes = 0, animation_pixels = 0;
    auto step_seconds = [&] {
        std::lock_guard lock(sizes_mutex);
        if (animation_pixels == 0) return 0.0;
        return animation_bytes / animation_pixels * AW * AH * 8 / rate;
    };
    std::unique_ptr<Viewer> viewer;
    std::unique_ptr<rd::bench::RfbProbe> probe;
    if (path == Path::X11vnc) {
        probe = std::make_unique<rd::bench::RfbProbe>(std::move(*stream));
        if (auto e = probe->start(); !e.empty()) return rd::fail(problem("x11vnc: " + e));
        if (!rd::test::wait_until([&] { return probe->updates() > 0; }, 60s))
            return rd::fail(problem("no first update from x11vnc"));
    } else {
        if (relay) {
            if (auto s = rd::send_msg(*stream,
                                      rd::RelayRequest{rd::RelayRequest::Viewer{DEVICE_ID, ""}});
                !s)
                return rd::fail(s.error());
            auto reply = rd::recv_relay_reply(*stream);
            if (!reply) return rd::fail(reply.error());
            if (!reply->positive()) return rd::fail(problem("the relay refused: " + reply->reason));
        }
        viewer = std::make_unique<Viewer>(std::move(*stream));
        viewer->on_frame([&](std::size_t, const rd::ServerMsg::Frame& f) {
            std::lock_guard lock(sizes_mutex);
            for (const rd::Tile& t : f.tiles) {
                if (t.x < AX + AW && t.x + t.w > AX && t.y < AY + AH && t.y + t.h > AY) {
                    animation_bytes += double(rd::tile_wire_size(t.data.size()));
                    animation_pixels += double(t.w) * t.h;
                }
            }
        });
        if (!viewer->start()) return rd::fail(problem("no Hello"));
        if (!rd::test::wait_until([&] { return viewer->frames() > 0; }, 60s))
            return rd::fail(problem("no first Frame"));
    }
    auto frames = [&] { return viewer ? viewer->frames() : probe->updates(); };
    auto watch = [&](std::uint32_t colour) {
        if (viewer) {
            viewer->watch(MX + MS / 2, MY + MS / 2, colour);
        } else {
            probe->watch(MX + MS / 2, MY + MS / 2, colour);
        }
    };
    auto wait_seen = [&](std::chrono::milliseconds timeout) {
        return viewer ? viewer->wait_seen(timeout) : probe->wait_seen(timeout);
    };

    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return rd::fail(problem("no X display"));
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    std::vector<double> stale;
    Outcome out;
    {
        Animation animation(display, sparse);
        std::this_thread::sleep_for(2s);  // whatever queues there are fill up first
        // Changes come at random times over two animation Frames' time on the link, so they
        // do not fall in step with the host's cycle of sending.
        double push = viewer ? step_seconds() : reference_step;
        if (push == 0) push = 0.1;
        {
            std::lock_guard lock(sizes_mutex);
            animation_bytes = animation_pixels = 0;
        }
        const auto bytes0 = link.bytes_to_client();
        const auto frames0 = frames();
        const auto t0 = Clock::now();
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> pause(100, 100 + static_cast<int>(2000 * push));
        for (int i = 0; i < changes; ++i) {
            const std::uint32_t colour = 0x200000u + static_cast<std::uint32_t>(i) * 0x0305u + 0x40;
            watch(colour);
            XSetForeground(d, gc, colour);
            XFillRectangle(d, DefaultRootWindow(d), gc, MX, MY, MS, MS);
            XSync(d, False);
            const auto drawn = Clock::now();
            auto seen = wait_seen(20s);
            if (!seen) {
                // With what the programs said, so a stall can be told from a program's end.
                auto tail = [](const std::string& t) {
                    return t.size() > 400 ? t.substr(t.size() - 400) : t;
                };
                return rd::fail(problem(
                    "a change never arrived (change " + std::to_string(i + 1) + ", " +
                    std::to_string(frames()) + " Frames so far); host: " +
                    tail(host->stdout_text()) + tail(host->stderr_text()) +
                    (probe ? "; the RFB client: " + probe->ended() : std::string()) +
                    (relay_proc ? "; relay: " + tail(relay_proc->stdout_text()) : std::string())));
            }
            stale.push_back(std::chrono::duration<double>(*seen - drawn).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        out.frames_per_s = double(frames() - frames0) / wall;
        out.link_use = double(link.bytes_to_client() - bytes0) * 8 / wall / rate;
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
    if (viewer) viewer->stop();
    if (probe) probe->stop();

    std::sort(stale.begin(), stale.end());
    out.median = stale[stale.size() / 2];
    out.p90 = stale[std::min(stale.size() - 1, stale.size() * 9 / 10)];
    if (!viewer) return out;
    const double step = step_seconds();
    if (step == 0) return rd::fail(problem("no Frame of the animation"));
    out.floor = step + std::chrono::duration<double>(DELAY).count();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = rd::command_line_args(argc, argv);
    const int changes = std::stoi(rd::arg_value(args, "--changes").value_or("30"));
    const int sparse = std::stoi(rd::arg_value(args, "--sparse").value_or("0"));
    const int mtu = std::stoi(rd::arg_value(args, "--mtu").value_or("1500"));
    // The link's own sockets' receive buffers (SO_RCVBUF): as small as the segments allow, so
    // the link holds its queue and not a buffer as large again that no sender sees (with 64 KiB
    // segments, 16 KiB stalls the window updates).
    const std::size_t link_buffer = std::stoul(
        rd::arg_value(args, "--link-buffer").value_or(mtu > 0 && mtu <= 1500 ? "8192" : "32768"));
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
        std::to_string(changes) + " changes per run; the programs' loopback MTU " +
        std::to_string(mtu) + ", the link's socket buffers " + std::to_string(link_buffer / 1024) +
        " KiB" +
        (sparse > 0 ? "; noise in one pixel in " + std::to_string(sparse) : std::string()));
    // x11vnc, where installed, on the same screen behind the same link: an outside reference.
    const bool reference = std::system("command -v x11vnc > /dev/null 2>&1") == 0;
    const double half_interval = std::chrono::duration<double>(rd::FRAME_INTERVAL).count() / 2;
    for (double rate : rates) {
        const std::string at = " " + fixed(rate / 1e6, 0) + " Mbit/s: ";
        double ours[2] = {0, 0}, step = 0;
        for (Path path : {Path::Direct, Path::Relay}) {
            auto r = run(xvfb.display(), path, rate, changes, sparse, 0, mtu, link_buffer);
            if (!r) return rd::report_fatal(r.error());
            const double delay = std::chrono::duration<double>(DELAY).count();
            step = r->floor - delay;
            // What a small change may take at most: the link's delay, one whole step of the
            // animation at the link's rate, and half of FRAME_INTERVAL's spacing on average.
            const double bound = 1.2 * (r->floor + half_interval);
            ours[path == Path::Relay] = r->median;
            rd::print_line(
                std::string(path == Path::Relay ? "relay " : "direct") + at + "staleness median " +
                fixed(r->median, 3) + " s (" + fixed(r->median / r->floor, 2) + " x floor, " +
                fixed(r->median / bound, 2) + " x bound), p90 " + fixed(r->p90, 3) + " s; floor " +
                fixed(r->floor, 3) + " s (one step " + fixed(step * rate / 8 / 1000, 0) +
                " KB); bound 1.2 x (floor + " + fixed(half_interval, 4) +
                " s) = " + fixed(bound, 3) + " s; " + fixed(r->frames_per_s, 1) +
                " Frames/s; link use " + fixed(r->link_use * 100, 0) + " %");
        }
        if (!reference) continue;
        auto x = run(xvfb.display(), Path::X11vnc, rate, changes, sparse, step, mtu, link_buffer);
        if (!x) return rd::report_fatal(x.error());
        rd::print_line("x11vnc" + at + "staleness median " + fixed(x->median, 3) + " s, p90 " +
                       fixed(x->p90, 3) + " s; " + fixed(x->frames_per_s, 1) +
                       " updates/s; link use " + fixed(x->link_use * 100, 0) +
                       " %; direct / x11vnc " + fixed(ours[0] / x->median, 2) +
                       ", relay / x11vnc " + fixed(ours[1] / x->median, 2));
    }
    return 0;
}
