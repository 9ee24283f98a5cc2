// The real host on a private Xvfb, each run inside a network namespace of its own (so port
// 6543 is free and private), against a test client that reassembles the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host_e2e_client.h"
#include "protocol/wire.h"
#include "slow_link.h"
#include "support.h"

namespace rd::test {
namespace {

constexpr int W = 640, H = 480;
const std::string BANNER = "HOST: экран 640x480. Слушаю 0.0.0.0:6543 (LAN). Жду зрителя…\n";
// Printed after the banner by a LAN host that listens beyond this computer.
const std::string OPEN_WARNING =
    "HOST: внимание: пароля в режиме LAN нет — экраном, мышью и клавиатурой управляет любой, "
    "кто достучится до этого порта. Только для этого компьютера: --listen 127.0.0.1 (и "
    "SSH-туннель).\n";
// The pointer is parked in the bottom-right corner; the host draws it into its frames.
constexpr Rect POINTER_BOX{W - 64, H - 64, 64, 64};

std::unique_ptr<Process> start_host(const Xvfb& x, const std::vector<std::string>& args,
                                    std::map<std::string, std::string> env = {}) {
    Process::Options o;
    o.argv = {native_bin_dir() + "/host"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    env["DISPLAY"] = x.display();
    o.env_set = std::move(env);
    o.new_netns = true;
    return std::make_unique<Process>(std::move(o));
}

bool wait_banner(Process& p, const std::string& banner = BANNER) {
    wait_until([&] { return p.stdout_text().find('\n') != std::string::npos || !p.running(); },
               20s);
    return p.stdout_text().substr(0, p.stdout_text().find('\n') + 1) == banner;
}

// The address in the first line "HOST: зритель {addr} подключился." after the banner.
std::string arrived_viewer(Process& p) {
    std::smatch m;
    std::string out;
    wait_until(
        [&] {
            out = p.stdout_text();
            return std::regex_search(
                out, m, std::regex("HOST: зритель (127\\.0\\.0\\.1:[0-9]+) подключился\\.\n"));
        },
        10s);
    return m.empty() ? "" : m[1].str();
}

using Origins = std::set<std::pair<std::uint32_t, std::uint32_t>>;
Origins origins(const ServerMsg::Frame& f) {
    Origins s;
    for (const Tile& t : f.tiles) s.emplace(t.x, t.y);
    return s;
}

// Takes Frames until the client's screen equals the X server's (outside the pointer box).
bool shows_x_screen(HostClient& c, const std::string& display) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (differing_pixels(c.screen(), x_root_image(display), W, H, POINTER_BOX) != 0) {
        if (std::chrono::steady_clock::now() >= until || !c.next_frame(1s)) return false;
    }
    return true;
}

class HostE2E : public ::testing::Test {
protected:
    void SetUp() override { x_warp_pointer(xvfb_.display(), W - 1, H - 1); }
    Xvfb xvfb_{W, H};
};

// ---- start-up ---------------------------------------------------------------------------

TEST_F(HostE2E, LanModeCases) {
    // (A lone "--server", or "--id" and "--password" without it, are refused at start.)
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--listen", "0.0.0.0"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto appdata = std::filesystem::temp_directory_path() /
                             ("host-e2e-appdata-" + std::to_string(::getpid()));
        std::filesystem::create_directories(appdata);
        auto host = start_host(xvfb_, args, {{"APPDATA", appdata.string()}});
        ASSERT_TRUE(wait_banner(*host)) << host->stdout_text() << host->stderr_text();
        auto client = HostClient::connect(host->pid(), 10s);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->hello(), (ServerMsg::Hello{W, H, {true, true, false, false}}));
        EXPECT_TRUE(client->next_frame(10s));
        EXPECT_FALSE(arrived_viewer(*host).empty()) << host->stdout_text();
        // Anyone who reaches the port controls the desktop, and the host says so.
        EXPECT_TRUE(host->stdout_text().starts_with(BANNER + OPEN_WARNING)) << host->stdout_text();
        EXPECT_EQ(host->stderr_text(), "");
        EXPECT_TRUE(std::filesystem::is_empty(appdata)) << "LAN mode reads no device identity";
        std::filesystem::remove_all(appdata);
    }
}

TEST_F(HostE2E, StartUpFailuresPrintAnErrorAndExitWithStatus1) {
    // A host already listening on 6543, in the namespace the failing host joins.
    auto holder = start_host(xvfb_, {});
    ASSERT_TRUE(wait_banner(*holder));

    struct Case {
        const char* name;
        std::vector<std::string> argv;
        bool display;
        std::string says, then;  // what the line says after "Error: ", and how it ends
    };
    const std::string host = native_bin_dir() + "/host";
    const std::vector<Case> cases = {
        {"port 6543 taken",
         {"nsenter", "--net=/proc/" + std::to_string(holder->pid()) + "/ns/net", host},
         true,
         "порт 0.0.0.0:6543 уже занят: похоже, хост уже запущен",
         " — Address already in use (os error 98)\n"},
        {"no X display",
         {host},
         false,
         "экран не захватить: хосту нужен X-сервер",
         ": \"cannot open the X display \"\"\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Process::Options o;
        o.argv = c.argv;
        if (c.display) {
            o.env_set = {{"DISPLAY", xvfb_.display()}};
        } else {
            o.env_unset = {"DISPLAY"};
        }
        Process p(std::move(o));
        EXPECT_EQ(p.wait(20s), 1);
        EXPECT_EQ(p.stdout_text(), "");
        const std::string err = p.stderr_text();
        EXPECT_TRUE(err.starts_with("Error: " + c.says)) << err;
        EXPECT_TRUE(err.ends_with(c.then)) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_TRUE(holder->running());
}

// The X server goes away under a running host with a viewer: the host ends at once, with
// one "Error:" line of its own (not Xlib's "X connection to ... broken") and status 1.
TEST_F(HostE2E, XServerGoneEndsTheHostWithAnErrorLineAndStatus1) {
    auto x = std::make_unique<Xvfb>(W, H);
    const std::string display = x->display();
    auto host = start_host(*x, {});
    ASSERT_TRUE(wait_banner(*host)) << host->stderr_text();
    auto client = HostClient::connect(host->pid(), 10s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->next_frame(10s));

    x.reset();  // the server ends
    EXPECT_EQ(host->wait(20s), 1);
    // Standard output holds the banner and the viewer's arrival line, nothing from Xlib.
    const std::string out = host->stdout_text();
    EXPECT_TRUE(out.starts_with(BANNER + OPEN_WARNING)) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    EXPECT_EQ(host->stderr_text(),
              "Error: \"the connection to the X display " + display +
                  " was lost (the X server ended or closed it); the screen can no longer be "
                  "captured\"\n");
}

// ---- the stream -------------------------------------------------------------------------

TEST_F(HostE2E, TheScreenArrivesPixelForPixelAndANewWindowAsTheTilesItCovers) {
    auto host = start_host(xvfb_, {});
    ASSERT_TRUE(wait_banner(*host)) << host->stderr_text();
    auto client = HostClient::connect(host->pid(), 10s);
    ASSERT_TRUE(client);

    auto first = client->next_frame(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tiles.size(), 10u * 8u) << "the first Frame covers the screen";
    EXPECT_EQ(differing_pixels(client->screen(), x_root_image(xvfb_.display()), W, H, POINTER_BOX),
              0u);

    XColourWindow window(xvfb_.display(), {100, 70, 150, 90}, 0xC03020);
    auto change = client->next_frame(10s);
    ASSERT_TRUE(change);
    EXPECT_EQ(origins(*change),
              (Origins{{64, 64}, {128, 64}, {192, 64}, {64, 128}, {128, 128}, {192, 128}}));
    EXPECT_TRUE(shows_x_screen(*client, xvfb_.display()));
    EXPECT_EQ(client->screen()[100 * W + 150], 0xC03020u);
}

TEST_F(HostE2E, ViewersComeAndGoAndEachGetsTheWholeStream) {
    auto host = start_host(xvfb_, {});
    ASSERT_TRUE(wait_banner(*host));

    // A viewer that connects and leaves at once costs nothing visible.
    HostClient::connect(host->pid(), 10s).reset();

    auto a = HostClient::connect(host->pid(), 10s);
    auto b = HostClient::connect(host->pid(), 10s);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(shows_x_screen(*a, xvfb_.display()));
    EXPECT_TRUE(shows_x_screen(*b, xvfb_.display()));
    {
        XColourWindow window(xvfb_.display(), {300, 200, 120, 120}, 0x2040E0);
        EXPECT_TRUE(shows_x_screen(*a, xvfb_.display()));
        EXPECT_TRUE(shows_x_screen(*b, xvfb_.display()));
    }

    // Either viewer's input acts on the host's desktop.
    ASSERT_TRUE(b->send(InputEvent{InputEvent::MouseMove{0.25f, 0.5f}}));
    EXPECT_TRUE(wait_until(
        [&] {
            auto [x, y] = x_pointer_position(xvfb_.display());
            return std::abs(x - W / 4) <= 1 && std::abs(y - H / 2) <= 1;
        },
        10s));
    EXPECT_TRUE(wait_banner(*host));
    EXPECT_TRUE(host->running());
}

// ---- who is watching, and where the host listens -----------------------------------------

TEST_F(HostE2E, ArrivalAndDepartureLinesNameTheViewer) {
    auto host = start_host(xvfb_, {});
    ASSERT_TRUE(wait_banner(*host));
    auto client = HostClient::connect(host->pid(), 10s);
    ASSERT_TRUE(client);
    const std::string peer = arrived_viewer(*host);
    ASSERT_FALSE(peer.empty()) << host->stdout_text();
    EXPECT_TRUE(client->next_frame(10s));

    client.reset();
    const std::string left = "HOST: зритель " + peer + " отключился (";
    ASSERT_TRUE(
        wait_until([&] { return host->stdout_text().find(left) != std::string::npos; }, 10s))
        << host->stdout_text();
    // One line each, in order, and the reason is said.
    const std::string out = host->stdout_text();
    const auto at = out.find(left);
    const auto eol = out.find('\n', at);
    EXPECT_TRUE(out.substr(at, eol - at).ends_with(").")) << out;
    EXPECT_GT(eol - at, left.size() + 2) << out;
    EXPECT_EQ(out.find(left, at + 1), std::string::npos) << out;
    EXPECT_EQ(host->stderr_text(), "");
}

TEST_F(HostE2E, ListenOnLoopbackOnlyIsNotReachableOnAnotherAddress) {
    struct Case {
        const char* listen;
        const char* banner_address;  // empty: a port the system picked
    };
    const Case cases[] = {{"127.0.0.1", "127.0.0.1:6543"}, {"127.0.0.1:0", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen);
        auto host = start_host(xvfb_, {"--listen", c.listen});
        ASSERT_TRUE(
            wait_until([&] { return host->stdout_text().find('\n') != std::string::npos; }, 20s))
            << host->stderr_text();
        std::smatch m;
        const std::string out = host->stdout_text();
        ASSERT_TRUE(
            std::regex_search(out, m,
                              std::regex("^HOST: экран 640x480\\. Слушаю 127\\.0\\.0\\.1:([0-9]+) "
                                         "\\(LAN\\)\\. Жду зрителя…\n")))
            << out;
        const std::string port = m[1].str();
        if (*c.banner_address) {
            EXPECT_EQ("127.0.0.1:" + port, c.banner_address);
        }
        EXPECT_NE(port, "0");
        // Only this computer can connect: no warning about an open port.
        EXPECT_EQ(out.find("внимание"), std::string::npos) << out;
        // 127.0.0.2 is on the namespace's loopback too, but the listener is not bound to it.
        auto other = connect_in_netns_of(host->pid(), "127.0.0.2:" + port);
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().message, "Connection refused");
        auto ok = connect_in_netns_of(host->pid(), "127.0.0.1:" + port);
        ASSERT_TRUE(ok) << describe(ok.error());
        auto hello = recv_server_msg(*ok, 64);
        ASSERT_TRUE(hello);
        EXPECT_TRUE(std::holds_alternative<ServerMsg::Hello>(hello->value));
    }
}

// ---- what viewers may cost ----------------------------------------------------------------

// With room for two viewers and a write timeout of 1 s: a third connection is refused with a
// console line; a viewer that never reads is ended once its writes have made no progress for
// the timeout (its slot is free again and its connection ends), while the viewer that reads
// keeps the whole stream.
TEST_F(HostE2E, SessionCapAndAViewerThatNeverReads) {
    auto host = start_host(xvfb_, {"--max-viewers", "2", "--write-timeout", "1"});
    ASSERT_TRUE(wait_banner(*host)) << host->stderr_text();

    auto stalled = connect_in_netns_of(host->pid(), "127.0.0.1:6543");
    ASSERT_TRUE(stalled);
    auto reader = HostClient::connect(host->pid(), 10s);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(shows_x_screen(*reader, xvfb_.display()));

    EXPECT_FALSE(HostClient::connect(host->pid(), 10s)) << "a third viewer got a session";
    const std::regex refusal(
        "\nHOST: зритель 127\\.0\\.0\\.1:[0-9]+ не принят: зрителей уже 2 \\(предел\\)\\.\n");
    EXPECT_TRUE(wait_until([&] { return std::regex_search(host->stdout_text(), refusal); }, 10s))
        << host->stdout_text();

    // The screen changes all the time; the stalled viewer's buffers fill, and its session
    // ends: a new viewer gets the free slot.
    std::unique_ptr<HostClient> newcomer;
    {
        XNoise noise(xvfb_.display(), {0, 0, W, H - 64});
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!newcomer && std::chrono::steady_clock::now() < until) {
            for (int i = 0; i < 10; ++i) {
                noise.draw();
                std::this_thread::sleep_for(10ms);
            }
            // A refused attempt adds a line; count them instead of matching the whole output.
            newcomer = HostClient::connect(host->pid(), 0ms);
        }
    }
    ASSERT_TRUE(newcomer) << "the viewer that never reads still holds its slot";
    // The stalled connection ends: what was buffered, then the end of the stream.
    std::vector<std::uint8_t> sink(1 << 16);
    std::size_t drained = 0;
    for (;;) {
        auto n = stalled->read_some(sink.data(), sink.size());
        if (!n || *n == 0) break;
        drained += *n;
    }
    EXPECT_GT(drained, 0u);

    // The reading viewer and the newcomer both show the still screen.
    EXPECT_TRUE(shows_x_screen(*reader, xvfb_.display()));
    EXPECT_TRUE(shows_x_screen(*newcomer, xvfb_.display()));
    EXPECT_TRUE(host->running());
    EXPECT_EQ(host->stderr_text(), "");
}

// One address cannot hold every session: connections beyond --max-per-source from it are
// refused as those beyond --max-viewers are, with a console line, while a viewer from another
// address (127.0.0.2) is served.
TEST_F(HostE2E, ConnectionsFromOneAddressBeyondItsCapAreRefused) {
    auto host = start_host(xvfb_, {"--max-per-source", "2"});
    ASSERT_TRUE(wait_banner(*host)) << host->stderr_text();
    std::vector<std::unique_ptr<HostClient>> served;
    for (int i = 0; i < 2; ++i) {
        served.push_back(HostClient::connect(host->pid(), 10s));
        ASSERT_TRUE(served.back()) << i;
    }
    constexpr int EXTRA = 3;
    for (int i = 0; i < EXTRA; ++i) {
        auto s = connect_in_netns_of(host->pid(), "127.0.0.1:6543");
        ASSERT_TRUE(s);
        EXPECT_FALSE(recv_server_msg(*s, 64)) << "connection " << i << " beyond the cap was served";
    }
    const std::regex refusal(
        "HOST: зритель 127\\.0\\.0\\.1:[0-9]+ не принят: с адреса 127\\.0\\.0\\.1 "
        "зрителей уже 2 \\(предел\\)\\.\n");
    auto refusals = [&] {
        const std::string out = host->stdout_text();
        return std::distance(std::sregex_iterator(out.begin(), out.end(), refusal),
                             std::sregex_iterator());
    };
    EXPECT_TRUE(wait_until([&] { return refusals() == EXTRA; }, 10s)) << host->stdout_text();

    auto other = connect_in_netns_of(host->pid(), "127.0.0.1:6543", "127.0.0.2");
    ASSERT_TRUE(other) << describe(other.error());
    auto client = HostClient::over(std::move(*other));
    ASSERT_TRUE(client) << "the viewer from another address was refused";
    EXPECT_TRUE(shows_x_screen(*client, xvfb_.display()));
    EXPECT_TRUE(std::regex_search(
        host->stdout_text(), std::regex("HOST: зритель 127\\.0\\.0\\.2:[0-9]+ подключился\\.")));

    // A session that ends gives its address's place back.
    served.back()->close();
    served.pop_back();
    EXPECT_TRUE(wait_until([&] { return HostClient::connect(host->pid(), 0ms) != nullptr; }, 10s))
        << "the address's place was not given back";
    EXPECT_EQ(host->stderr_text(), "");
}

// In relay mode too a viewer that never reads is ended after the write timeout: the host
// reports the session's end with the timeout it was given, and registers again.
TEST_F(HostE2E, RelayModeEndsAViewerThatNeverReadsAfterTheWriteTimeout) {
    Process relay(
        {.argv = {native_bin_dir() + "/relay", "--listen", "127.0.0.1:6544"}, .new_netns = true});
    ASSERT_TRUE(wait_until([&] { return relay.stdout_text().find("RELAY: слушаю") == 0; }, 20s))
        << relay.stdout_text() << relay.stderr_text();
    Process host({.argv = {native_bin_dir() + "/host", "--server", "127.0.0.1", "--id", "123456789",
                           "--password", "p", "--write-timeout", "1"},
                  .env_set = {{"DISPLAY", xvfb_.display()}},
                  .netns_of_pid = relay.pid()});
    const std::string registered = "устройство 123456789 зарегистрировано";
    ASSERT_TRUE(
        wait_until([&] { return relay.stdout_text().find(registered) != std::string::npos; }, 60s))
        << host.stdout_text() << host.stderr_text() << relay.stdout_text();

    auto stalled = connect_in_netns_of(relay.pid(), "127.0.0.1:6544");
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(send_msg(*stalled, RelayRequest{RelayRequest::Viewer{"123456789", "p"}}));
    auto reply = recv_relay_reply(*stalled);
    ASSERT_TRUE(reply && reply->positive());

    // The screen changes all the time and nothing is read: the relay's and the sockets'
    // buffers fill, and the host's writes stop making progress. The session must end well
    // before the default timeout of 30 s would end it: the deadline is 20 s.
    bool ended = false;
    {
        XNoise noise(xvfb_.display(), {0, 0, W, H - 64});
        ended = wait_until(
            [&] {
                noise.draw();
                // A session that ran ends as its viewer's departure, with the timeout's text.
                return host.stdout_text().find(
                           "HOST: зритель отключился (the viewer took no data for 1000 ms).") !=
                       std::string::npos;
            },
            20s);
    }
    EXPECT_TRUE(ended) << "the session outlived its write timeout of 1 s\n" << host.stdout_text();
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string out = relay.stdout_text();
            return out.find(registered) != out.rfind(registered);
        },
        20s))
        << "the host did not register again\n"
        << relay.stdout_text();
    EXPECT_TRUE(host.running());
}

// ---- pacing, directly and through a slow link --------------------------------------------

// Redraws a region with new noise at a given rate on a thread of its own, until destroyed.
class Animation : public BackgroundLoop {
public:
    Animation(const std::string& display, Rect r, std::chrono::milliseconds period)
        : BackgroundLoop([display, r, period](const std::atomic<bool>& stop) {
              XNoise noise(display, r);
              auto next = std::chrono::steady_clock::now();
              while (!stop) {
                  noise.draw();
                  next += period;
                  std::this_thread::sleep_until(next);
              }
          }) {}
};

struct Shown {
    std::chrono::duration<double> after;
    Origins frame;  // the tiles of the Frame that showed it
};

// Takes Frames until pixel (x, y) of the client's screen is `rgb`; when that was, or none.
std::optional<Shown> time_until_shown(HostClient& c, int x, int y, std::uint32_t rgb,
                                      std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    Origins last;
    while (c.screen()[static_cast<std::size_t>(y) * W + x] != rgb) {
        if (std::chrono::steady_clock::now() - start > limit) return std::nullopt;
        if (auto f = c.next_frame(100ms)) last = origins(*f);
    }
    return Shown{std::chrono::steady_clock::now() - start, last};
}

// Through a 20 Mbit/s link with 20 ms each way, while a 320 x 240 region animates with noise
// (about 300 KB a Frame, some 0.14 s on the link): a small change elsewhere arrives within a
// few times what one Frame needs to cross the link plus the delay, not after the seconds of
// stale Frames a send queue of megabytes would hold; since the link is the bottleneck, the
// animation goes out in parts and the small change travels in a Frame of its own, ahead of
// the animation's next part; and every change is on the client's screen once the screen is
// still.
TEST_F(HostE2E, ThroughASlowLinkChangesArriveFreshAndNoneIsLost) {
    auto host = start_host(xvfb_, {});
    ASSERT_TRUE(wait_banner(*host));
    const SlowLinkOptions options{.bits_per_second = 20e6, .one_way_delay = 20ms};
    SlowLink link(options, [&] { return connect_in_netns_of(host->pid(), "127.0.0.1:6543"); });
    auto stream = link.connect();
    ASSERT_TRUE(stream) << describe(stream.error());
    auto client = HostClient::over(std::move(*stream));
    ASSERT_TRUE(client);
    ASSERT_TRUE(shows_x_screen(*client, xvfb_.display()));

    std::vector<double> seconds;
    double floor = 0;
    int ahead = 0;  // changes that arrived in a Frame without animation tiles
    {
        Animation animation(xvfb_.display(), {0, 0, 320, 240}, 33ms);
        // Two seconds of animation first, so that whatever queues there are have filled.
        const auto bytes0 = link.bytes_to_client();
        std::size_t frames = 0;
        std::size_t partial = 0;  // Frames that carried only part of the animated area
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < until) {
            auto f = client->next_frame(100ms);
            if (!f) continue;
            ++frames;
            const auto in_area = std::count_if(f->tiles.begin(), f->tiles.end(), [](const Tile& t) {
                return t.x < 320 && t.y < 240;
            });
            partial += in_area > 0 && in_area < 5 * 4;  // the area is 5 x 4 tiles
        }
        ASSERT_GT(frames, 2u);
        // A step of the animation is more than the link takes in a part's time, so it goes out
        // in parts, and a change made meanwhile waits for one part, not for the whole area.
        EXPECT_GT(partial, frames / 2) << "of " << frames << " Frames";
        const double frame_bytes = double(link.bytes_to_client() - bytes0) / double(frames);
        floor = frame_bytes * 8 / options.bits_per_second + 0.020;

        for (int i = 0; i < 6; ++i) {
            const std::uint32_t colour = 0x304050u + 0x101010u * static_cast<std::uint32_t>(i);
            XColourWindow marker(xvfb_.display(), {400 + 20 * i, 300, 16, 16}, colour);
            auto shown = time_until_shown(*client, 400 + 20 * i + 8, 308, colour, 20s);
            ASSERT_TRUE(shown) << "change " << i << " never arrived";
            seconds.push_back(shown->after.count());
            ahead += std::none_of(shown->frame.begin(), shown->frame.end(),
                                  [](const auto& o) { return o.first < 320 && o.second < 240; });
        }
    }
    std::sort(seconds.begin(), seconds.end());
    const double bound = 3 * floor + 0.5;
    EXPECT_LE(seconds[seconds.size() / 2], bound)
        << "median of " << seconds.size() << " changes, floor " << floor << " s";
    // A change that comes while the previous busy Frame is held back goes with the next one;
    // most go ahead.
    EXPECT_GE(ahead, 4) << "of 6 changes";
    // Every marker was on screen once; the last stays, and the animation's last state too.
    EXPECT_TRUE(shows_x_screen(*client, xvfb_.display()));
}

// On a link that keeps up, with a region redrawn far more often than 30 times a second, the
// host sends no more than one Frame per FRAME_INTERVAL (33 ms, start to start).
TEST_F(HostE2E, FramesStayFrameIntervalApartWhileTheScreenChangesFaster) {
    auto host = start_host(xvfb_, {});
    ASSERT_TRUE(wait_banner(*host));
    auto client = HostClient::connect(host->pid(), 10s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->next_frame(10s));
    Animation animation(xvfb_.display(), {0, 0, 128, 128}, 4ms);
    ASSERT_TRUE(client->next_frame(10s));
    const auto start = std::chrono::steady_clock::now();
    std::size_t frames = 0;
    while (std::chrono::steady_clock::now() - start < 2s)
        frames += client->next_frame(100ms) ? 1 : 0;
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(frames, took / 0.033 + 2) << frames << " Frames in " << took << " s";
    EXPECT_GE(frames, 10u) << "the animation did not reach the client";
}

}  // namespace
}  // namespace rd::test
