// The real host and the real viewer, each on its own Xvfb: what the viewer shows and what the
// host's desktop receives. The Wine cases run the Windows programs against the Linux ones.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "support/support.h"
#include "viewer_e2e_util.h"

namespace rd::e2e {
namespace {

using namespace std::chrono_literals;
using test::Process;

constexpr int HOST_W = 960;
constexpr int HOST_H = 720;
// The viewer's window for that screen: 640 x 360, the image 480 x 360 between bands of 80.
constexpr int CLIENT_W = 640;
constexpr int CLIENT_H = 360;
constexpr int BAND = 80;

std::map<std::string, std::string> wine_env(const std::string& display) {
    return {{"DISPLAY", display},
            {"WINEPREFIX", *test::wine_prefix()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"WINEARCH", "win64"}};
}

class ViewerE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(desktop.open(host_x.display(), HOST_W, HOST_H)); }

    void start_host(std::vector<std::string> argv, std::map<std::string, std::string> env) {
        host = std::make_unique<Process>(Process::Options{.argv = std::move(argv), .env_set = std::move(env)});
        ASSERT_TRUE(test::wait_until([&] { return host->stdout_text().find("Слушаю") != std::string::npos; }, 60s))
            << "host: " << host->stdout_text() << host->stderr_text();
    }
    void start_viewer(std::vector<std::string> argv, std::map<std::string, std::string> env) {
        viewer = std::make_unique<Process>(Process::Options{.argv = std::move(argv), .env_set = std::move(env)});
    }

    std::string xdotool(const std::string& args, int* status = nullptr) {
        return test::run_capture("DISPLAY=" + viewer_x.display() + " xdotool " + args + " 2>/dev/null", status);
    }
    std::string find_viewer_window() {
        std::string id;
        test::wait_until(
            [&] {
                int st = 0;
                id = xdotool("search --name 'viewer\\. ESC'", &st);
                return st == 0 && !id.empty();
            },
            60s, 50ms);
        return id.substr(0, id.find('\n'));
    }
    Image screenshot() {
        auto img = parse_xwd(test::run_capture("xwd -root -silent -display " + viewer_x.display()));
        return img ? *img : Image{};
    }
    // The client area's top left on the viewer's screen: where the pattern's first block
    // begins, less the left band. None until the host screen shows.
    std::optional<std::pair<int, int>> client_origin(const Image& shot) {
        for (int y = 0; y < shot.height; ++y) {
            for (int x = 0; x < shot.width; ++x) {
                if (shot.at(x, y) == pattern_colour(0, 0)) return std::pair{x - BAND, y};
            }
        }
        return std::nullopt;
    }
    // Waits until the viewer's window shows the host screen fitted with its bands; returns the
    // client area's origin.
    std::optional<std::pair<int, int>> wait_fitted_screen() {
        std::optional<std::pair<int, int>> at;
        int bad = -1;
        test::wait_until(
            [&] {
                const Image shot = screenshot();
                at = client_origin(shot);
                if (!at) return false;
                bad = fitted_mismatches(shot, at->first, at->second, CLIENT_W, CLIENT_H, HOST_W, HOST_H);
                return bad == 0;
            },
            60s, 100ms);
        if (bad != 0) {
            ADD_FAILURE() << "viewer window differs from the fitted host screen in " << bad << " pixels";
            test::run_capture("xwd -root -silent -display " + viewer_x.display() + " > " +
                              ::testing::TempDir() + "viewer_e2e_failed.xwd");
            return std::nullopt;
        }
        return at;
    }
    // Holds Escape over the viewer's window until the viewer exits.
    std::optional<int> escape(const std::string& window) {
        xdotool("mousemove --window " + window + " 100 100 keydown Escape");
        auto status = viewer->wait(20s);
        xdotool("keyup Escape");
        return status;
    }

    test::Xvfb host_x{HOST_W, HOST_H};
    test::Xvfb viewer_x{1280, 1024};
    HostDesktop desktop;
    std::unique_ptr<Process> host;
    std::unique_ptr<Process> viewer;
};

TEST_F(ViewerE2E, ShowsTheHostScreenAndForwardsClicksWheelKeysAndText) {
    start_host({test::native_bin_dir() + "/host"}, {{"DISPLAY", host_x.display()}});
    start_viewer({test::native_bin_dir() + "/viewer"}, {{"DISPLAY", viewer_x.display()}});
    const std::string window = find_viewer_window();
    ASSERT_FALSE(window.empty()) << viewer->stdout_text() << viewer->stderr_text();
    EXPECT_NE(xdotool("getwindowgeometry " + window).find("Geometry: 640x360"), std::string::npos);
    ASSERT_TRUE(wait_fitted_screen());

    // A click on client pixel (BAND + 150, 100), which shows host pixels 300..301 x 200..201.
    xdotool("mousemove --window " + window + " " + std::to_string(BAND + 150) + " 100 click 1");
    ASSERT_TRUE(test::wait_until([&] { desktop.poll(); return !desktop.presses.empty(); }, 20s));
    EXPECT_EQ(desktop.presses[0].button, 1);
    EXPECT_NEAR(desktop.presses[0].x, 301, 1);
    EXPECT_NEAR(desktop.presses[0].y, 201, 1);

    // One notch away from the user scrolls up once (X button 4); toward the user, down once.
    for (int button : {4, 5}) {
        desktop.presses.clear();
        xdotool("click " + std::to_string(button));
        ASSERT_TRUE(test::wait_until([&] { desktop.poll(); return !desktop.presses.empty(); }, 20s));
        test::wait_until([&] { desktop.poll(); return desktop.presses.size() > 1; }, 300ms);
        ASSERT_EQ(desktop.presses.size(), 1u) << "button " << button;
        EXPECT_EQ(desktop.presses[0].button, button);
    }

    // Keys one at a time: keys of one iteration go out in the key table's order, not typed order.
    const std::vector<std::pair<std::string, KeySym>> keys{
        {"Return", XK_Return}, {"Tab", XK_Tab},   {"BackSpace", XK_BackSpace}, {"Delete", XK_Delete},
        {"Home", XK_Home},     {"End", XK_End},   {"Up", XK_Up},               {"Down", XK_Down},
        {"Left", XK_Left},     {"Right", XK_Right}};
    for (const auto& [name, sym] : keys) {
        desktop.keysyms.clear();
        xdotool("key " + name);
        ASSERT_TRUE(test::wait_until([&] { desktop.poll(); return !desktop.keysyms.empty(); }, 20s)) << name;
        EXPECT_EQ(desktop.keysyms, std::vector<KeySym>{sym}) << name;
    }
    desktop.keysyms.clear();
    xdotool("type 'aé'");
    ASSERT_TRUE(test::wait_until([&] { desktop.poll(); return desktop.keysyms.size() >= 2; }, 20s));
    EXPECT_EQ(desktop.keysyms, (std::vector<KeySym>{XK_a, XK_eacute}));

    desktop.keysyms.clear();
    EXPECT_EQ(escape(window), 0);
    EXPECT_NE(viewer->stdout_text().find("VIEWER: выход.\n"), std::string::npos);
    desktop.poll();
    EXPECT_TRUE(desktop.keysyms.empty()) << "Escape must not reach the host";

    // The screenshot the README's run command saves comes from the same window: keep one.
}

TEST_F(ViewerE2E, WindowsViewerUnderWineShowsTheLinuxHost) {
    if (!test::windows_bin_dir() || !test::wine_prefix()) {
        GTEST_SKIP() << "RD_WINDOWS_BIN_DIR and RD_WINEPREFIX are not set (the Windows test run sets them)";
    }
    start_host({test::native_bin_dir() + "/host"}, {{"DISPLAY", host_x.display()}});
    start_viewer({"wine", *test::windows_bin_dir() + "/viewer.exe", "127.0.0.1"}, wine_env(viewer_x.display()));
    ASSERT_TRUE(test::wait_until([&] { return viewer->stdout_text().find("экран хоста 960x720") != std::string::npos; }, 60s))
        << viewer->stdout_text() << viewer->stderr_text();
    EXPECT_TRUE(wait_fitted_screen());
    const std::string window = find_viewer_window();
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(escape(window), 0) << viewer->stdout_text() << viewer->stderr_text();
}

TEST_F(ViewerE2E, LinuxViewerShowsTheWindowsHostUnderWine) {
    if (!test::windows_bin_dir() || !test::wine_prefix()) {
        GTEST_SKIP() << "RD_WINDOWS_BIN_DIR and RD_WINEPREFIX are not set (the Windows test run sets them)";
    }
    start_host({"wine", *test::windows_bin_dir() + "/host.exe", "--capture", "gdi"}, wine_env(host_x.display()));
    start_viewer({test::native_bin_dir() + "/viewer"}, {{"DISPLAY", viewer_x.display()}});
    EXPECT_TRUE(wait_fitted_screen()) << viewer->stdout_text() << viewer->stderr_text();
    const std::string window = find_viewer_window();
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(escape(window), 0);
}

}  // namespace
}  // namespace rd::e2e
