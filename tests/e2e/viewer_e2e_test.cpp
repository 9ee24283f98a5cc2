// The real host and the real viewer, each on its own Xvfb: what the viewer shows and what the
// host's desktop receives. The Wine cases run the Windows programs against the Linux ones.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "e2e_fixture.h"
#include "support/support.h"

namespace rd::e2e {
namespace {

class ViewerE2E : public HostViewerTest {};

TEST_F(ViewerE2E, ShowsTheHostScreenAndForwardsClicksWheelKeysAndText) {
    start_host({test::native_bin_dir() + "/host"}, {{"DISPLAY", host_x.display()}});
    start_viewer({test::native_bin_dir() + "/viewer"}, {{"DISPLAY", viewer_x.display()}});
    const std::string window = find_viewer_window();
    ASSERT_FALSE(window.empty()) << viewer->stdout_text() << viewer->stderr_text();
    EXPECT_NE(xdotool("getwindowgeometry " + window).find("Geometry: 640x360"), std::string::npos);
    ASSERT_TRUE(wait_fitted_screen());

    // A click on client pixel (BAND + 150, 100), which shows host pixels 300..301 x 200..201.
    xdotool("mousemove --window " + window + " " + std::to_string(BAND + 150) + " 100 click 1");
    ASSERT_TRUE(test::wait_until(
        [&] {
            desktop.poll();
            return !desktop.presses.empty();
        },
        20s));
    EXPECT_EQ(desktop.presses[0].button, 1);
    EXPECT_NEAR(desktop.presses[0].x, 301, 1);
    EXPECT_NEAR(desktop.presses[0].y, 201, 1);

    // One notch away from the user scrolls up once (X button 4); toward the user, down once.
    for (int button : {4, 5}) {
        desktop.presses.clear();
        xdotool("click " + std::to_string(button));
        ASSERT_TRUE(test::wait_until(
            [&] {
                desktop.poll();
                return !desktop.presses.empty();
            },
            20s));
        test::wait_until(
            [&] {
                desktop.poll();
                return desktop.presses.size() > 1;
            },
            300ms);
        ASSERT_EQ(desktop.presses.size(), 1u) << "button " << button;
        EXPECT_EQ(desktop.presses[0].button, button);
    }

    // Keys one at a time: keys of one iteration go out in the key table's order, not typed order.
    const std::vector<std::pair<std::string, KeySym>> keys{
        {"Return", XK_Return}, {"Tab", XK_Tab},   {"BackSpace", XK_BackSpace},
        {"Delete", XK_Delete}, {"Home", XK_Home}, {"End", XK_End},
        {"Up", XK_Up},         {"Down", XK_Down}, {"Left", XK_Left},
        {"Right", XK_Right}};
    for (const auto& [name, sym] : keys) {
        desktop.keysyms.clear();
        xdotool("key " + name);
        ASSERT_TRUE(test::wait_until(
            [&] {
                desktop.poll();
                return !desktop.keysyms.empty();
            },
            20s))
            << name;
        EXPECT_EQ(desktop.keysyms, std::vector<KeySym>{sym}) << name;
    }
    desktop.keysyms.clear();
    map_on_viewer_display("eacute");
    xdotool("type 'aé'");
    ASSERT_TRUE(test::wait_until(
        [&] {
            desktop.poll();
            return desktop.keysyms.size() >= 2;
        },
        20s))
        << "keys seen: " << ::testing::PrintToString(desktop.keysyms);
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
        GTEST_SKIP()
            << "RD_WINDOWS_BIN_DIR and RD_WINEPREFIX are not set (the Windows test run sets them)";
    }
    start_host({test::native_bin_dir() + "/host"}, {{"DISPLAY", host_x.display()}});
    start_viewer({"wine", *test::windows_bin_dir() + "/viewer.exe", "127.0.0.1"},
                 wine_env(viewer_x.display()));
    ASSERT_TRUE(test::wait_until(
        [&] { return viewer->stdout_text().find("экран хоста 960x720") != std::string::npos; },
        60s))
        << viewer->stdout_text() << viewer->stderr_text();
    EXPECT_TRUE(wait_fitted_screen());
    const std::string window = find_viewer_window();
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(escape(window), 0) << viewer->stdout_text() << viewer->stderr_text();
}

TEST_F(ViewerE2E, LinuxViewerShowsTheWindowsHostUnderWine) {
    if (!test::windows_bin_dir() || !test::wine_prefix()) {
        GTEST_SKIP()
            << "RD_WINDOWS_BIN_DIR and RD_WINEPREFIX are not set (the Windows test run sets them)";
    }
    start_host({"wine", *test::windows_bin_dir() + "/host.exe", "--capture", "gdi"},
               wine_env(host_x.display()));
    start_viewer({test::native_bin_dir() + "/viewer"}, {{"DISPLAY", viewer_x.display()}});
    EXPECT_TRUE(wait_fitted_screen()) << viewer->stdout_text() << viewer->stderr_text();
    const std::string window = find_viewer_window();
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(escape(window), 0);
}

}  // namespace
}  // namespace rd::e2e
