#pragma once
// The fixture of the end-to-end tests that run a real host and a real viewer, each on its own
// Xvfb: the host desktop's test pattern, the viewer's window found with xdotool, screenshots
// compared with the fitted host screen, and Escape to end the viewer.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"
#include "viewer_e2e_util.h"

namespace rd::e2e {

using namespace std::chrono_literals;
using test::Process;

constexpr int HOST_W = 960;
constexpr int HOST_H = 720;
// The viewer's window for that screen: 640 x 360, the image 480 x 360 between bands of 80.
constexpr int CLIENT_W = 640;
constexpr int CLIENT_H = 360;
constexpr int BAND = 80;

inline std::map<std::string, std::string> wine_env(const std::string& display) {
    return {{"DISPLAY", display},
            {"WINEPREFIX", *test::wine_prefix()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"WINEARCH", "win64"}};
}

class HostViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test's Wine programs get a wineserver of their own, with a desktop on the
        // display they are started on.
        if (auto prefix = test::wine_prefix()) test::restart_wine(*prefix);
        ASSERT_TRUE(desktop.open(host_x.display(), HOST_W, HOST_H));
    }
    void TearDown() override {
        viewer.reset();
        host.reset();
        if (auto prefix = test::wine_prefix()) test::restart_wine(*prefix);
    }

    // Starts the host and waits for its banner line holding `ready`.
    void start_host(std::vector<std::string> argv, std::map<std::string, std::string> env,
                    const std::string& ready = "Слушаю") {
        host = std::make_unique<Process>(
            Process::Options{.argv = std::move(argv), .env_set = std::move(env)});
        ASSERT_TRUE(test::wait_until(
            [&] { return host->stdout_text().find(ready) != std::string::npos; }, 60s))
            << "host: " << host->stdout_text() << host->stderr_text();
    }
    void start_viewer(std::vector<std::string> argv, std::map<std::string, std::string> env) {
        viewer = std::make_unique<Process>(
            Process::Options{.argv = std::move(argv), .env_set = std::move(env)});
    }

    std::string xdotool(const std::string& args, int* status = nullptr) {
        return test::run_capture(
            "DISPLAY=" + viewer_x.display() + " xdotool " + args + " 2>/dev/null", status);
    }
    // The viewer's window once it exists, at CLIENT_W x CLIENT_H: the viewer opens at the host
    // screen's size where the local screen has room, and these tests compare the fitted image.
    std::string find_viewer_window() {
        const std::string window = test::find_window(viewer_x.display(), "viewer\\. ", 60s);
        if (window.empty()) return window;
        const std::string size = std::to_string(CLIENT_W) + "x" + std::to_string(CLIENT_H);
        test::wait_until(
            [&] {
                if (xdotool("getwindowgeometry " + window).find("Geometry: " + size) !=
                    std::string::npos)
                    return true;
                xdotool("windowsize " + window + " " + std::to_string(CLIENT_W) + " " +
                        std::to_string(CLIENT_H));
                return false;
            },
            20s, 200ms);
        return window;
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
        (void)find_viewer_window();  // at the size compared
        std::optional<std::pair<int, int>> at;
        int bad = -1;
        test::wait_until(
            [&] {
                const Image shot = screenshot();
                at = client_origin(shot);
                if (!at) return false;
                bad = fitted_mismatches(shot, at->first, at->second, CLIENT_W, CLIENT_H, HOST_W,
                                        HOST_H, host_pointer_box());
                return bad == 0;
            },
            60s, 100ms);
        if (bad != 0) {
            ADD_FAILURE() << "viewer window differs from the fitted host screen in " << bad
                          << " pixels";
            test::run_capture("xwd -root -silent -display " + viewer_x.display() + " > " +
                              ::testing::TempDir() + "viewer_e2e_failed.xwd");
            return std::nullopt;
        }
        return at;
    }
    // Gives `keysym` a keycode of its own on the viewer's display before xdotool types it.
    // Otherwise xdotool maps a spare keycode for the stroke and maps it back at once, and the
    // viewer, looking the keycode up a moment later, may find nothing there.
    void map_on_viewer_display(const std::string& keysym) {
        std::istringstream in(
            test::run_capture("xmodmap -display " + viewer_x.display() + " -pke"));
        std::string free_code;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string word, code, eq, first;
            words >> word >> code >> eq;
            if (word == "keycode" && eq == "=" && !(words >> first)) free_code = code;
        }
        ASSERT_FALSE(free_code.empty());
        test::run_capture("xmodmap -display " + viewer_x.display() + " -e 'keycode " + free_code +
                          " = " + keysym + "'");
    }
    // The host draws its pointer into the frames it sends: the box it may cover, from the
    // pointer's position on the host's display (the pointer image lies right of and below it).
    HostBox host_pointer_box() {
        int x = 0, y = 0;
        std::istringstream in(test::run_capture("DISPLAY=" + host_x.display() +
                                                " xdotool getmouselocation --shell 2>/dev/null"));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
            if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
        }
        return HostBox{x - 32, y - 32, 64, 64};
    }
    // Starts the relay on 127.0.0.1:`port` (0: any) with `extra` options and returns the port it
    // announces (0, with a failed expectation, when it announces none).
    std::uint16_t start_relay(std::uint16_t port = 0, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{test::native_bin_dir() + "/relay", "--listen",
                                      "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        relay = std::make_unique<Process>(Process::Options{.argv = argv});
        std::smatch m;
        const std::regex banner("RELAY: слушаю 127\\.0\\.0\\.1:([0-9]+)");
        std::string out;
        test::wait_until(
            [&] {
                out = relay->stdout_text();
                return std::regex_search(out, m, banner);
            },
            20s);
        EXPECT_FALSE(m.empty()) << out << relay->stderr_text();
        return m.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(m[1].str()));
    }
    // Starts a LAN host on a free loopback port with `extra` flags; returns its address ("" when
    // it did not say where it listens).
    std::string start_lan_host(const std::vector<std::string>& extra) {
        std::vector<std::string> argv{test::native_bin_dir() + "/host", "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        start_host(argv, {{"DISPLAY", host_x.display()}});
        std::smatch m;
        const std::string out = host->stdout_text();
        if (!std::regex_search(out, m, std::regex("Слушаю 127\\.0\\.0\\.1:([0-9]+)"))) return "";
        return "127.0.0.1:" + m[1].str();
    }
    // Leaves the viewer through its menu key, F8 then Q, which works whether Escape goes to the
    // host (a secure session with the whole keyboard) or ends the viewer; waits for its exit.
    std::optional<int> leave_by_menu(const std::string& window) {
        xdotool("mousemove --window " + window + " 100 100 key F8 key q");
        return viewer->wait(20s);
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
    std::unique_ptr<Process> relay;
};

}  // namespace rd::e2e
