// The real host on a private Xvfb, each run inside a network namespace of its own (so port
// 6543 is free and private), against a test client that reassembles the screen.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "support.h"

namespace rd::test {
namespace {

constexpr int W = 640, H = 480;
const std::string BANNER = "HOST: экран 640x480. Слушаю 0.0.0.0:6543 (LAN). Жду зрителя…\n";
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
            return std::regex_search(out, m, std::regex("HOST: зритель (127\\.0\\.0\\.1:[0-9]+) подключился\\.\n"));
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
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--server"},
        {"--id", "123456789", "--password", "secret"},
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
    };
    const std::string host = native_bin_dir() + "/host";
    const std::vector<Case> cases = {
        {"port 6543 taken",
         {"nsenter", "--net=/proc/" + std::to_string(holder->pid()) + "/ns/net", host},
         true},
        {"no X display", {host}, false},
        {"gdi capture on Linux", {host, "--capture", "gdi"}, true},
        {"unknown capture backend", {host, "--capture", "dxgi"}, true},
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
        EXPECT_TRUE(err.starts_with("Error: ") && err.ends_with("\n") && err.size() > 8) << err;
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
    EXPECT_TRUE(out.starts_with(BANNER)) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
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
    EXPECT_EQ(differing_pixels(client->screen(), x_root_image(xvfb_.display()), W, H,
                               POINTER_BOX),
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
    ASSERT_TRUE(wait_until([&] { return host->stdout_text().find(left) != std::string::npos; }, 10s))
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
        ASSERT_TRUE(wait_until([&] { return host->stdout_text().find('\n') != std::string::npos; }, 20s))
            << host->stderr_text();
        std::smatch m;
        const std::string out = host->stdout_text();
        ASSERT_TRUE(std::regex_search(
            out, m, std::regex("^HOST: экран 640x480\\. Слушаю 127\\.0\\.0\\.1:([0-9]+) \\(LAN\\)\\. Жду зрителя…\n")))
            << out;
        const std::string port = m[1].str();
        if (*c.banner_address) {
            EXPECT_EQ("127.0.0.1:" + port, c.banner_address);
        }
        EXPECT_NE(port, "0");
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

}  // namespace
}  // namespace rd::test
