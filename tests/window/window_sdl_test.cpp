// The SDL window on a private X server: what it draws is read back from a separate X
// connection, and input is generated with XTest (and xdotool for typed text), as a user's
// keyboard and mouse would produce it.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "support/support.h"
#include "window/char_sink.h"
#include "window/window.h"

// Xlib last: its macros (Status, None, Bool) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// SDL's video start-up opens a D-Bus connection whose one-time set-up libdbus never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace rd {

void PrintTo(const KeyEvent& k, std::ostream* os) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s 0x%X", k.down ? "down" : "up", k.code);
    *os << buf;
}

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t BLACK = 0x000000;
constexpr std::uint32_t WHITE = 0xFFFFFF;
constexpr std::uint32_t RED = 0xFF0000;
constexpr std::uint32_t GREEN = 0x00FF00;

class SdlWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb_ = std::make_unique<test::Xvfb>(1024, 768);
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        dpy_ = XOpenDisplay(xvfb_->display().c_str());
        ASSERT_NE(dpy_, nullptr);
    }
    void TearDown() override {
        win_.reset();
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
    }

    // Creates the window and finds it on the X server by its title.
    void open(int w, int h, const char* title = "rd window test") {
        auto r = Window::create_window(title, w, h);
        ASSERT_TRUE(r) << r.error().message;
        win_ = std::move(*r);
        ASSERT_TRUE(test::wait_until(
            [&] {
                present();
                xwin_ = find_window(title);
                return xwin_ != 0;
            },
            5s));
    }

    ::Window find_window(const char* title) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        ::Window found = 0;
        XSync(dpy_, False);
        if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n)) return 0;
        for (unsigned i = 0; i < n && found == 0; ++i) {
            char* name = nullptr;
            if (XFetchName(dpy_, children[i], &name) && name != nullptr) {
                if (std::string(name) == title) found = children[i];
                XFree(name);
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    void set_image(int w, int h, std::vector<std::uint32_t> px) {
        iw_ = w;
        ih_ = h;
        img_ = std::move(px);
    }
    void present() {
        auto ok = win_->present(img_.data(), img_.size(), iw_, ih_);
        ASSERT_TRUE(ok) << ok.error().message;
    }
    // Presents until `cond` holds, or fails after a deadline.
    bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds t = 5s) {
        return test::wait_until(
            [&] {
                present();
                return cond();
            },
            t, 5ms);
    }

    // Top-left corner of the client area on the screen.
    std::pair<int, int> origin() { return origin_on(dpy_); }
    std::pair<int, int> origin_on(Display* d) {
        int x = 0, y = 0;
        ::Window child = 0;
        XTranslateCoordinates(d, xwin_, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        return {x, y};
    }
    // The pixel the screen shows at client coordinates (x, y).
    std::uint32_t pixel(int x, int y) {
        const auto [ox, oy] = origin();
        XImage* im =
            XGetImage(dpy_, DefaultRootWindow(dpy_), ox + x, oy + y, 1, 1, AllPlanes, ZPixmap);
        if (im == nullptr) return 0xDEADBEEF;
        const auto v = static_cast<std::uint32_t>(XGetPixel(im, 0, 0)) & 0xFFFFFF;
        XDestroyImage(im);
        return v;
    }
    struct Probe {
        int x, y;
        std::uint32_t want;
    };
    bool shows(const std::vector<Probe>& probes) {
        for (const Probe& p : probes) {
            if (pixel(p.x, p.y) != p.want) return false;
        }
        return true;
    }
    std::string describe(const std::vector<Probe>& probes) {
        std::string s;
        for (const Probe& p : probes) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "(%d,%d)=%06x want %06x ", p.x, p.y, pixel(p.x, p.y),
                          p.want);
            s += buf;
        }
        return s;
    }

    void focus() {
        const auto [ox, oy] = origin();
        XTestFakeMotionEvent(dpy_, -1, ox + 5, oy + 5, CurrentTime);
        XSetInputFocus(dpy_, xwin_, RevertToPointerRoot, CurrentTime);
        XSync(dpy_, False);
        for (int i = 0; i < 3; ++i) present();
    }
    void key(KeySym sym, bool down) {
        const KeyCode code = XKeysymToKeycode(dpy_, sym);
        ASSERT_NE(code, 0) << sym;
        XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
        XFlush(dpy_);
    }
    void button(unsigned b, bool down) {
        XTestFakeButtonEvent(dpy_, b, down ? True : False, CurrentTime);
        XFlush(dpy_);
    }
    // Waits until the window's event queue holds a button release. XTest's press and release
    // are separate requests, and the window's connection may receive them in separate reads
    // (on a busy machine a present can run in between); once the release is queued, the
    // press before it is too, and the next present handles both.
    bool release_queued() {
        return test::wait_until(
            [] {
                SDL_PumpEvents();
                return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_MOUSEBUTTONUP,
                                      SDL_MOUSEBUTTONUP) > 0;
            },
            5s, 1ms);
    }
    void move_pointer(int root_x, int root_y) {
        XTestFakeMotionEvent(dpy_, -1, root_x, root_y, CurrentTime);
        XFlush(dpy_);
    }

    std::unique_ptr<test::Xvfb> xvfb_;
    Display* dpy_ = nullptr;
    std::unique_ptr<Window> win_;
    ::Window xwin_ = 0;
    int iw_ = 1, ih_ = 1;
    std::vector<std::uint32_t> img_{WHITE};
};

TEST_F(SdlWindowTest, ClientAreaHasTheRequestedSize) {
    for (Size s : {Size{960, 540}, Size{640, 360}, Size{1920, 1080}}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        open(s.width, s.height);
        EXPECT_EQ(win_->client_size().width, s.width);
        EXPECT_EQ(win_->client_size().height, s.height);
        XWindowAttributes a{};
        ASSERT_TRUE(XGetWindowAttributes(dpy_, xwin_, &a));
        EXPECT_EQ(a.width, s.width);
        EXPECT_EQ(a.height, s.height);
        EXPECT_TRUE(win_->window_open());
        win_.reset();
        XSync(dpy_, False);
        EXPECT_EQ(find_window("rd window test"), 0u) << "closing destroys the window";
    }
}

TEST_F(SdlWindowTest, DrawsImageFittedWithBlackBandsAndFollowsResize) {
    open(300, 100);
    // Fill the whole client first, so the bands below are shown to be painted, not left over.
    set_image(3, 1, {WHITE, WHITE, WHITE});
    const std::vector<Probe> full = {
        {0, 0, WHITE}, {299, 99, WHITE}, {10, 50, WHITE}, {290, 50, WHITE}};
    ASSERT_TRUE(pump_until([&] { return shows(full); })) << describe(full);

    // 2 x 1 into 300 x 100: drawn 200 wide at x = 50, bands of 50 columns.
    set_image(2, 1, {RED, GREEN});
    const std::vector<Probe> side = {{0, 50, BLACK},   {49, 0, BLACK},  {50, 0, RED},
                                     {149, 99, RED},   {150, 0, GREEN}, {249, 99, GREEN},
                                     {250, 50, BLACK}, {299, 99, BLACK}};
    ASSERT_TRUE(pump_until([&] { return shows(side); })) << describe(side);
    EXPECT_EQ(win_->placement().image, (Rect{50, 0, 200, 100}));
    EXPECT_TRUE(win_->placement().bands);

    // Resized to 200 x 200 by the window system: bands of 50 rows above and below.
    XResizeWindow(dpy_, xwin_, 200, 200);
    XFlush(dpy_);
    ASSERT_TRUE(pump_until(
        [&] { return win_->client_size().width == 200 && win_->client_size().height == 200; }));
    const std::vector<Probe> top = {{100, 0, BLACK},   {100, 49, BLACK}, {0, 50, RED},
                                    {99, 149, RED},    {100, 50, GREEN}, {199, 149, GREEN},
                                    {100, 150, BLACK}, {199, 199, BLACK}};
    ASSERT_TRUE(pump_until([&] { return shows(top); })) << describe(top);
    EXPECT_EQ(win_->placement().image, (Rect{0, 50, 200, 100}));
}

TEST_F(SdlWindowTest, ShrunkImageIsAreaAveraged) {
    open(300, 100);
    // A 1-pixel checkerboard of 600 x 100 drawn 300 x 50 between bands of 25 rows: each
    // drawn pixel averages two black and two white ones.
    std::vector<std::uint32_t> board(600 * 100);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 600; ++x) board[y * 600 + x] = (x + y) % 2 ? WHITE : BLACK;
    }
    set_image(600, 100, std::move(board));
    const std::vector<Probe> grey = {{0, 0, BLACK},       {299, 24, BLACK},    {0, 25, 0x808080},
                                     {151, 50, 0x808080}, {299, 74, 0x808080}, {150, 75, BLACK},
                                     {299, 99, BLACK}};
    ASSERT_TRUE(pump_until([&] { return shows(grey); })) << describe(grey);
    EXPECT_EQ(win_->placement().image, (Rect{0, 25, 300, 50}));
}

TEST_F(SdlWindowTest, WakeDrawsTheChangedRowsDuringThePacingWait) {
    struct Case {
        const char* name;
        int iw, ih;                // the image, in a 300 x 100 window
        Rows rows;                 // rewritten green by the wake handler
        Probe red;                 // a client pixel still red
        std::vector<Probe> green;  // client pixels turned green
    };
    const Case cases[] = {
        {"shrunk, the bottom half redrawn alone",
         600,
         200,
         {100, 200},
         {150, 49, RED},
         {{0, 50, GREEN}, {299, 99, GREEN}}},
        {"enlarged, redrawn whole",
         3,
         2,
         {1, 2},
         {150, 49, RED},
         {{75, 50, GREEN}, {224, 99, GREEN}}},
    };
    open(300, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        win_->set_frame_rate(0);
        set_image(c.iw, c.ih,
                  std::vector<std::uint32_t>(static_cast<std::size_t>(c.iw) * c.ih, RED));
        ASSERT_TRUE(pump_until([&] { return pixel(150, 80) == RED && pixel(150, 20) == RED; }));
        win_->set_wake_handler([&]() -> std::optional<Rows> {
            for (int y = c.rows.begin; y < c.rows.end; ++y) {
                std::fill_n(img_.begin() + static_cast<std::ptrdiff_t>(y) * c.iw, c.iw, GREEN);
            }
            return c.rows;
        });
        // One present with a 1 s pacing wait; another thread wakes the window and watches
        // the screen through its own connection while that present is still waiting.
        win_->set_frame_rate(1);
        std::atomic<bool> waiting{true};
        std::atomic<bool> shown_while_waiting{false};
        std::uint32_t red_then = 0;
        std::thread watcher([&, signal = win_->wake_signal()] {
            Display* d = XOpenDisplay(xvfb_->display().c_str());
            if (d == nullptr) return;
            auto at = [&](const Probe& p) {
                const auto [ox, oy] = origin_on(d);
                XImage* im = XGetImage(d, DefaultRootWindow(d), ox + p.x, oy + p.y, 1, 1, AllPlanes,
                                       ZPixmap);
                const std::uint32_t v =
                    im ? static_cast<std::uint32_t>(XGetPixel(im, 0, 0)) & 0xFFFFFF : 0;
                if (im) XDestroyImage(im);
                return v;
            };
            signal->wake();
            while (waiting) {
                if (std::ranges::all_of(c.green, [&](const Probe& p) { return at(p) == p.want; })) {
                    red_then = at(c.red);
                    shown_while_waiting = waiting.load();
                    break;
                }
            }
            XCloseDisplay(d);
        });
        present();
        waiting = false;
        watcher.join();
        EXPECT_TRUE(shown_while_waiting);
        EXPECT_EQ(red_then, c.red.want);
        win_->set_wake_handler(nullptr);
    }
}

TEST_F(SdlWindowTest, UnchangedImageIsRedrawnAfterExpose) {
    open(200, 100);
    set_image(2, 1, {RED, RED});
    const std::vector<Probe> red = {{0, 0, RED}, {199, 99, RED}};
    ASSERT_TRUE(pump_until([&] { return shows(red); })) << describe(red);
    // Cover the window with another one and take it away: the exposed part must be drawn
    // again even though the caller says the image did not change.
    const auto [ox, oy] = origin();
    XSetWindowAttributes attrs{};
    attrs.background_pixel = WHITE;
    attrs.override_redirect = True;
    ::Window cover =
        XCreateWindow(dpy_, DefaultRootWindow(dpy_), ox, oy, 200, 100, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
    XMapRaised(dpy_, cover);
    XSync(dpy_, False);
    ASSERT_TRUE(test::wait_until([&] { return pixel(100, 50) == WHITE; }, 5s));
    XDestroyWindow(dpy_, cover);
    XSync(dpy_, False);
    ASSERT_TRUE(test::wait_until(
        [&] {
            EXPECT_TRUE(win_->present(img_.data(), img_.size(), iw_, ih_, false));
            return shows(red);
        },
        5s))
        << describe(red);
}

TEST_F(SdlWindowTest, KeysByScanCodeKeypadTwinsApart) {
    open(300, 200);
    focus();
    struct Case {
        KeySym sym;
        Key want;
        Key twin;
    };
    const Case cases[] = {
        {XK_Down, Key::Down, Key::KeypadDown},
        {XK_KP_Down, Key::KeypadDown, Key::Down},
        {XK_Left, Key::Left, Key::KeypadLeft},
        {XK_KP_Left, Key::KeypadLeft, Key::Left},
        {XK_Home, Key::Home, Key::KeypadHome},
        {XK_KP_Home, Key::KeypadHome, Key::Home},
        {XK_Return, Key::Enter, Key::KeypadEnter},
        {XK_KP_Enter, Key::KeypadEnter, Key::Enter},
        {XK_Delete, Key::Delete, Key::KeypadDelete},
        {XK_BackSpace, Key::Backspace, Key::Delete},
        {XK_Tab, Key::Tab, Key::Escape},
        {XK_Escape, Key::Escape, Key::Tab},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XKeysymToString(c.sym));
        key(c.sym, true);
        ASSERT_TRUE(pump_until([&] { return win_->key_held(c.want); }));
        present();  // the press is listed after the next present's hold-time step
        EXPECT_EQ(win_->poll_key_presses(), std::vector<Key>{c.want});
        EXPECT_FALSE(win_->key_held(c.twin));
        key(c.sym, false);
        ASSERT_TRUE(pump_until([&] { return !win_->key_held(c.want); }));
    }
    // A tap whose press and release arrive together is still listed, once.
    key(XK_Right, true);
    key(XK_Right, false);
    int listed = 0;
    ASSERT_TRUE(pump_until([&] {
        for (Key k : win_->poll_key_presses()) listed += k == Key::Right;
        return listed > 0;
    }));
    for (int i = 0; i < 3; ++i) {
        present();
        EXPECT_TRUE(win_->poll_key_presses().empty());
    }
    EXPECT_EQ(listed, 1);
}

// Every key change reaches key_events in order, numbered by its physical key, whichever
// character the layout gives it; keys the layer tracks otherwise are no exception.
TEST_F(SdlWindowTest, KeyEventsByPhysicalKeyInOrder) {
    open(300, 200);
    focus();
    // X keycodes of the evdev map (Linux code + 8), as the keyboard sends them.
    struct Press {
        unsigned keycode;
        bool down;
    };
    const Press presses[] = {
        {37, true},  {54, true},   {54, false}, {37, false},   // Ctrl+C
        {64, true},  {41, true},   {41, false}, {64, false},   // Alt+F
        {108, true}, {26, true},   {26, false}, {108, false},  // AltGr+E
        {133, true}, {133, false},                             // Super
        {67, true},  {67, false},  {71, true},  {71, false},   // F1, F5
        {112, true}, {112, false}, {117, true}, {117, false},  // PageUp, PageDown
        {118, true}, {118, false}, {80, true},  {80, false},   // Insert, keypad 8
        {111, true}, {111, false}, {104, true}, {104, false},  // Up, keypad Enter
        {94, true},  {94, false},  {9, true},   {9, false},    // ISO key, Escape
        {135, true}, {135, false}, {127, true}, {127, false},  // Menu, Pause
    };
    const std::vector<KeyEvent> want = {
        {0x1D, true},  {0x2E, true},   {0x2E, false}, {0x1D, false},  {0x38, true},  {0x21, true},
        {0x21, false}, {0x38, false},  {0x138, true}, {0x12, true},   {0x12, false}, {0x138, false},
        {0x15B, true}, {0x15B, false}, {0x3B, true},  {0x3B, false},  {0x3F, true},  {0x3F, false},
        {0x149, true}, {0x149, false}, {0x151, true}, {0x151, false}, {0x152, true}, {0x152, false},
        {0x48, true},  {0x48, false},  {0x148, true}, {0x148, false}, {0x11C, true}, {0x11C, false},
        {0x56, true},  {0x56, false},  {0x01, true},  {0x01, false},  {0x15D, true}, {0x15D, false},
        {0x45, true},  {0x45, false},
    };
    for (const Press& p : presses) {
        XTestFakeKeyEvent(dpy_, p.keycode, p.down ? True : False, CurrentTime);
    }
    XFlush(dpy_);
    std::vector<KeyEvent> got;
    EXPECT_TRUE(pump_until([&] {
        const std::vector<KeyEvent> e = win_->key_events();
        got.insert(got.end(), e.begin(), e.end());
        return got.size() >= want.size();
    }));
    EXPECT_EQ(got, want);
}

// The keyboard focus moves to another window with keys held: their ups go there, so the
// window reports an up for each itself, and nothing more when the keys are then let go.
TEST_F(SdlWindowTest, FocusLossReleasesEveryHeldKey) {
    open(300, 200);
    focus();
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    const ::Window other =
        XCreateWindow(dpy_, DefaultRootWindow(dpy_), 600, 500, 50, 50, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    XMapWindow(dpy_, other);
    for (unsigned code : {37u, 50u, 38u})
        XTestFakeKeyEvent(dpy_, code, True, CurrentTime);  // Ctrl, Shift, A
    XFlush(dpy_);
    std::vector<KeyEvent> got;
    const auto collect = [&](std::size_t n) {
        return pump_until([&] {
            const std::vector<KeyEvent> e = win_->key_events();
            got.insert(got.end(), e.begin(), e.end());
            return got.size() >= n;
        });
    };
    ASSERT_TRUE(collect(3));
    ASSERT_EQ(got, (std::vector<KeyEvent>{{0x1D, true}, {0x2A, true}, {0x1E, true}}));
    got.clear();
    XSetInputFocus(dpy_, other, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
    ASSERT_TRUE(collect(3));
    // In any order: SDL may let go of them itself, in its own order, before the focus event.
    std::ranges::sort(got, {}, &KeyEvent::code);
    EXPECT_EQ(got, (std::vector<KeyEvent>{{0x1D, false}, {0x1E, false}, {0x2A, false}}));
    got.clear();
    for (unsigned code : {38u, 50u, 37u}) XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSetInputFocus(dpy_, xwin_, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
    for (int i = 0; i < 5; ++i) {
        present();
        const std::vector<KeyEvent> e = win_->key_events();
        got.insert(got.end(), e.begin(), e.end());
    }
    EXPECT_TRUE(got.empty()) << got.size() << " more key events";
    XDestroyWindow(dpy_, other);
    XSync(dpy_, False);
}

// With only the input method's text wanted, a typed key's character is left out (the key
// itself is reported), while text that comes without a key press still reaches the sink.
TEST_F(SdlWindowTest, OnlyTheInputMethodsTextWhenAsked) {
    open(300, 200);
    TextCollector text;
    win_->set_char_sink([&](std::uint32_t cp) { text.add(cp); });
    win_->set_input_method_text_only(true);
    focus();
    key(XK_a, true);
    key(XK_a, false);
    std::vector<KeyEvent> keys;
    ASSERT_TRUE(pump_until([&] {
        const std::vector<KeyEvent> e = win_->key_events();
        keys.insert(keys.end(), e.begin(), e.end());
        return keys.size() >= 2;
    }));
    for (int i = 0; i < 3; ++i) present();
    EXPECT_EQ(text.take(), "");
    // What an input method's commit looks like to the window: text with no key before it.
    SDL_Event commit{};
    commit.type = SDL_TEXTINPUT;
    commit.text.windowID = SDL_GetWindowID(SDL_GetKeyboardFocus());
    std::snprintf(commit.text.text, sizeof commit.text.text, "%s", "\xE6\xBC\xA2");  // 漢
    ASSERT_EQ(SDL_PushEvent(&commit), 1);
    std::string got;
    EXPECT_TRUE(pump_until([&] {
        got += text.take();
        return !got.empty();
    }));
    EXPECT_EQ(got, "\xE6\xBC\xA2");
    // Off again: typed characters reach the sink as before.
    win_->set_input_method_text_only(false);
    key(XK_b, true);
    key(XK_b, false);
    got.clear();
    EXPECT_TRUE(pump_until([&] {
        got += text.take();
        return !got.empty();
    }));
    EXPECT_EQ(got, "b");
}

TEST_F(SdlWindowTest, TypedTextReachesTheSink) {
    open(300, 200);
    TextCollector text;
    std::string got;
    win_->set_char_sink([&](std::uint32_t cp) { text.add(cp); });
    focus();
    const std::string want = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, e acute, U+1F600, z
    // xdotool maps a spare keycode for each character the keymap lacks and maps it back
    // afterwards, so the window must read the keys while xdotool runs, not after.
    test::Process::Options o;
    o.argv = {"xdotool", "type", "--delay", "60", want};
    o.env_set = {{"DISPLAY", xvfb_->display()}};
    test::Process xdotool(o);
    EXPECT_TRUE(pump_until(
        [&] {
            got += text.take();
            return got.size() >= want.size();
        },
        10s))
        << got;
    EXPECT_EQ(xdotool.wait(5s), std::optional<int>(0));
    EXPECT_EQ(got, want);
}

TEST_F(SdlWindowTest, WheelTurnsAreSummedPerPresent) {
    open(300, 200);
    focus();
    struct Case {
        unsigned button;
        int clicks;
        float want;
    };
    // Buttons 4 and 5 are the wheel turned away from and toward the user.
    for (const Case& c : {Case{4, 3, 3.0f}, Case{5, 2, -2.0f}}) {
        for (int i = 0; i < c.clicks; ++i) {
            button(c.button, true);
            button(c.button, false);
        }
        key(XK_F1, true);  // arrives after the turns
        float sum = 0;
        ASSERT_TRUE(pump_until([&] {
            sum += win_->wheel_amount();
            return win_->key_held(Key::F1);
        }));
        EXPECT_EQ(sum, c.want) << c.button;
        key(XK_F1, false);
        ASSERT_TRUE(pump_until([&] { return !win_->key_held(Key::F1); }));
        EXPECT_EQ(win_->wheel_amount(), 0.0f) << "reset at each present";
    }
}

// 1:1 with an image wider than the window: the pointer at the left edge shows the image's
// left end, at the right edge its right end; dimmed, the same pixels at half brightness.
TEST_F(SdlWindowTest, OneToOnePansWithThePointerAndDims) {
    open(500, 100);
    XMoveWindow(dpy_, xwin_, 0, 0);
    XSync(dpy_, False);
    ASSERT_TRUE(test::wait_until([&] { return origin() == std::pair{0, 0}; }, 5s));
    std::vector<std::uint32_t> px(1000 * 100, RED);
    for (int y = 0; y < 100; ++y) std::fill_n(px.begin() + y * 1000 + 500, 500, GREEN);
    set_image(1000, 100, std::move(px));
    win_->set_view_scale(ViewScale::OneToOne);
    EXPECT_EQ(win_->view_scale(), ViewScale::OneToOne);
    focus();
    move_pointer(0, 50);
    EXPECT_TRUE(pump_until([&] { return shows({{0, 50, RED}, {499, 50, RED}}); }))
        << describe({{0, 50, RED}, {499, 50, RED}});
    EXPECT_EQ(win_->placement().image, (Rect{0, 0, 1000, 100}));
    move_pointer(499, 50);
    EXPECT_TRUE(pump_until([&] { return shows({{0, 50, GREEN}, {499, 50, GREEN}}); }))
        << describe({{0, 50, GREEN}, {499, 50, GREEN}});
    EXPECT_EQ(win_->placement().image, (Rect{-500, 0, 1000, 100}));
    win_->set_dimmed(true);
    EXPECT_TRUE(pump_until([&] { return shows({{250, 50, 0x007F00}}); }))
        << describe({{250, 50, 0x007F00}});
    win_->set_view_scale(ViewScale::Fit);
    EXPECT_TRUE(pump_until([&] { return shows({{100, 50, 0x7F0000}, {400, 50, 0x007F00}}); }))
        << describe({{100, 50, 0x7F0000}, {400, 50, 0x007F00}});
}

// Full screen covers the screen (here without a window manager) and gives the window back
// its size after; the title follows set_title; the usable area is the screen's.
TEST_F(SdlWindowTest, FullScreenAndBackAndTitle) {
    open(320, 200);
    EXPECT_EQ(Window::usable_client_area().value_or(Size{}).width, 1024);
    win_->set_fullscreen(true);
    EXPECT_TRUE(win_->fullscreen());
    EXPECT_TRUE(pump_until([&] { return win_->client_size().width == 1024; }));
    EXPECT_EQ(win_->client_size().height, 768);
    win_->set_fullscreen(false);
    EXPECT_FALSE(win_->fullscreen());
    EXPECT_TRUE(pump_until([&] { return win_->client_size().width == 320; }));
    EXPECT_EQ(win_->client_size().height, 200);
    win_->set_title("rd window closed");
    EXPECT_TRUE(pump_until([&] { return find_window("rd window closed") == xwin_; }));
}

TEST_F(SdlWindowTest, ButtonsAndClampedPointer) {
    open(300, 200);
    XMoveWindow(dpy_, xwin_, 100, 150);
    XSync(dpy_, False);
    ASSERT_TRUE(test::wait_until([&] { return origin() == std::pair{100, 150}; }, 5s));
    // The pointer follows inside the window, and outside it only during a drag that began
    // inside (clamped to the edge); otherwise it keeps where it was.
    struct Step {
        int rx, ry;  // on the screen
        bool left;   // the left button held during the step (pressed or released after the move)
        float x, y;  // as the window reports it
    };
    const Step steps[] = {
        {110, 170, false, 10, 20},   {1000, 700, false, 10, 20}, {0, 0, false, 10, 20},
        {399, 349, false, 299, 199}, {210, 250, true, 110, 100}, {1000, 700, true, 299, 199},
        {0, 0, true, 0, 0},          {50, 250, true, 0, 100},    {250, 10, true, 150, 0},
        {250, 10, false, 150, 0},    {600, 600, false, 150, 0},  {120, 160, false, 20, 10},
    };
    bool left = false;
    for (const Step& c : steps) {
        move_pointer(c.rx, c.ry);
        const bool inside = c.rx >= 100 && c.rx < 400 && c.ry >= 150 && c.ry < 350;
        if (!inside && !left) {
            // Wait until the window knows the pointer left it (no drag keeps it).
            EXPECT_TRUE(pump_until([] { return SDL_GetMouseFocus() == nullptr; })) << c.rx;
        }
        if (c.left != left) {
            button(1, c.left);
            left = c.left;
            EXPECT_TRUE(pump_until([&] { return win_->button_held(Button::Left) == left; }));
        }
        EXPECT_TRUE(pump_until([&] {
            const PointF p = win_->pointer_position();
            return p.x == c.x && p.y == c.y;
        })) << c.rx
            << "," << c.ry << " -> " << win_->pointer_position().x << ","
            << win_->pointer_position().y;
    }
    move_pointer(200, 200);
    struct B {
        unsigned x_button;
        Button b;
    };
    for (const B& b : {B{1, Button::Left}, B{3, Button::Right}, B{2, Button::Middle}}) {
        button(b.x_button, true);
        EXPECT_TRUE(pump_until([&] { return win_->button_held(b.b); })) << b.x_button;
        button(b.x_button, false);
        EXPECT_TRUE(pump_until([&] { return !win_->button_held(b.b); })) << b.x_button;
    }
    // A click whose press and release reach the window between two presents: never held at a
    // present, but reported as pressed by the present that handled it.
    button(1, true);
    button(1, false);
    ASSERT_TRUE(release_queued());
    present();
    EXPECT_TRUE(win_->button_pressed(Button::Left));
    EXPECT_FALSE(win_->button_held(Button::Left));
    present();
    EXPECT_FALSE(win_->button_pressed(Button::Left));
}

// Another window over the viewer, or the keyboard focus on another window: the pointer
// stays where it was while the local one moves over the viewer's area.
TEST_F(SdlWindowTest, PointerStaysWhileCoveredOrInTheBackground) {
    open(300, 200);
    XMoveWindow(dpy_, xwin_, 100, 150);
    XSync(dpy_, False);
    ASSERT_TRUE(test::wait_until([&] { return origin() == std::pair{100, 150}; }, 5s));
    const auto at = [&](float x, float y) {
        return win_->pointer_position().x == x && win_->pointer_position().y == y;
    };
    const auto stays = [&](float x, float y) {
        for (int i = 0; i < 3; ++i) {
            present();
            if (!at(x, y)) return false;
        }
        return true;
    };
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    const ::Window cover =
        XCreateWindow(dpy_, DefaultRootWindow(dpy_), 150, 200, 100, 100, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    const ::Window far =
        XCreateWindow(dpy_, DefaultRootWindow(dpy_), 800, 600, 50, 50, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    XMapWindow(dpy_, far);

    move_pointer(110, 170);
    ASSERT_TRUE(pump_until([&] { return at(10, 20); }));
    XMapRaised(dpy_, cover);
    move_pointer(200, 250);  // over the cover, inside the viewer's area
    XSync(dpy_, False);
    EXPECT_TRUE(pump_until([] { return SDL_GetMouseFocus() == nullptr; }));
    EXPECT_TRUE(stays(10, 20)) << "covered: " << win_->pointer_position().x << ","
                               << win_->pointer_position().y;
    XUnmapWindow(dpy_, cover);
    XSync(dpy_, False);
    EXPECT_TRUE(pump_until([&] { return at(100, 100); })) << "uncovered";

    XSetInputFocus(dpy_, far, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
    move_pointer(130, 190);
    XSync(dpy_, False);
    EXPECT_TRUE(stays(100, 100)) << "in the background: " << win_->pointer_position().x << ","
                                 << win_->pointer_position().y;
    XSetInputFocus(dpy_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
    EXPECT_TRUE(pump_until([&] { return at(30, 40); })) << "focus follows the pointer again";
    XDestroyWindow(dpy_, cover);
    XDestroyWindow(dpy_, far);
    XSync(dpy_, False);
}

TEST_F(SdlWindowTest, ClosingFromTheWindowSystem) {
    open(300, 200);
    EXPECT_TRUE(win_->window_open());
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = xwin_;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, xwin_, False, NoEventMask, &ev);
    XFlush(dpy_);
    EXPECT_TRUE(pump_until([&] { return !win_->window_open(); }));
    present();  // still usable until released
    EXPECT_FALSE(win_->window_open());
}

TEST_F(SdlWindowTest, ImageSmallerThanItsSizeFails) {
    open(300, 200);
    std::vector<std::uint32_t> px(99);
    const auto r = win_->present(px.data(), px.size(), 10, 10);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("100"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("99"), std::string::npos) << r.error().message;
}

TEST(SdlWindowFailure, NoDisplayPrintsTheLineAndFails) {
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("DISPLAY", ":9876", 1);  // no server there
    ::testing::internal::CaptureStdout();
    auto r = Window::create_window("rd window test", 640, 360);
    flush_console();  // the line is written by the console's own thread
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    const std::string prefix = "Unable to register class, error ";
    ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
    EXPECT_GT(out.size(), prefix.size() + 1) << "names SDL's reason";
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
}

}  // namespace
}  // namespace rd
