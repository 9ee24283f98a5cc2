// Secure sessions with the real programs: every pairing of a plain or secure host with a plain
// or secure viewer, each with its console lines and exit statuses, and relay mode through the
// real relay. A forwarding proxy of the test's own sits in each connection and keeps every
// byte, so the tests can say what crossed the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

// The project's headers first: Xlib's macros (Status, None) would clash with them.
#include "platform/net.h"
#include "protocol/frame.h"
#include "protocol/wire.h"
#include "secure/greeting.h"
#include "secure/handshake.h"
#include "secure/relay_secrets.h"
#include "support/support.h"
// clang-format off
#include "e2e_fixture.h"
// clang-format on
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace rd::e2e {
namespace {

// Forwards every connection made to it to `target`, keeping what went each way.
class CaptureProxy {
public:
    explicit CaptureProxy(std::string target) : target_(std::move(target)) {
        auto l = Listener::bind("127.0.0.1", 0);
        if (!l) throw std::runtime_error("proxy: " + l.error().message);
        listener_ = std::move(*l);
        port_ = listener_.local_port();
        accepting_ = std::thread([this] { accept_loop(); });
    }
    ~CaptureProxy() {
        stop_ = true;
        (void)connect_tcp(address(), std::chrono::milliseconds(1000));  // wakes the accept
        accepting_.join();
        {
            std::lock_guard lock(mutex_);
            for (auto& s : ends_) s->shutdown_both();
        }
        for (auto& t : pumps_) t.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // What the client sent (towards the target) and what it received, over every connection.
    std::string upstream() const {
        std::lock_guard lock(mutex_);
        return up_;
    }
    std::string downstream() const {
        std::lock_guard lock(mutex_);
        return down_;
    }

private:
    void accept_loop() {
        for (;;) {
            auto client = listener_.accept();
            if (stop_) return;
            if (!client) continue;
            auto server = connect_tcp(target_, std::chrono::milliseconds(5000));
            if (!server) continue;
            auto client2 = client->duplicate();
            auto server2 = server->duplicate();
            if (!client2 || !server2) continue;
            std::lock_guard lock(mutex_);
            auto c = std::make_shared<Stream>(std::move(*client));
            auto s = std::make_shared<Stream>(std::move(*server));
            auto c2 = std::make_shared<Stream>(std::move(*client2));
            auto s2 = std::make_shared<Stream>(std::move(*server2));
            ends_.insert(ends_.end(), {c, s});
            pumps_.emplace_back([this, c, s2] { pump(*c, *s2, up_); });
            pumps_.emplace_back([this, s, c2] { pump(*s, *c2, down_); });
        }
    }
    void pump(Stream& from, Stream& to, std::string& kept) {
        char buf[64 * 1024];
        for (;;) {
            auto n = from.read_some(buf, sizeof buf);
            if (!n || *n == 0) break;
            {
                std::lock_guard lock(mutex_);
                kept.append(buf, *n);
            }
            if (!to.write_all(buf, *n)) break;
        }
        from.shutdown_both();
        to.shutdown_both();
    }

    std::string target_;
    Listener listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string up_, down_;
    std::vector<std::shared_ptr<Stream>> ends_;
    std::vector<std::thread> pumps_;
    std::thread accepting_;
};

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

std::string bytes(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// How many of the test pattern's colours appear as a pixel in `wire`.
// The pattern's 48 blocks have distinct colours; a plain Frame carries each as literal bytes.
int pattern_colours_in(const std::string& wire) {
    int found = 0;
    for (int row = 0; row < HOST_H / 120; ++row) {
        for (int col = 0; col < HOST_W / 120; ++col) {
            const std::uint32_t c = pattern_colour(col * 120, row * 120);
            // A tile's pixel: red, green, blue, then 0xff.
            const char px[4] = {static_cast<char>(c >> 16 & 0xff), static_cast<char>(c >> 8 & 0xff),
                                static_cast<char>(c & 0xff), static_cast<char>(0xff)};
            found += contains(wire, std::string(px, 4));
        }
    }
    return found;
}

// The framed message a viewer sends for typing `c` alone: what a plain wire shows of it.
std::string typed_message(const std::string& c) {
    auto frame = make_frame(encode_payload(ClientMsg{InputEvent{InputEvent::Text{c}}}));
    return frame ? bytes(*frame) : std::string();
}

constexpr const char* PASSWORD = "тайна-42-пароль";
constexpr const char* TYPED = "qwz";

class SecureE2E : public HostViewerTest {
protected:
    // Types TYPED on the viewer a character at a time, each once the host's desktop has the
    // one before, so each travels in a message of its own.
    void type_and_see() {
        desktop.keysyms.clear();
        const std::string typed = TYPED;
        for (std::size_t i = 0; i < typed.size(); ++i) {
            xdotool("type " + typed.substr(i, 1));
            EXPECT_TRUE(test::wait_until(
                [&] {
                    desktop.poll();
                    return desktop.keysyms.size() > i;
                },
                20s))
                << "keys seen: " << ::testing::PrintToString(desktop.keysyms);
        }
    }
    std::string viewer_text() { return viewer->stdout_text() + viewer->stderr_text(); }
    // Asks the viewer's window to close, as a window manager's close button does, and waits
    // for the viewer to exit. (In a secure session Escape is the host's key.)
    std::optional<int> close_viewer(const std::string& window) {
        Display* d = XOpenDisplay(viewer_x.display().c_str());
        if (d == nullptr) return std::nullopt;
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = std::stoul(window);
        ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
        XCloseDisplay(d);
        return viewer->wait(20s);
    }
    // Keys typed on the viewer's window reach the host as themselves, Escape and chords too,
    // but not the menu key; a key held when the window closes is let go of on the host. The
    // viewer has exited afterwards.
    void every_key_but_the_menu_key(const std::string& window) {
        xdotool("mousemove --window " + window + " 100 100");
        desktop.keysyms.clear();
        const auto host_sees = [&](std::size_t n) {
            return test::wait_until(
                [&] {
                    desktop.poll();
                    return desktop.keysyms.size() >= n;
                },
                20s);
        };
        // F8 goes before F1: had it been sent, the host would have it before F1.
        for (const char* keys :
             {"ctrl+c", "Escape", "F8", "F1", "alt+f", "Prior", "Insert", "super"})
            xdotool(std::string("key ") + keys);
        const std::vector<KeySym> want = {XK_Control_L, XK_c,     XK_Escape, XK_F1,     XK_Alt_L,
                                          XK_f,         XK_Prior, XK_Insert, XK_Super_L};
        EXPECT_TRUE(host_sees(want.size())) << ::testing::PrintToString(desktop.keysyms);
        EXPECT_EQ(desktop.keysyms, want);

        xdotool("keydown ctrl");
        EXPECT_TRUE(host_sees(want.size() + 1)) << ::testing::PrintToString(desktop.keysyms);
        EXPECT_EQ(host_keys_down(), 1);
        EXPECT_EQ(close_viewer(window), 0) << viewer_text();
        xdotool("keyup ctrl");
        EXPECT_TRUE(test::wait_until([&] { return host_keys_down() == 0; }, 20s))
            << host_keys_down() << " keys still down on the host";
    }

    // The menu key's commands: F8 then F toggles full screen, F8 then D gives the host
    // Ctrl+Alt+Del's downs and ups, F8 twice gives it one F8; the keys that picked them never
    // reach it. Each step ends with an F1, so what came before it is all the host got.
    void menu_key_commands(const std::string& window) {
        xdotool("mousemove --window " + window + " 100 100");
        const auto geometry = [&] { return xdotool("getwindowgeometry " + window); };
        const std::string windowed =
            "Geometry: " + std::to_string(CLIENT_W) + "x" + std::to_string(CLIENT_H);
        ASSERT_NE(geometry().find(windowed), std::string::npos) << geometry();
        const auto host_sees = [&](const std::vector<KeySym>& want) {
            test::wait_until(
                [&] {
                    desktop.poll();
                    return desktop.keysyms.size() >= want.size();
                },
                20s);
            EXPECT_EQ(desktop.keysyms, want);
            desktop.keysyms.clear();
        };
        desktop.keysyms.clear();

        xdotool("key F8 f");
        EXPECT_TRUE(test::wait_until(
            [&] { return geometry().find("Geometry: 1280x1024") != std::string::npos; }, 20s))
            << "not full screen: " << geometry();
        xdotool("key F8 f");
        EXPECT_TRUE(
            test::wait_until([&] { return geometry().find(windowed) != std::string::npos; }, 20s))
            << "still full screen: " << geometry();
        xdotool("key F1");
        host_sees({XK_F1});

        xdotool("key F8 d F1");
        host_sees({XK_Control_L, XK_Alt_L, XK_Delete, XK_F1});
        EXPECT_TRUE(test::wait_until([&] { return host_keys_down() == 0; }, 20s))
            << host_keys_down() << " keys still down on the host";

        xdotool("key F8 F8 F1");
        host_sees({XK_F8, XK_F1});
    }

    // The keys down on the host's display now.
    int host_keys_down() {
        Display* d = XOpenDisplay(host_x.display().c_str());
        if (d == nullptr) return -1;
        char keys[32];
        XQueryKeymap(d, keys);
        XCloseDisplay(d);
        int n = 0;
        for (const char k : keys) n += __builtin_popcount(static_cast<unsigned char>(k));
        return n;
    }
};

// Each pairing of the greeting: a session where both sides agree, and otherwise an end at once
// with a line on both sides and the viewer's status 1. Each runs through the capturing proxy.
TEST_F(SecureE2E, GreetingsOfPlainAndSecureHostsAndViewers) {
    struct Case {
        const char* name;
        std::vector<std::string> host_flags;
        std::vector<std::string> viewer_flags;
        bool session;             // the viewer shows the screen and forwards input
        bool secure_wire;         // the host's first frame is the secure greeting
        std::string viewer_line;  // in the viewer's output ({addr}: the host's address)
        std::string host_line;    // in the host's output
    };
    const std::string pw = PASSWORD;
    const Case cases[] = {
        {"plain host, plain viewer",
         {},
         {},
         true,
         false,
         "VIEWER: экран хоста 960x720",
         "отключился (закрыл соединение)."},
        {"secure host, viewer with the password",
         {"--secure", "--password", pw},
         {"--password", pw},
         true,
         true,
         "VIEWER: экран хоста 960x720",
         "отключился (закрыл соединение)."},
        {"secure host, secure viewer",
         {"--secure", "--password", pw},
         {"--secure", "--password", pw},
         true,
         true,
         "VIEWER: экран хоста 960x720",
         "отключился (закрыл соединение)."},
        {"plain host, viewer with a password only",
         {},
         {"--password", pw},
         true,
         false,
         "VIEWER: внимание: хост {addr} не предлагает защищённый сеанс — соединение без "
         "шифрования.",
         "отключился (закрыл соединение)."},
        {"secure host, plain viewer",
         {"--secure", "--password", pw},
         {},
         false,
         true,
         "Error: \"хост {addr} принимает только защищённый сеанс: задайте --password ПАРОЛЬ\"",
         "отключился (зритель без защищённого сеанса не принят: хост требует пароль)."},
        {"plain host, secure viewer",
         {},
         {"--secure", "--password", pw},
         false,
         false,
         "Error: \"хост {addr} не предлагает защищённый сеанс\"",
         "отключился (закрыл соединение)."},
        {"wrong password",
         {"--secure", "--password", pw},
         {"--password", "не тот"},
         false,
         true,
         "Error: \"неверный пароль\"",
         "отключился (неверный пароль)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string address = start_lan_host(c.host_flags);
        ASSERT_FALSE(address.empty()) << host->stdout_text();
        CaptureProxy proxy(address);
        std::vector<std::string> argv{test::native_bin_dir() + "/viewer", proxy.address()};
        argv.insert(argv.end(), c.viewer_flags.begin(), c.viewer_flags.end());
        start_viewer(argv, {{"DISPLAY", viewer_x.display()}});
        const std::string viewer_line =
            std::regex_replace(c.viewer_line, std::regex("\\{addr\\}"), proxy.address());

        if (c.session) {
            const std::string window = find_viewer_window();
            ASSERT_FALSE(window.empty()) << viewer_text();
            ASSERT_TRUE(wait_fitted_screen());
            type_and_see();
            if (c.secure_wire) {
                EXPECT_EQ(close_viewer(window), 0) << viewer_text();
            } else {
                EXPECT_EQ(escape(window), 0) << viewer_text();
            }
        } else {
            EXPECT_EQ(viewer->wait(30s), 1) << viewer_text();
        }
        EXPECT_TRUE(contains(viewer_text(), viewer_line)) << viewer_text();
        EXPECT_TRUE(
            test::wait_until([&] { return contains(host->stdout_text(), c.host_line); }, 20s))
            << host->stdout_text();

        const std::string down = proxy.downstream();
        const std::string up = proxy.upstream();
        const auto mark = std::string(secure::SECURE_MARK.begin(), secure::SECURE_MARK.end());
        if (c.secure_wire) {
            ASSERT_GE(down.size(), 8u);
            EXPECT_EQ(down.substr(4, 4), mark);
        } else {
            // The plain greeting, byte for byte: the host's Hello frame comes first.
            auto hello = make_frame(encode_payload(
                ServerMsg{ServerMsg::Hello{HOST_W, HOST_H, Perms{true, true, false, false}}}));
            ASSERT_TRUE(hello);
            EXPECT_EQ(down.substr(0, hello->size()), bytes(*hello));
        }
        if (c.session && c.secure_wire) {
            EXPECT_LE(pattern_colours_in(down), 2) << "the screen crossed the wire";
            EXPECT_FALSE(contains(up, typed_message("q"))) << "a typed key crossed the wire";
        }
        if (c.session && !c.secure_wire) {
            // The scans see what a plain wire carries, so their silence above means something.
            EXPECT_GE(pattern_colours_in(down), 40);
            EXPECT_TRUE(contains(up, typed_message("q")));
        }
        EXPECT_FALSE(contains(down + up, pw)) << "the password crossed the wire";
        viewer.reset();
        host.reset();
    }
}

// In a secure session every key reaches the host as itself, Escape and chords too, but the
// viewer's menu key, which gives full screen, Ctrl+Alt+Del and an F8 for the host; a key held
// when the window closes is let go of on the host.
TEST_F(SecureE2E, EveryKeyButTheMenuKeyReachesTheHostAndNoneStaysDown) {
    const std::string address = start_lan_host({"--secure", "--password", PASSWORD});
    ASSERT_FALSE(address.empty()) << host->stdout_text();
    start_viewer({test::native_bin_dir() + "/viewer", address, "--password", PASSWORD},
                 {{"DISPLAY", viewer_x.display()}});
    const std::string window = find_viewer_window();
    ASSERT_FALSE(window.empty()) << viewer_text();
    ASSERT_TRUE(wait_fitted_screen());
    EXPECT_NE(viewer->stdout_text().find("Открываю окно (F8, затем Q — выход)."), std::string::npos)
        << viewer_text();
    menu_key_commands(window);
    every_key_but_the_menu_key(window);
}

// Refused at start, as every command line that cannot do what it says.
TEST_F(SecureE2E, ASecureHostNeedsAPassword) {
    const std::string host = test::native_bin_dir() + "/host";
    const struct {
        std::vector<std::string> argv;
        std::string error;
    } cases[] = {
        {{host, "--secure"}, "Error: --secure действует только с --password"},
        {{host, "--secure", "--password", ""}, "Error: у параметра --password нет значения"},
    };
    for (const auto& c : cases) {
        Process p({.argv = c.argv, .env_set = {{"DISPLAY", host_x.display()}}});
        EXPECT_EQ(p.wait(30s), 2);
        EXPECT_EQ(p.stderr_text(), c.error + "\nСправка: host --help\n");
    }
}

// Relay mode: both sides --secure through the real relay. The proxy sits between the viewer and
// the relay, so it holds every byte the relay forwarded to and from the viewer.
TEST_F(SecureE2E, ThroughTheRelayNeitherScreenNorKeysNorPasswordCrossIt) {
    const std::uint16_t relay_port = start_relay(0, {"--metrics", "127.0.0.1:0"});
    ASSERT_NE(relay_port, 0);
    const std::string server = "127.0.0.1:" + std::to_string(relay_port);
    const std::string pw = PASSWORD;
    start_host({test::native_bin_dir() + "/host", "--server", server, "--id", "office",
                "--password", pw, "--secure"},
               {{"DISPLAY", host_x.display()}}, "Жду зрителя");
    ASSERT_TRUE(
        test::wait_until([&] { return contains(relay->stdout_text(), "зарегистрировано"); }, 20s))
        << relay->stdout_text();

    CaptureProxy proxy(server);
    start_viewer({test::native_bin_dir() + "/viewer", "--server", proxy.address(), "--id", "office",
                  "--password", pw, "--secure"},
                 {{"DISPLAY", viewer_x.display()}});
    const std::string window = find_viewer_window();
    ASSERT_FALSE(window.empty()) << viewer_text();
    ASSERT_TRUE(wait_fitted_screen());
    type_and_see();
    EXPECT_EQ(close_viewer(window), 0) << viewer_text();
    EXPECT_TRUE(test::wait_until(
        [&] {
            return contains(host->stdout_text(), "HOST: зритель отключился (закрыл соединение).");
        },
        20s))
        << host->stdout_text();

    const std::string down = proxy.downstream();
    const std::string up = proxy.upstream();
    EXPECT_GT(down.size(), 10'000u) << "the screen did travel";
    EXPECT_LE(pattern_colours_in(down), 2) << "the screen crossed the relay";
    EXPECT_FALSE(contains(up, typed_message("q"))) << "a typed key crossed the relay";
    EXPECT_FALSE(contains(up + down, pw)) << "the password crossed the relay";
    // Nor does the relay keep it anywhere it tells.
    const std::string logs = relay->stdout_text() + relay->stderr_text();
    EXPECT_FALSE(contains(logs, pw)) << logs;
    std::smatch mm;
    ASSERT_TRUE(std::regex_search(logs, mm, std::regex("RELAY: метрики на порту ([0-9]+)")))
        << logs;
    const std::string metrics =
        test::run_capture("curl -s http://127.0.0.1:" + mm[1].str() + "/metrics");
    EXPECT_TRUE(contains(metrics, "# TYPE")) << metrics;
    EXPECT_FALSE(contains(metrics, pw));
}

// Guessers from many loopback addresses against a secure LAN host: the checks the host makes of
// their passwords stay at about two a second however many addresses they bring, and the real
// viewer, arriving in the middle of it, still gets in.
TEST_F(SecureE2E, GuessesFromManyAddressesAreSlowedAndTheRealViewerGetsIn) {
    const std::string address = start_lan_host({"--secure", "--password", PASSWORD});
    ASSERT_FALSE(address.empty()) << host->stdout_text();
    const int port = std::stoi(address.substr(address.rfind(':') + 1));

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::mutex mutex;
    std::vector<Clock::duration> checked;  // when each wrong password was refused
    std::atomic<bool> stop{false};
    std::vector<std::thread> guessers;
    for (int i = 0; i < 12; ++i) {
        guessers.emplace_back([&, i] {
            const std::string source = "127.0.3." + std::to_string(10 + i);
            while (!stop) {
                const int fd = test::connect_from(source, port);
                if (fd < 0) continue;
                Stream s(fd);
                auto first = secure::read_host_first_frame(s, 30s);
                if (!first || !first->secure) continue;
                secure::SecureOptions o;
                const std::string guess = "guess" + std::to_string(i);
                o.prs = secure::Bytes(guess.begin(), guess.end());
                auto session = secure::viewer_handshake(s, *first, o);
                if (!session && session.error().refusal == secure::Refusal::WrongPassword) {
                    std::lock_guard lock(mutex);
                    checked.push_back(Clock::now() - start);
                }
            }
        });
    }
    auto checked_by = [&](Clock::duration t) {
        std::lock_guard lock(mutex);
        return std::count_if(checked.begin(), checked.end(), [&](auto at) { return at <= t; });
    };
    // The attack is under way: the free failures are spent.
    EXPECT_TRUE(test::wait_until([&] { return checked_by(Clock::duration::max()) >= 6; }, 30s));

    start_viewer({test::native_bin_dir() + "/viewer", address, "--password", PASSWORD},
                 {{"DISPLAY", viewer_x.display()}});
    const std::string window = find_viewer_window();
    EXPECT_FALSE(window.empty()) << viewer_text() << host->stdout_text();
    const bool shown = wait_fitted_screen().has_value();
    EXPECT_TRUE(shown) << viewer_text();

    // A window of a few seconds well into the attack.
    const auto from = Clock::now() - start;
    std::this_thread::sleep_for(6s);
    const auto to = Clock::now() - start;
    stop = true;
    const auto in_window = checked_by(to) - checked_by(from);
    const double seconds = std::chrono::duration<double>(to - from).count();
    EXPECT_LE(in_window, static_cast<long>(2 * seconds) + 4)
        << in_window << " passwords checked in " << seconds << " s";
    EXPECT_GE(in_window, 1) << "the guessers were not checked at all";
    if (!window.empty()) EXPECT_EQ(close_viewer(window), 0);
    host.reset();  // ends the guessers' connections
    for (auto& t : guessers) t.join();
}

// Guessers that hold every login they can get from many loopback addresses, more connections
// than the host has viewer slots, each answering nothing once the host greets it: the real
// viewer, arriving while they keep every pending login taken, still gets in.
TEST_F(SecureE2E, GuessersHoldingEveryLoginSlotCannotLockOutTheRealViewer) {
    const std::string address = start_lan_host({"--secure", "--password", PASSWORD});
    ASSERT_FALSE(address.empty()) << host->stdout_text();
    const int port = std::stoi(address.substr(address.rfind(':') + 1));

    constexpr int SOURCES = 24;     // more than viewer slots / connections per source
    constexpr int CONNECTIONS = 6;  // from each source, more than it may hold
    std::atomic<bool> stop{false};
    std::vector<std::thread> holders;
    for (int i = 0; i < SOURCES * CONNECTIONS; ++i) {
        holders.emplace_back([&, i] {
            const std::string source = "127.0.6." + std::to_string(10 + i / CONNECTIONS);
            while (!stop) {
                const int fd = test::connect_from(source, port);
                if (fd < 0) continue;
                Stream s(fd);
                // Holds the connection, silent, until the host closes it; a connection turned
                // away at once comes back after a pause, so the host's console is not flooded.
                const auto since = std::chrono::steady_clock::now();
                std::uint8_t buf[4096];
                while (!stop) {
                    auto ready = s.wait_readable(200ms);
                    if (!ready) break;
                    if (!*ready) continue;
                    auto got = s.read_some(buf, sizeof buf);
                    if (!got || *got == 0) break;
                }
                if (std::chrono::steady_clock::now() - since < 100ms)
                    std::this_thread::sleep_for(100ms);
            }
        });
    }
    auto host_says = [&](const std::string& text) {
        return host->stdout_text().find(text) != std::string::npos;
    };
    // The attack holds every pending login (newcomers are turned away), and the host has seen
    // the guessers fail: their silent handshakes ran out of time.
    EXPECT_TRUE(test::wait_until([&] { return host_says("входов уже"); }, 30s))
        << host->stdout_text();
    // Every guessing source has had a handshake run out of time: none of them looks new.
    auto sources_failed = [&] {
        std::set<std::string> seen;
        const std::string out = host->stdout_text();
        const std::regex line(
            "зритель (127\\.0\\.6\\.[0-9]+):[0-9]+ отключился \\(зритель не "
            "завершил рукопожатие вовремя");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), line);
             it != std::sregex_iterator(); ++it)
            seen.insert((*it)[1].str());
        return seen.size();
    };
    EXPECT_TRUE(test::wait_until([&] { return sources_failed() == SOURCES; }, 120s))
        << sources_failed() << " of " << SOURCES << " sources failed";

    start_viewer({test::native_bin_dir() + "/viewer", address, "--password", PASSWORD},
                 {{"DISPLAY", viewer_x.display()}});
    const std::string window = find_viewer_window();
    EXPECT_FALSE(window.empty()) << viewer_text() << host->stdout_text();
    const bool shown = wait_fitted_screen().has_value();
    EXPECT_TRUE(shown) << viewer_text();
    stop = true;
    if (!window.empty()) EXPECT_EQ(close_viewer(window), 0);
    host.reset();
    for (auto& t : holders) t.join();
}

// The Windows viewer under Wine in a secure session with the Linux host.
TEST_F(SecureE2E, WindowsViewerUnderWineInASecureSessionWithTheLinuxHost) {
    if (!test::windows_bin_dir() || !test::wine_prefix()) {
        GTEST_SKIP()
            << "RD_WINDOWS_BIN_DIR and RD_WINEPREFIX are not set (the Windows test run sets them)";
    }
    const std::string address = start_lan_host({"--secure", "--password", PASSWORD});
    ASSERT_FALSE(address.empty()) << host->stdout_text();
    start_viewer({"wine", *test::windows_bin_dir() + "/viewer.exe", address, "--secure",
                  "--password", PASSWORD},
                 wine_env(viewer_x.display()));
    ASSERT_TRUE(test::wait_until(
        [&] { return contains(viewer->stdout_text(), "экран хоста 960x720"); }, 60s))
        << viewer_text() << host->stdout_text();
    EXPECT_TRUE(wait_fitted_screen());
    const std::string window = find_viewer_window();
    ASSERT_FALSE(window.empty());
    menu_key_commands(window);
    every_key_but_the_menu_key(window);
    EXPECT_TRUE(test::wait_until(
        [&] { return contains(host->stdout_text(), "отключился (закрыл соединение)."); }, 20s))
        << host->stdout_text();
}

// A relay that knows the verifier could run the handshake with password guesses as often as the
// host registers again: the host paces them like one source's, and the real viewer still gets in.
TEST_F(SecureE2E, GuessesThroughTheRelayArePacedAndTheRealViewerGetsIn) {
    const std::uint16_t relay_port = start_relay();
    ASSERT_NE(relay_port, 0);
    const std::string server = "127.0.0.1:" + std::to_string(relay_port);
    start_host({test::native_bin_dir() + "/host", "--server", server, "--id", "office",
                "--password", PASSWORD, "--secure"},
               {{"DISPLAY", host_x.display()}}, "Жду зрителя");
    auto secrets = secure::derive_relay_secrets(PASSWORD, "office");
    ASSERT_TRUE(secrets);

    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> checked;  // when each guess was refused
    // One guess: paired by the relay with the right verifier, then a wrong password.
    auto guess = [&] {
        auto s = connect_tcp(server, 5s);
        if (!s) return;
        if (!send_msg(*s, RelayRequest{RelayRequest::Viewer{"office", secrets->verifier}})) return;
        auto reply = recv_relay_reply(*s);
        if (!reply || !reply->positive()) return;  // the host is registering again
        auto first = secure::read_host_first_frame(*s, 30s);
        if (!first || !first->secure) return;
        secure::SecureOptions o;
        o.prs = secure::Bytes{'g', 'u', 'e', 's', 's'};
        o.channel = "office";
        auto session = secure::viewer_handshake(*s, *first, o);
        if (!session && session.error().refusal == secure::Refusal::WrongPassword)
            checked.push_back(Clock::now());
    };
    const auto start = Clock::now();
    while (Clock::now() - start < 8s) guess();  // the measurement window
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(checked.size(), 1u) << "no guess was checked";
    EXPECT_LE(checked.size(), static_cast<std::size_t>(2 * seconds) + 4)
        << checked.size() << " guesses checked in " << seconds << " s";

    start_viewer({test::native_bin_dir() + "/viewer", "--server", server, "--id", "office",
                  "--password", PASSWORD, "--secure"},
                 {{"DISPLAY", viewer_x.display()}});
    const std::string window = find_viewer_window();
    ASSERT_FALSE(window.empty()) << viewer_text() << host->stdout_text();
    EXPECT_TRUE(wait_fitted_screen());
    EXPECT_EQ(close_viewer(window), 0);
}

}  // namespace
}  // namespace rd::e2e
