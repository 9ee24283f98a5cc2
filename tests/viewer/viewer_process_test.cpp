// The viewer program run as a child process against a test host on loopback; the window
// cases open it on a private Xvfb.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "protocol/wire.h"
#include "support/support.h"
#include "viewer_test_util.h"

namespace rd {
namespace {

using namespace std::chrono_literals;
using test::frame;
using test::hello;

std::string viewer_path() { return test::native_bin_dir() + "/viewer"; }

// The environment of a viewer with its window on `display`: leak checking (in the sanitizer
// build) ignores what the X libraries keep for the life of the process.
std::map<std::string, std::string> window_env(const std::string& display) {
    return {{"DISPLAY", display},
            {"LSAN_OPTIONS", "print_suppressions=0:suppressions=" RD_VIEWER_LSAN_SUPPRESSIONS}};
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct FailureCase {
    const char* name;
    bool relay;
    std::function<void(Stream&)> script;  // the test host's (or relay server's) side
    std::string expected_stderr;          // empty: only "Error: " at the start is checked
};

class ViewerStartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ViewerStartupFailure, PrintsTheBannerThenTheErrorAndExitsWith1) {
    const FailureCase& c = GetParam();
    Listener l = test::loopback_listener();
    const std::string address = test::address_of(l);
    auto server = std::async(std::launch::async, [&] {
        auto s = l.accept();
        if (s) c.script(*s);
        return s ? std::move(*s) : Stream();
    });
    std::vector<std::string> argv{viewer_path()};
    if (c.relay) {
        argv.insert(argv.end(), {"--server", address, "--id", "office", "--password", "hunter2"});
    } else {
        argv.push_back(address);
    }
    test::Process viewer({.argv = argv, .env_unset = {"DISPLAY"}});
    EXPECT_EQ(viewer.wait(20s), 1);
    Stream kept = server.get();

    const std::string banner = c.relay ? "VIEWER: через сервер " + address + ", ID=\"office\"…\n"
                                       : "VIEWER: подключаюсь к " + address + " (LAN)…\n";
    EXPECT_EQ(viewer.stdout_text(), banner);
    if (c.expected_stderr.empty()) {
        EXPECT_EQ(viewer.stderr_text().rfind("Error: ", 0), 0u) << viewer.stderr_text();
    } else {
        EXPECT_EQ(viewer.stderr_text(), c.expected_stderr);
    }
    EXPECT_EQ(count_of(viewer.stdout_text() + viewer.stderr_text(), "hunter2"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerStartupFailure,
    ::testing::Values(
        FailureCase{"FrameBeforeHello", false,
                    [](Stream& s) { ASSERT_TRUE(send_msg(s, frame({}))); },
                    "Error: \"ожидался Hello\"\n"},
        FailureCase{
            "RelayRefusal", true,
            [](Stream& s) {
                ASSERT_TRUE(recv_relay_request(s));
                ASSERT_TRUE(send_msg(s, RelayReply{RelayReply::Tag::Refused, "неверный пароль"}));
            },
            "Error: \"неверный пароль\"\n"},
        // 2^32 - 1 on both sides would ask for 2^66 bytes of framebuffer and display copy.
        FailureCase{"GarbledHello", false,
                    [](Stream& s) { ASSERT_TRUE(send_msg(s, hello(0xFFFFFFFF, 0xFFFFFFFF))); }, ""},
        FailureCase{"HostClosesBeforeHello", false, [](Stream& s) { s.close(); },
                    "Error: failed to fill whole buffer\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a display (X11 only, so no other video driver stands in) the window layer prints
// its own line, and the error line says what the
// viewer needs, with that line's text after it.
TEST(ViewerWithoutDisplay, SaysItNeedsAGraphicalSessionAndExitsWith1) {
    Listener l = test::loopback_listener();
    const std::string address = test::address_of(l);
    auto server = std::async(std::launch::async, [&] {
        auto s = l.accept();
        if (s) EXPECT_TRUE(send_msg(*s, hello(64, 64)));
        return s ? std::move(*s) : Stream();
    });
    test::Process viewer({.argv = {viewer_path(), address},
                          .env_set = {{"SDL_VIDEODRIVER", "x11"}},
                          .env_unset = {"DISPLAY"}});
    EXPECT_EQ(viewer.wait(20s), 1);
    Stream kept = server.get();
    const std::string out = viewer.stdout_text();
    const auto layer = out.find("\nUnable to ");
    ASSERT_NE(layer, std::string::npos) << out;
    const std::string line = out.substr(layer + 1, out.find('\n', layer + 1) - layer - 1);
    EXPECT_EQ(viewer.stderr_text(),
              "Error: окно не открылось: зрителю нужен графический сеанс (в X11 — переменная "
              "DISPLAY, например DISPLAY=:0): \"" +
                  line + "\"\n");
}

// The viewer's window on a private X server, found by its title.
struct ViewerWindow : ::testing::Test {
    std::string xdotool(const std::string& args, int* status = nullptr) {
        return test::run_capture("DISPLAY=" + x.display() + " xdotool " + args + " 2>/dev/null",
                                 status);
    }
    // The window id once the window exists.
    std::string find_window() { return test::find_window(x.display(), "viewer\\. ESC", 20s); }
    // Holds Escape over the window until the viewer exits; returns its status.
    std::optional<int> escape(test::Process& viewer, const std::string& window) {
        xdotool("mousemove --window " + window + " 20 20 keydown Escape");
        auto status = viewer.wait(10s);
        xdotool("keyup Escape");
        return status;
    }

    test::Xvfb x{1280, 1024};
};

TEST_F(ViewerWindow, StaysOpenAfterTheHostClosesAndEndsWithEscape) {
    Listener l = test::loopback_listener();
    const std::string address = test::address_of(l);
    test::Process viewer({.argv = {viewer_path(), address}, .env_set = window_env(x.display())});
    auto host = l.accept();
    ASSERT_TRUE(host);
    ASSERT_TRUE(send_msg(*host, hello(1300, 800)));
    ASSERT_TRUE(send_msg(*host, frame({test::solid_tile(0, 0, 64, 64, 0xFF0000)})));
    const std::string window = find_window();
    ASSERT_FALSE(window.empty()) << viewer.stdout_text() << viewer.stderr_text();
    host->close();
    ASSERT_TRUE(test::wait_until(
        [&] { return count_of(viewer.stdout_text(), "соединение закрыто") > 0; }, 10s));

    EXPECT_TRUE(viewer.running());
    EXPECT_EQ(xdotool("getwindowname " + window), "Удалённый доступ — viewer. ESC — выход\n");
    EXPECT_NE(xdotool("getwindowgeometry " + window).find("Geometry: 650x400"), std::string::npos);
    EXPECT_EQ(escape(viewer, window), 0);
    EXPECT_EQ(viewer.stdout_text(),
              "VIEWER: подключаюсь к " + address +
                  " (LAN)…\n"
                  "VIEWER: экран хоста 1300x800. Открываю окно (ESC — выход).\n"
                  "VIEWER: соединение закрыто.\n"
                  "VIEWER: выход.\n");
    EXPECT_EQ(viewer.stderr_text(), "");
}

// Right and middle clicks on the window, through the window loop to the wire: the right button
// is button 1 and the middle one button 2 (a swap would paste where a menu was wanted).
TEST_F(ViewerWindow, RightAndMiddleClicksReachTheHostAsThemselves) {
    Listener l = test::loopback_listener();
    test::Process viewer(
        {.argv = {viewer_path(), test::address_of(l)}, .env_set = window_env(x.display())});
    auto host = l.accept();
    ASSERT_TRUE(host);
    ASSERT_TRUE(send_msg(*host, hello(640, 360)));
    const std::string window = find_window();
    ASSERT_FALSE(window.empty()) << viewer.stdout_text() << viewer.stderr_text();

    // The buttons the host reads, until four have come or the connection is shut down.
    auto reader = host->duplicate();
    ASSERT_TRUE(reader);
    auto buttons = std::async(std::launch::async, [r = std::move(*reader)]() mutable {
        std::vector<InputEvent::MouseButton> got;
        while (got.size() < 4) {
            auto m = recv_client_msg(r);
            if (!m) break;
            if (auto* b = std::get_if<InputEvent::MouseButton>(&m->input.value)) got.push_back(*b);
        }
        return got;
    });
    xdotool("mousemove --window " + window + " 100 100 click 3");
    xdotool("click 2");
    if (buttons.wait_for(20s) != std::future_status::ready) host->shutdown_both();
    EXPECT_EQ(buttons.get(),
              (std::vector<InputEvent::MouseButton>{{1, true}, {1, false}, {2, true}, {2, false}}));
    EXPECT_EQ(escape(viewer, window), 0);
}

TEST_F(ViewerWindow, AnEmptyHostScreenStillOpensTheSmallestWindow) {
    Listener l = test::loopback_listener();
    test::Process viewer(
        {.argv = {viewer_path(), test::address_of(l)}, .env_set = window_env(x.display())});
    auto host = l.accept();
    ASSERT_TRUE(host);
    ASSERT_TRUE(send_msg(*host, hello(0, 0)));
    const std::string window = find_window();
    ASSERT_FALSE(window.empty()) << viewer.stdout_text() << viewer.stderr_text();
    EXPECT_NE(xdotool("getwindowgeometry " + window).find("Geometry: 640x360"), std::string::npos);
    EXPECT_EQ(escape(viewer, window), 0);
    EXPECT_NE(viewer.stdout_text().find("VIEWER: экран хоста 0x0."), std::string::npos);
    EXPECT_EQ(count_of(viewer.stdout_text(), "VIEWER: выход.\n"), 1u);
}

}  // namespace
}  // namespace rd
