// The viewer program run as a child process against a test host on loopback; the window
// cases open it on a private Xvfb.
#include <gtest/gtest.h>

#include <lz4.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "protocol/secure_messages.h"
#include "protocol/wire.h"
#include "secure/handshake.h"
#include "support/support.h"
#include "viewer/forward.h"
#include "viewer_test_util.h"
#include "x_window_name.h"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#undef Status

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
    std::string stderr_has = {};          // and, when not empty, that the error says this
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
    // Every wait before the window is bounded by 10 s: a few seconds more is the bound here.
    EXPECT_EQ(viewer.wait(15s), 1);
    Stream kept = server.get();

    const std::string banner = c.relay ? "VIEWER: через сервер " + address + ", ID=\"office\"…\n"
                                       : "VIEWER: подключаюсь к " + address + " (LAN)…\n";
    EXPECT_EQ(viewer.stdout_text(), banner);
    if (c.expected_stderr.empty()) {
        EXPECT_EQ(viewer.stderr_text().rfind("Error: ", 0), 0u) << viewer.stderr_text();
    } else {
        EXPECT_EQ(viewer.stderr_text(), c.expected_stderr);
    }
    EXPECT_NE(viewer.stderr_text().find(c.stderr_has), std::string::npos) << viewer.stderr_text();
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
        // 2^32 - 1 on both sides would ask for 2^66 bytes of framebuffer.
        FailureCase{"GarbledHello", false,
                    [](Stream& s) { ASSERT_TRUE(send_msg(s, hello(0xFFFFFFFF, 0xFFFFFFFF))); }, ""},
        FailureCase{"HostClosesBeforeHello", false, [](Stream& s) { s.close(); },
                    "Error: failed to fill whole buffer\n"},
        // Accepts and says nothing, or only part of a Hello: the connection stays open.
        FailureCase{"SilentHost", false, [](Stream&) {}, "", "не прислал Hello за 10 с"},
        FailureCase{"HostStopsInsideHello", false,
                    [](Stream& s) {
                        const std::uint8_t part[] = {20, 0, 0, 0, 0, 0};
                        ASSERT_TRUE(s.write_all(part, sizeof part));
                    },
                    "", "не прислал Hello за 10 с"},
        FailureCase{"SilentRelay", true, [](Stream& s) { ASSERT_TRUE(recv_relay_request(s)); }, "",
                    "не ответил за 10 с"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without an X display the viewer does not run on with a window nobody sees (as SDL's
// offscreen driver would give it): after Hello it fails with an error naming DISPLAY.
struct NoDisplayCase {
    const char* name;
    std::map<std::string, std::string> env_set;
    std::vector<std::string> env_unset;
    std::string error_has;
};

class ViewerWithoutDisplay : public ::testing::TestWithParam<NoDisplayCase> {};

TEST_P(ViewerWithoutDisplay, RefusesToStartWithAnErrorNamingDisplay) {
    const NoDisplayCase& c = GetParam();
    Listener l = test::loopback_listener();
    test::Process viewer({.argv = {viewer_path(), test::address_of(l)},
                          .env_set = c.env_set,
                          .env_unset = c.env_unset});
    auto host = l.accept();
    ASSERT_TRUE(host);
    ASSERT_TRUE(send_msg(*host, hello(640, 360)));
    EXPECT_EQ(viewer.wait(10s), 1);
    EXPECT_EQ(viewer.stderr_text().rfind("Error: ", 0), 0u) << viewer.stderr_text();
    EXPECT_NE(viewer.stderr_text().find(c.error_has), std::string::npos) << viewer.stderr_text();
    EXPECT_EQ(count_of(viewer.stdout_text(), "VIEWER: выход."), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerWithoutDisplay,
    ::testing::Values(
        NoDisplayCase{"Unset", {}, {"DISPLAY", "SDL_VIDEODRIVER"}, "DISPLAY не задана"},
        NoDisplayCase{"UnsetWithOffscreenAsked",
                      {{"SDL_VIDEODRIVER", "offscreen"}},
                      {"DISPLAY"},
                      "DISPLAY не задана"},
        // A display that does not exist, even when the offscreen driver is asked for.
        NoDisplayCase{"Unreachable",
                      {{"DISPLAY", ":65000"}, {"SDL_VIDEODRIVER", "offscreen"}},
                      {},
                      "DISPLAY=:65000"}),
    [](const auto& info) { return std::string(info.param.name); });

// When the window layer cannot open a window it prints its own line; the error line says
// what the viewer needs, with that line's text after it.
TEST(ViewerWindowLayerFailure, SaysItNeedsAGraphicalSessionAndExitsWith1) {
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
    std::string find_window() { return test::find_window(x.display(), "viewer\\. ", 20s); }
    // Whether the window's title becomes `title` within a few seconds.
    bool title_becomes(const std::string& window, const std::string& title) {
        return test::wait_until([&] { return test::window_name(x.display(), window) == title; },
                                10s);
    }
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
    EXPECT_TRUE(title_becomes(window, "Удалённый доступ — viewer. ESC — выход. " + address +
                                          ", соединение закрыто. F8 — меню"))
        << test::window_name(x.display(), window);
    // Larger than the 1280 x 1024 screen: the largest window of its shape.
    EXPECT_NE(xdotool("getwindowgeometry " + window).find("Geometry: 1280x787"), std::string::npos);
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

// A right or middle button held across presentations (a drag) reaches the host as itself:
// down once, held while the pointer moves, up once, and no other button.
TEST_F(ViewerWindow, RightAndMiddleDragsReachTheHostAsThemselves) {
    struct Drag {
        const char* xbutton;  // X's number: 3 right, 2 middle
        std::uint8_t wire;    // the wire's: 1 right, 2 middle
    };
    Listener l = test::loopback_listener();
    test::Process viewer(
        {.argv = {viewer_path(), test::address_of(l)}, .env_set = window_env(x.display())});
    auto host = l.accept();
    ASSERT_TRUE(host);
    ASSERT_TRUE(send_msg(*host, hello(640, 360)));
    const std::string window = find_window();
    ASSERT_FALSE(window.empty()) << viewer.stdout_text() << viewer.stderr_text();

    std::mutex m;
    std::vector<InputEvent::MouseButton> got;
    std::size_t moves = 0;
    auto reader = host->duplicate();
    ASSERT_TRUE(reader);
    auto reading = std::async(std::launch::async, [&, r = std::move(*reader)]() mutable {
        while (auto msg = recv_client_msg(r)) {
            std::lock_guard lock(m);
            if (auto* b = std::get_if<InputEvent::MouseButton>(&msg->input.value)) {
                got.push_back(*b);
            } else if (std::holds_alternative<InputEvent::MouseMove>(msg->input.value)) {
                ++moves;
            }
        }
    });
    // Ends the reader however the test ends (declared after it, so it runs first).
    struct Shut {
        Stream& s;
        ~Shut() { s.shutdown_both(); }
    } shut{*host};
    auto received = [&](std::size_t n) {
        return test::wait_until(
            [&] {
                std::lock_guard lock(m);
                return got.size() >= n;
            },
            10s);
    };
    for (const Drag d : {Drag{"3", 1}, Drag{"2", 2}}) {
        SCOPED_TRACE(d.xbutton);
        std::size_t before = 0, moves_before = 0;
        {
            std::lock_guard lock(m);
            before = got.size();
        }
        xdotool("mousemove --window " + window + " 100 100");
        xdotool(std::string("mousedown ") + d.xbutton);
        // Held: seen down by the host before the pointer moves on, and still held while at
        // least one later presentation sends a move.
        ASSERT_TRUE(received(before + 1));
        {
            std::lock_guard lock(m);
            moves_before = moves;
        }
        xdotool("mousemove --window " + window + " 300 200");
        ASSERT_TRUE(test::wait_until(
            [&] {
                std::lock_guard lock(m);
                return moves > moves_before;
            },
            10s));
        xdotool(std::string("mouseup ") + d.xbutton);
        ASSERT_TRUE(received(before + 2));
        std::lock_guard lock(m);
        EXPECT_EQ(std::vector<InputEvent::MouseButton>(got.begin() + before, got.end()),
                  (std::vector<InputEvent::MouseButton>{{d.wire, true}, {d.wire, false}}));
    }
    EXPECT_EQ(escape(viewer, window), 0);
}

// Once the host's stream has ended, the window says so, dims its image and sends nothing more,
// though the connection's other direction is still open: the test host counts every message that
// arrives until the viewer leaves.
TEST_F(ViewerWindow, AfterTheHostEndsTheTitleSaysSoAndNoInputIsSent) {
    Listener l = test::loopback_listener();
    const std::string address = test::address_of(l);
    test::Process viewer({.argv = {viewer_path(), address}, .env_set = window_env(x.display())});
    auto host = l.accept();
    ASSERT_TRUE(host);
    ASSERT_TRUE(send_msg(*host, hello(640, 360)));
    ASSERT_TRUE(send_msg(*host, frame({test::solid_tile(0, 0, 64, 64, 0xFF0000)})));
    const std::string window = find_window();
    ASSERT_FALSE(window.empty()) << viewer.stdout_text() << viewer.stderr_text();
    // Shown 1:1 (the screen has room): the tile's red at its place.
    auto pixel_becomes = [&](std::uint32_t colour) {
        return test::wait_until(
            [&] { return test::window_pixel(x.display(), window, 10, 10) == colour; }, 10s);
    };
    EXPECT_TRUE(pixel_becomes(0xFF0000));
    EXPECT_EQ(test::window_name(x.display(), window),
              "Удалённый доступ — viewer. ESC — выход. " + address + ", без шифрования. F8 — меню");

    std::atomic<std::size_t> received{0};
    auto reader = host->duplicate();
    ASSERT_TRUE(reader);
    auto reading = std::async(std::launch::async, [&, r = std::move(*reader)]() mutable {
        while (recv_client_msg(r)) ++received;
    });
    struct Shut {
        Stream& s;
        ~Shut() { s.shutdown_both(); }
    } shut{*host};
    // Input goes out while the host is there.
    xdotool("mousemove --window " + window + " 100 100");
    ASSERT_TRUE(test::wait_until([&] { return received > 0; }, 10s));

    // A message the viewer does not know ends its receive thread; the socket stays open.
    const std::uint8_t unknown[] = {7, 0, 0, 0};
    ASSERT_TRUE(send_frame(*host, unknown));
    ASSERT_TRUE(title_becomes(window, "Удалённый доступ — viewer. ESC — выход. " + address +
                                          ", соединение закрыто. F8 — меню"))
        << test::window_name(x.display(), window);
    EXPECT_TRUE(pixel_becomes(0x7F0000)) << "the image is dimmed";
    const std::size_t at_end = received;
    xdotool("mousemove --window " + window + " 300 200 click 1");
    xdotool("mousemove --window " + window + " 50 60 click 3");
    xdotool("type abc");
    xdotool("key Return");
    EXPECT_EQ(escape(viewer, window), 0);
    reading.get();  // the viewer has left: its end of the connection is closed
    EXPECT_EQ(received, at_end);
}

// The window opens at the host's size where the local screen has room for it, and at the
// largest size of the host's shape where it has not.
TEST(ViewerWindowSize, HostSizeWhereItFitsTheScreenElseFitted) {
    struct Case {
        int screen_w, screen_h;
        const char* geometry;
    };
    for (const Case c :
         {Case{1280, 1024, "Geometry: 1024x768"}, Case{800, 600, "Geometry: 800x600"},
          Case{640, 600, "Geometry: 640x480"}}) {
        SCOPED_TRACE(c.geometry);
        test::Xvfb x{c.screen_w, c.screen_h};
        Listener l = test::loopback_listener();
        test::Process viewer(
            {.argv = {viewer_path(), test::address_of(l)}, .env_set = window_env(x.display())});
        auto host = l.accept();
        ASSERT_TRUE(host);
        ASSERT_TRUE(send_msg(*host, hello(1024, 768)));
        const std::string window = test::find_window(x.display(), "viewer\\. ", 20s);
        ASSERT_FALSE(window.empty()) << viewer.stdout_text() << viewer.stderr_text();
        const std::string geometry = test::run_capture(
            "DISPLAY=" + x.display() + " xdotool getwindowgeometry " + window + " 2>/dev/null");
        EXPECT_NE(geometry.find(c.geometry), std::string::npos) << geometry;
    }
}

TEST_F(ViewerWindow, OpensFullScreenWithTheOption) {
    Listener l = test::loopback_listener();
    test::Process viewer({.argv = {viewer_path(), "--fullscreen", test::address_of(l)},
                          .env_set = window_env(x.display())});
    auto host = l.accept();
    ASSERT_TRUE(host);
    ASSERT_TRUE(send_msg(*host, hello(640, 360)));
    const std::string window = find_window();
    ASSERT_FALSE(window.empty()) << viewer.stdout_text() << viewer.stderr_text();
    EXPECT_TRUE(test::wait_until(
        [&] {
            return xdotool("getwindowgeometry " + window).find("Geometry: 1280x1024") !=
                   std::string::npos;
        },
        10s))
        << xdotool("getwindowgeometry " + window);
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

// A tile of w x h claiming n raw bytes whose block is all one repeated pixel: a few hundred
// KB on the wire that decode to up to 255 times as much.
Tile bomb_tile(std::uint32_t w, std::uint32_t h, std::uint32_t n) {
    const std::vector<char> raw(n, 0x5A);
    std::vector<char> block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(n))));
    const int size = LZ4_compress_default(raw.data(), block.data(), static_cast<int>(n),
                                          static_cast<int>(block.size()));
    EXPECT_GT(size, 0);
    Tile t{0, 0, w, h, {}};
    t.data = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
              static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    t.data.insert(t.data.end(), block.begin(), block.begin() + size);
    return t;
}

// A field of /proc/PID/status in KiB (VmHWM: the peak resident set, VmRSS: the current one).
std::uint64_t status_kib(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    ADD_FAILURE() << field << " not found for " << pid;
    return 0;
}

// A secure host of the test's own that offers the whole keyboard or not (an older host), and
// records every message the viewer sends until the viewer's authenticated end.
struct ScriptedSecureHost {
    explicit ScriptedSecureHost(bool full_keyboard) : offers_keys(full_keyboard) {}
    void serve(Listener& l) {
        done = std::async(std::launch::async, [this, &l] {
            auto s = l.accept();
            if (!s) return false;
            stream = std::move(*s);
            secure::SecureOptions o;
            o.prs = secure::Bytes{'p', 'w'};
            o.timeout = 10s;
            if (offers_keys)
                o.features = secure::Capabilities::of(
                    {{static_cast<std::uint16_t>(secure::Feature::FullKeyboard), 1}});
            auto session = secure::host_handshake(stream, o);
            if (!session) return false;
            if (!session->writer.send(stream, encode_payload(hello(640, 360)))) return false;
            for (;;) {
                auto r = session->reader.recv(stream, VIEWER_RECORD_MAX_PAYLOAD);
                if (!r) return false;
                if (r->end) return true;
                auto m = decode_viewer_record(r->message);
                if (!m) return false;
                std::lock_guard lock(mutex);
                records.push_back(std::move(*m));
            }
        });
    }
    // The keys and text that came, in order, leaving out the pointer.
    std::vector<ViewerRecord> keys_and_text() {
        std::lock_guard lock(mutex);
        std::vector<ViewerRecord> out;
        for (const ViewerRecord& r : records) {
            const auto* m = std::get_if<ClientMsg>(&r.value);
            if (m && !std::holds_alternative<InputEvent::Key>(m->input.value) &&
                !std::holds_alternative<InputEvent::Text>(m->input.value))
                continue;
            out.push_back(r);
        }
        return out;
    }
    bool offers_keys;
    Stream stream;
    std::mutex mutex;
    std::vector<ViewerRecord> records;
    std::future<bool> done;  // true when the viewer's end came
};

ViewerRecord physical(std::uint16_t code, bool down) { return {PhysicalKey{code, down}}; }
ViewerRecord text(const char* t) { return {ClientMsg{InputEvent{InputEvent::Text{t}}}}; }

// With a host that offers the whole keyboard, every key goes as a physical key, Escape too and
// the menu key F8 not, a typed character is not also sent as text, and the viewer leaves when
// its window closes; the title and the console line do not offer Escape as the way out. With
// an older host only plain messages go, and Escape leaves as before and is named for it.
TEST_F(ViewerWindow, KeysByPhysicalKeyOnlyWithAHostThatOffersThem) {
    for (const bool offers : {true, false}) {
        SCOPED_TRACE(offers ? "the host offers the whole keyboard" : "an older host");
        Listener l = test::loopback_listener();
        ScriptedSecureHost host(offers);
        host.serve(l);
        test::Process viewer({.argv = {viewer_path(), test::address_of(l), "--password", "pw"},
                              .env_set = window_env(x.display())});
        const std::string window = find_window();
        ASSERT_FALSE(window.empty()) << viewer.stdout_text() << viewer.stderr_text();
        // Escape is named as the way out only where it is not the host's.
        const std::string address = test::address_of(l);
        EXPECT_TRUE(title_becomes(window, std::string("Удалённый доступ — viewer. ") +
                                              (offers ? "" : "ESC — выход. ") + address +
                                              ", защищено. F8 — меню"))
            << test::window_name(x.display(), window);
        EXPECT_NE(viewer.stdout_text().find(offers ? ". Открываю окно (F8, затем Q — выход).\n"
                                                   : ". Открываю окно (ESC — выход).\n"),
                  std::string::npos)
            << viewer.stdout_text();
        xdotool("mousemove --window " + window + " 20 20");
        for (const char* k : {"ctrl+c", "a", "F8", "Escape"}) xdotool(std::string("key ") + k);
        // xdotool lets go of Ctrl before C: each change goes to the host as it came.
        const std::vector<ViewerRecord> want =
            offers ? std::vector<ViewerRecord>{physical(0x1D, true),  physical(0x2E, true),
                                               physical(0x1D, false), physical(0x2E, false),
                                               physical(0x1E, true),  physical(0x1E, false),
                                               physical(0x01, true),  physical(0x01, false)}
                   : std::vector<ViewerRecord>{text("a")};
        if (offers) {
            EXPECT_TRUE(
                test::wait_until([&] { return host.keys_and_text().size() >= want.size(); }, 20s));
            EXPECT_TRUE(viewer.running()) << "Escape ended the viewer";
            {
                // The focused window holds the keyboard: the window manager's shortcuts
                // would come to it too.
                Display* g = XOpenDisplay(x.display().c_str());
                ASSERT_NE(g, nullptr);
                const int grab = XGrabKeyboard(g, DefaultRootWindow(g), False, GrabModeAsync,
                                               GrabModeAsync, CurrentTime);
                if (grab == GrabSuccess) XUngrabKeyboard(g, CurrentTime);
                XCloseDisplay(g);
                EXPECT_EQ(grab, AlreadyGrabbed);
            }
            // What the window manager's close button sends.
            Display* d = XOpenDisplay(x.display().c_str());
            ASSERT_NE(d, nullptr);
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = std::stoul(window);
            ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
            XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
            XCloseDisplay(d);
        }
        EXPECT_EQ(viewer.wait(20s), 0) << viewer.stdout_text() << viewer.stderr_text();
        ASSERT_EQ(host.done.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(host.done.get()) << "no authenticated end, or a record that does not decode";
        EXPECT_EQ(host.keys_and_text(), want);
        if (!offers) {
            std::lock_guard lock(host.mutex);
            for (const ViewerRecord& r : host.records)
                EXPECT_TRUE(std::holds_alternative<ClientMsg>(r.value)) << "not a plain message";
        }
    }
}

// The viewer against a scripted host that sends what no real host would.
struct HostileHost : ViewerWindow {
    // Starts the viewer, sends Hello for w x h and waits for the window.
    void start(std::uint32_t w, std::uint32_t h) {
        Listener l = test::loopback_listener();
        auto env = window_env(x.display());
        // Memory freed is given back at once, not held in the sanitizer's quarantine, so the
        // resident figures are the program's own.
        env["ASAN_OPTIONS"] = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
        viewer = std::make_unique<test::Process>(
            test::Process::Options{.argv = {viewer_path(), test::address_of(l)}, .env_set = env});
        auto accepted = l.accept();
        ASSERT_TRUE(accepted);
        host = std::move(*accepted);
        ASSERT_TRUE(send_msg(host, hello(w, h)));
        window = find_window();
        ASSERT_FALSE(window.empty()) << viewer->stdout_text() << viewer->stderr_text();
    }
    // The viewer's peak resident memory once it has taken everything sent so far and drawn
    // it: a small Frame after it has been read and the window is idle.
    std::uint64_t settled_peak_kib() {
        EXPECT_TRUE(send_msg(host, frame({test::solid_tile(0, 0, 1, 1, 0x010203)})));
        std::uint64_t last = 0;
        // Settled: VmRSS unchanged over a few polls.
        int same = 0;
        EXPECT_TRUE(test::wait_until(
            [&] {
                const std::uint64_t now = status_kib(viewer->pid(), "VmRSS");
                same = now == last ? same + 1 : 0;
                last = now;
                return same >= 5;
            },
            30s, 100ms));
        return status_kib(viewer->pid(), "VmHWM");
    }
    void TearDown() override {
        host.shutdown_both();
        if (viewer) viewer->kill();
    }

    std::unique_ptr<test::Process> viewer;
    Stream host;
    std::string window;
};

// Frames of tiles that each claim the whole screen and decode to 64 MiB from 263 KB: the
// window loop keeps presenting and reading keys, so Escape held meanwhile is acted on at once
// and the viewer ends.
TEST_F(HostileHost, EscapeEndsTheViewerWithinASecondDuringAFrameOfBombTiles) {
    constexpr std::uint32_t SIDE = 4096;
    start(SIDE, SIDE);
    const Tile bomb = bomb_tile(SIDE, SIDE, SIDE * SIDE * 4);
    const ServerMsg bombs = frame(std::vector<Tile>(100, bomb));
    std::atomic<int> sent{0};
    auto sender = std::async(std::launch::async, [&] {
        // Until the viewer has gone and the connection fails.
        while (send_msg(host, bombs)) ++sent;
    });
    ASSERT_TRUE(test::wait_until([&] { return sent >= 2; }, 60s)) << "the viewer reads nothing";
    xdotool("mousemove --window " + window + " 20 20 keydown Escape");
    // The window loop acts on Escape at once (it took many seconds while a Frame held the
    // lock); the process then ends once the receive thread has let go.
    EXPECT_TRUE(test::wait_until(
        [&] { return viewer->stdout_text().find("VIEWER: выход.") != std::string::npos; }, 2s))
        << viewer->stdout_text() << viewer->stderr_text();
    const auto status = viewer->wait(20s);
    xdotool("keyup Escape");
    EXPECT_EQ(status, 0) << viewer->stdout_text() << viewer->stderr_text();
    host.shutdown_both();
    sender.wait();
}

// What a hostile host can make the viewer hold, against a viewer of a small screen measured in
// the same run: a maximal Hello costs no more than the window it opens, and a Frame of
// millions of tiny tiles no more than that and twice its wire size.
TEST_F(HostileHost, AMaximalHelloAndAFrameOfMillionsOfTinyTilesStayUnderTheirBounds) {
    // The window's surface: its client area, 4 bytes a pixel.
    auto window_kib = [](std::uint32_t w, std::uint32_t h) {
        const Size s = initial_client_size(w, h);
        return std::uint64_t(s.width) * std::uint64_t(s.height) * 4 / 1024;
    };
    constexpr std::uint64_t SLACK_KIB = 64u << 10;
    start(640, 360);
    const std::uint64_t baseline = settled_peak_kib();
    TearDown();

    // 16384 x 16384: a framebuffer of 1 GiB, nothing drawn on it; the window is 8192 x 8192
    // (256 MiB). A second whole copy of the screen, or a framebuffer written to clear it,
    // would add 1 GiB.
    start(16384, 16384);
    const std::uint64_t hello_peak = settled_peak_kib();
    EXPECT_LT(hello_peak, baseline + window_kib(16384, 16384) + SLACK_KIB)
        << "baseline " << baseline << " KiB";
    TearDown();

    // Three million 1 x 1 tiles, about 100 MB on the wire (a screen whose largest Frame is
    // larger than that, so the size cap lets it through).
    start(8192, 8192);
    const Tile tiny = test::solid_tile(0, 0, 1, 1, 0xFFFFFF);
    ServerMsg many = frame(std::vector<Tile>(3'000'000, tiny));
    const std::uint64_t wire_kib = encoded_size(many) >> 10;
    ASSERT_TRUE(send_msg(host, many));
    many = frame({});
    const std::uint64_t tiny_peak = settled_peak_kib();
    std::printf(
        "peaks (KiB): baseline %llu, hello %llu, tiny tiles %llu (wire %llu)\n",
        static_cast<unsigned long long>(baseline), static_cast<unsigned long long>(hello_peak),
        static_cast<unsigned long long>(tiny_peak), static_cast<unsigned long long>(wire_kib));
    EXPECT_LT(tiny_peak, baseline + window_kib(8192, 8192) + 2 * wire_kib + SLACK_KIB)
        << "baseline " << baseline << " KiB, wire " << wire_kib << " KiB";
}

}  // namespace
}  // namespace rd
