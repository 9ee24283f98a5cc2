// The XTest injector against a private Xvfb, watched by a separate X client: an observer
// window that takes the keyboard focus and selects pointer and key events.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "input/injector.h"
#include "support/support.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#undef Status

namespace rd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int SCREEN_W = 640;
constexpr int SCREEN_H = 480;

class Observer {
public:
    explicit Observer(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        if (!d_) throw std::runtime_error("observer cannot open " + display);
        XSetWindowAttributes a{};
        a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask | StructureNotifyMask;
        w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, SCREEN_W, SCREEN_H, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWEventMask, &a);
        XMapWindow(d_, w_);
        if (!next([](const XEvent& e) { return e.type == MapNotify; }))
            throw std::runtime_error("observer window not mapped");
        XSetInputFocus(d_, w_, RevertToPointerRoot, CurrentTime);
        // Follow keyboard map changes through XKB, as toolkits do.
        int op, err, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (XkbQueryExtension(d_, &op, &xkb_event_, &err, &major, &minor))
            XkbSelectEvents(d_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
        XSync(d_, False);
    }
    ~Observer() {
        XDestroyWindow(d_, w_);
        XCloseDisplay(d_);
    }
    Display* display() const { return d_; }

    // The next event that matches, within the deadline. Keeps the client's keyboard map
    // current, in event order, as every X client does.
    std::optional<XEvent> next(const std::function<bool(const XEvent&)>& match,
                               std::chrono::milliseconds timeout = 5s) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            while (XPending(d_) > 0) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == xkb_event_)
                    XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&e));
                if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
                if (match(e)) return e;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    // The keysyms of the next `n` key presses, modifiers left out.
    std::vector<KeySym> key_presses(std::size_t n) {
        std::vector<KeySym> out;
        while (out.size() < n) {
            auto e = next([](const XEvent& ev) { return ev.type == KeyPress; });
            if (!e) break;
            KeySym ks = NoSymbol;
            char buf[16];
            XLookupString(&e->xkey, buf, sizeof buf, &ks, nullptr);
            if (!IsModifierKey(ks)) out.push_back(ks);
        }
        return out;
    }

    std::pair<int, int> pointer() {
        Window root, child;
        int rx = -1, ry = -1, wx, wy;
        unsigned mask;
        XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

    std::vector<KeySym> keyboard_map() {
        int min, max, per;
        XDisplayKeycodes(d_, &min, &max);
        KeySym* s = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &per);
        std::vector<KeySym> out(s, s + (max - min + 1) * per);
        XFree(s);
        return out;
    }

private:
    Display* d_;
    Window w_ = 0;
    int xkb_event_ = -1;
};

class XTestInjectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new test::Xvfb(SCREEN_W, SCREEN_H);
        setenv("DISPLAY", xvfb_->display().c_str(), 1);  // the injector opens $DISPLAY
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        observer_ = std::make_unique<Observer>(xvfb_->display());
        auto inj = create_injector();
        ASSERT_TRUE(inj) << inj.error().message;
        injector_ = std::move(*inj);
    }
    void inject(const InputEvent& e, std::uint64_t w = SCREEN_W, std::uint64_t h = SCREEN_H) {
        auto st = injector_->inject_event(e, w, h);
        ASSERT_TRUE(st) << st.error().message;
    }
    std::optional<XEvent> button_event(int type, unsigned button) {
        return observer_->next(
            [=](const XEvent& e) { return e.type == type && e.xbutton.button == button; });
    }

    static test::Xvfb* xvfb_;
    std::unique_ptr<Observer> observer_;
    std::unique_ptr<InputInjector> injector_;
};
test::Xvfb* XTestInjectorTest::xvfb_ = nullptr;

TEST_F(XTestInjectorTest, PointerLandsOnSessionPixel) {
    struct Row {
        float nx, ny;
        int x, y;
    };
    // 1.0 is one past the last pixel; the pointer stays on the screen's last pixel.
    for (const Row r : {Row{0.5f, 0.25f, 320, 120}, Row{1.0f, 1.0f, 639, 479},
                        Row{0.0f, 0.0f, 0, 0}, Row{-3.0f, 2.0f, 0, 479}}) {
        inject({InputEvent::MouseMove{r.nx, r.ny}});
        EXPECT_EQ(observer_->pointer(), std::make_pair(r.x, r.y)) << r.nx << ", " << r.ny;
    }
}

// With two monitors side by side, the session shows the one at (0, 0): the far corner of
// the session is that monitor's corner, not the screen's.
TEST_F(XTestInjectorTest, PointerStaysOnTheMonitorAtOrigin) {
    Display* d = observer_->display();
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    ASSERT_TRUE(res && res->noutput > 0);
    XRRMonitorInfo* right = XRRAllocateMonitor(d, 0);
    right->name = XInternAtom(d, "right", False);
    right->x = 400, right->y = 0, right->width = 240, right->height = 480;
    right->mwidth = 60, right->mheight = 120;
    XRRMonitorInfo* left = XRRAllocateMonitor(d, 1);
    left->name = XInternAtom(d, "left", False);
    left->x = 0, left->y = 0, left->width = 400, left->height = 300;
    left->mwidth = 100, left->mheight = 75;
    left->outputs[0] = res->outputs[0];
    XRRSetMonitor(d, root, right);
    XRRSetMonitor(d, root, left);
    XSync(d, False);

    inject({InputEvent::MouseMove{1.0f, 1.0f}}, 400, 300);
    EXPECT_EQ(observer_->pointer(), std::make_pair(399, 299));
    inject({InputEvent::MouseMove{0.5f, 0.25f}}, 400, 300);
    EXPECT_EQ(observer_->pointer(), std::make_pair(200, 75));

    XRRDeleteMonitor(d, root, left->name);
    XRRDeleteMonitor(d, root, right->name);
    XSync(d, False);
    XRRFreeMonitors(left);
    XRRFreeMonitors(right);
    XRRFreeScreenResources(res);
}

TEST_F(XTestInjectorTest, ButtonsPressAndRelease) {
    inject({InputEvent::MouseMove{0.5f, 0.5f}});
    struct Row {
        std::uint8_t wire;
        unsigned x_button;
    };
    for (const Row r : {Row{0, 1}, Row{1, 3}, Row{2, 2}, Row{200, 2}}) {
        inject({InputEvent::MouseButton{r.wire, true}});
        EXPECT_TRUE(button_event(ButtonPress, r.x_button)) << int(r.wire);
        inject({InputEvent::MouseButton{r.wire, false}});
        EXPECT_TRUE(button_event(ButtonRelease, r.x_button)) << int(r.wire);
    }
}

TEST_F(XTestInjectorTest, ScrollClicksTheWheel) {
    inject({InputEvent::MouseMove{0.5f, 0.5f}});
    // Positive: toward the user, scrolls down (button 5); negative: up (button 4).
    inject({InputEvent::Scroll{3}});
    inject({InputEvent::Scroll{-2}});
    inject({InputEvent::Scroll{0}});
    // A hostile delta is bounded, and the wheel still works afterwards.
    inject({InputEvent::Scroll{std::numeric_limits<std::int32_t>::min()}});
    inject({InputEvent::Scroll{1}});
    std::vector<unsigned> clicks;
    while (auto e = observer_->next([](const XEvent& ev) { return ev.type == ButtonPress; }, 1s)) {
        clicks.push_back(e->xbutton.button);
        if (clicks.size() == 3 + 2 + 100 + 1) break;
    }
    std::vector<unsigned> expected = {5, 5, 5, 4, 4};
    expected.insert(expected.end(), 100, 4);
    expected.push_back(5);
    EXPECT_EQ(clicks, expected);
}

TEST_F(XTestInjectorTest, SpecialKeysArriveAsTheirKeysyms) {
    const std::pair<SpecialKey, KeySym> keys[] = {
        {SpecialKey::Enter, XK_Return},  {SpecialKey::Backspace, XK_BackSpace},
        {SpecialKey::Tab, XK_Tab},       {SpecialKey::Escape, XK_Escape},
        {SpecialKey::Delete, XK_Delete}, {SpecialKey::Up, XK_Up},
        {SpecialKey::Down, XK_Down},     {SpecialKey::Left, XK_Left},
        {SpecialKey::Right, XK_Right},   {SpecialKey::Home, XK_Home},
        {SpecialKey::End, XK_End},
    };
    for (const auto& [key, sym] : keys) {
        inject({InputEvent::Key{key}});
        EXPECT_EQ(observer_->key_presses(1), std::vector<KeySym>{sym}) << static_cast<int>(key);
        EXPECT_TRUE(observer_->next([](const XEvent& e) { return e.type == KeyRelease; }));
    }
}

TEST_F(XTestInjectorTest, TextArrivesAsItsCharacters) {
    const std::vector<KeySym> before = observer_->keyboard_map();
    // ASCII (plain and shifted), é, Cyrillic, a character outside the BMP, then tab and line
    // feed as key strokes.
    inject({InputEvent::Text{"aZ \xC3\xA9\xD0\x96\xF0\x9F\x98\x80\t\n"}});
    EXPECT_EQ(observer_->key_presses(8),
              (std::vector<KeySym>{XK_a, XK_Z, XK_space, XK_eacute, 0x1000416, 0x101F600, XK_Tab,
                                   XK_Return}));
    // A dozen more characters that the map lacks, then one typed before: it kept its keycode.
    std::vector<KeySym> expected;
    for (char32_t cp = U'а'; cp <= U'л'; ++cp) expected.push_back(0x1000000 + cp);
    inject({InputEvent::Text{"абвгдежзийкл"}});
    EXPECT_EQ(observer_->key_presses(expected.size()), expected);
    inject({InputEvent::Text{"é"}});
    EXPECT_EQ(observer_->key_presses(1), std::vector<KeySym>{XK_eacute});
    const std::vector<KeySym> during = observer_->keyboard_map();
    EXPECT_NE(std::find(during.begin(), during.end(), XK_eacute), during.end());

    // Released, the injector gives the spare keycodes back their old map.
    injector_.reset();
    EXPECT_EQ(observer_->keyboard_map(), before);
}

TEST_F(XTestInjectorTest, NullInTextTypesNothing) {
    auto st =
        injector_->inject_event({InputEvent::Text{std::string("ab\0c", 4)}}, SCREEN_W, SCREEN_H);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "the text contained a null byte");
    inject({InputEvent::Text{"x"}});
    EXPECT_EQ(observer_->key_presses(1), std::vector<KeySym>{XK_x});  // not a or b first
}

TEST_F(XTestInjectorTest, ReleasingInjectorReleasesHeldButtons) {
    inject({InputEvent::MouseMove{0.5f, 0.5f}});
    inject({InputEvent::MouseButton{0, true}});
    inject({InputEvent::MouseButton{2, true}});
    inject({InputEvent::MouseButton{2, false}});
    ASSERT_TRUE(button_event(ButtonPress, 1));
    ASSERT_TRUE(button_event(ButtonRelease, 2));
    injector_.reset();
    EXPECT_TRUE(button_event(ButtonRelease, 1));
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(observer_->display(), DefaultRootWindow(observer_->display()), &root, &child, &rx,
                  &ry, &wx, &wy, &mask);
    EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask), 0u);
}

// One key event as the observer's window received it.
struct SeenKey {
    bool press = false;
    KeySym sym = NoSymbol;  // as the client's keyboard map gives it, modifiers applied
    unsigned mods = 0;      // the modifiers down at the event (before it)
    bool operator==(const SeenKey&) const = default;
};
void PrintTo(const SeenKey& k, std::ostream* os) {
    const char* name = XKeysymToString(k.sym);
    *os << (k.press ? "press " : "release ") << (name ? name : "?") << " mods 0x" << std::hex
        << k.mods;
}

std::vector<SeenKey> seen_keys(Observer& o, std::size_t n) {
    std::vector<SeenKey> out;
    while (out.size() < n) {
        auto e =
            o.next([](const XEvent& ev) { return ev.type == KeyPress || ev.type == KeyRelease; });
        if (!e) break;
        SeenKey k;
        k.press = e->type == KeyPress;
        char buf[16];
        XLookupString(&e->xkey, buf, sizeof buf, &k.sym, nullptr);
        k.mods = e->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
        out.push_back(k);
    }
    return out;
}

struct PhysicalChord {
    const char* name;
    std::vector<std::uint16_t> keys;  // pressed in this order, released in reverse
    std::vector<SeenKey> seen;        // what the observer receives, in order
};

// The physical keys reach an X client as the keys of the same position in its layout (the
// default US map), modifiers and all.
TEST_F(XTestInjectorTest, PhysicalKeysAndChordsArriveAsTheSameKeys) {
    const PhysicalChord chords[] = {
        {"Ctrl+C",
         {0x1D, 0x2E},
         {{true, XK_Control_L, 0},
          {true, XK_c, ControlMask},
          {false, XK_c, ControlMask},
          {false, XK_Control_L, ControlMask}}},
        {"Alt+F",
         {0x38, 0x21},
         {{true, XK_Alt_L, 0},
          {true, XK_f, Mod1Mask},
          {false, XK_f, Mod1Mask},
          {false, XK_Alt_L, Mod1Mask}}},
        {"Shift+right Ctrl+Insert",
         {0x2A, 0x11D, 0x152},
         {{true, XK_Shift_L, 0},
          {true, XK_Control_R, ShiftMask},
          {true, XK_Insert, ShiftMask | ControlMask},
          {false, XK_Insert, ShiftMask | ControlMask},
          {false, XK_Control_R, ShiftMask | ControlMask},
          {false, XK_Shift_L, ShiftMask}}},
        {"F1", {0x3B}, {{true, XK_F1, 0}, {false, XK_F1, 0}}},
        {"F5", {0x3F}, {{true, XK_F5, 0}, {false, XK_F5, 0}}},
        {"F12", {0x58}, {{true, XK_F12, 0}, {false, XK_F12, 0}}},
        {"PageUp", {0x149}, {{true, XK_Prior, 0}, {false, XK_Prior, 0}}},
        {"PageDown", {0x151}, {{true, XK_Next, 0}, {false, XK_Next, 0}}},
        {"Insert", {0x152}, {{true, XK_Insert, 0}, {false, XK_Insert, 0}}},
        {"Super", {0x15B}, {{true, XK_Super_L, 0}, {false, XK_Super_L, Mod4Mask}}},
        {"AltGr", {0x138}, {{true, XK_Alt_R, 0}, {false, XK_Alt_R, Mod1Mask}}},
        {"keypad 8 (NumLock off)", {0x48}, {{true, XK_KP_Up, 0}, {false, XK_KP_Up, 0}}},
        {"keypad Enter", {0x11C}, {{true, XK_KP_Enter, 0}, {false, XK_KP_Enter, 0}}},
        {"keypad /", {0x135}, {{true, XK_KP_Divide, 0}, {false, XK_KP_Divide, 0}}},
        {"Up, not keypad 8", {0x148}, {{true, XK_Up, 0}, {false, XK_Up, 0}}},
        {"Escape", {0x01}, {{true, XK_Escape, 0}, {false, XK_Escape, 0}}},
    };
    for (const PhysicalChord& c : chords) {
        SCOPED_TRACE(c.name);
        for (const std::uint16_t k : c.keys) ASSERT_TRUE(injector_->inject_key(k, true));
        for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it)
            ASSERT_TRUE(injector_->inject_key(*it, false));
        EXPECT_EQ(seen_keys(*observer_, c.seen.size()), c.seen);
    }
}

TEST_F(XTestInjectorTest, AKeyWithoutAKeycodeFailsAndTypesNothing) {
    auto st = injector_->inject_key(0x55, true);  // no key sends it
    ASSERT_FALSE(st);
    ASSERT_TRUE(injector_->inject_key(0x2D, true));  // X
    ASSERT_TRUE(injector_->inject_key(0x2D, false));
    EXPECT_EQ(seen_keys(*observer_, 1), (std::vector<SeenKey>{{true, XK_x, 0}}));
}

// A viewer that vanished with Ctrl and Alt held leaves nothing pressed on the host.
TEST_F(XTestInjectorTest, ReleasingInjectorReleasesHeldKeys) {
    ASSERT_TRUE(injector_->inject_key(0x1D, true));   // left Ctrl
    ASSERT_TRUE(injector_->inject_key(0x38, true));   // left Alt
    ASSERT_TRUE(injector_->inject_key(0x15B, true));  // Super, released again
    ASSERT_TRUE(injector_->inject_key(0x15B, false));
    ASSERT_EQ(seen_keys(*observer_, 4).size(), 4u);
    injector_.reset();
    EXPECT_EQ(seen_keys(*observer_, 2),
              (std::vector<SeenKey>{{false, XK_Alt_L, ControlMask | Mod1Mask},
                                    {false, XK_Control_L, ControlMask}}));
    char keys[32];
    XQueryKeymap(observer_->display(), keys);
    EXPECT_EQ(std::count(std::begin(keys), std::end(keys), 0), 32) << "a key is still down";
}

}  // namespace
}  // namespace rd
