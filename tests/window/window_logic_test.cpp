// The window layer's portable rules: placement and what it leaves black, the pointer's clamp
// and when it follows, image size check, pacing, key auto-repeat, scan-code keys, typed text
// and wheel notches.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "window/char_sink.h"
#include "window/key_repeat.h"
#include "window/keys.h"
#include "window/pacing.h"
#include "window/placement.h"
#include "window/scan_codes.h"
#include "window/wheel.h"
#include "window/window_core.h"

namespace rd {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;

// The USB usages (SDL's scan codes) of the keys beyond the main block, as set-1 codes.
TEST(ScanCodeFromUsb, EveryPcKeyboardKeyHasItsSetOneCode) {
    struct Row {
        const char* name;
        unsigned usage;
        std::uint16_t code;
    };
    const Row rows[] = {
        {"A", 4, 0x1E},
        {"Z", 29, 0x2C},
        {"1", 30, 0x02},
        {"0", 39, 0x0B},
        {"Enter", 40, 0x1C},
        {"Escape", 41, 0x01},
        {"`", 53, 0x29},
        {"CapsLock", 57, 0x3A},
        {"F1", 58, 0x3B},
        {"F8", 65, 0x42},
        {"F11", 68, 0x57},
        {"F12", 69, 0x58},
        {"PrintScreen", 70, 0x137},
        {"ScrollLock", 71, 0x46},
        {"Pause", 72, 0x45},
        {"Insert", 73, 0x152},
        {"Delete", 76, 0x153},
        {"Up", 82, 0x148},
        {"NumLock", 83, 0x145},
        {"keypad /", 84, 0x135},
        {"keypad *", 85, 0x37},
        {"keypad Enter", 88, 0x11C},
        {"keypad 1", 89, 0x4F},
        {"keypad .", 99, 0x53},
        {"ISO key", 100, 0x56},
        {"Menu", 101, 0x15D},
        {"keypad =", 103, 0x59},
        {"F13", 104, 0x64},
        {"F23", 114, 0x6E},
        {"F24", 115, 0x76},
        {"Ro", 135, 0x73},
        {"Katakana/Hiragana", 136, 0x70},
        {"Yen", 137, 0x7D},
        {"Henkan", 138, 0x79},
        {"Muhenkan", 139, 0x7B},
        {"Hangul", 144, 0xF2},
        {"Hanja", 145, 0xF1},
        {"SysRq", 154, 0x54},
        {"left Ctrl", 224, 0x1D},
        {"left Shift", 225, 0x2A},
        {"left Alt", 226, 0x38},
        {"left Super", 227, 0x15B},
        {"right Ctrl", 228, 0x11D},
        {"right Shift", 229, 0x36},
        {"AltGr", 230, 0x138},
        {"right Super", 231, 0x15C},
        // None: no key, or a usage no PC keyboard key sends.
        {"none", 0, 0},
        {"error roll-over", 1, 0},
        {"past F24", 116, 0},
        {"keypad 00", 176, 0},
        {"beyond", 1000, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(scan_code_from_usb(r.usage), r.code) << r.name;
}

TEST(Placement, FitsImageWithBands) {
    struct Case {
        int bw, bh, cw, ch;
        Placement want;
    };
    const Case cases[] = {
        // Narrower than the client: bands left and right, (1000 - 711) / 2 = 144 columns.
        {1920, 1080, 1000, 400, {{144, 0, 711, 400}, true, {0, 0, 144, 400}, {855, 0, 144, 400}}},
        // The same proportions: the whole client, no bands.
        {1920, 1080, 960, 540, {{0, 0, 960, 540}, false, {}, {}}},
        {1024, 600, 640, 375, {{0, 0, 640, 375}, false, {}, {}}},
        // Wider than the client: bands above and below.
        {1920, 1080, 640, 480, {{0, 60, 640, 360}, true, {0, 0, 640, 60}, {0, 420, 640, 60}}},
        // An odd leftover: equal bands, the last row stays beside them.
        {1920, 1080, 640, 481, {{0, 60, 640, 360}, true, {0, 0, 640, 60}, {0, 420, 640, 60}}},
        // A leftover of 1 pixel: no bands, the image at the top left.
        {1920, 1080, 961, 540, {{0, 0, 960, 540}, false, {}, {}}},
        {1920, 1080, 960, 541, {{0, 0, 960, 540}, false, {}, {}}},
        // A leftover of exactly 2: bands of 1.
        {1920, 1080, 962, 540, {{1, 0, 960, 540}, true, {0, 0, 1, 540}, {961, 0, 1, 540}}},
        // Enlarged.
        {2, 1, 300, 100, {{50, 0, 200, 100}, true, {0, 0, 50, 100}, {250, 0, 50, 100}}},
        // Nothing to draw, or nowhere to draw it.
        {1920, 1080, 0, 0, {}},
        {1920, 1080, 800, 0, {}},
        {0, 0, 800, 600, {}},
        {1920, -1, 800, 600, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bw) + "x" + std::to_string(c.bh) + " into " +
                     std::to_string(c.cw) + "x" + std::to_string(c.ch));
        const Placement p = place_image(c.bw, c.bh, c.cw, c.ch);
        EXPECT_EQ(p.image, c.want.image);
        EXPECT_EQ(p.bands, c.want.bands);
        if (c.want.bands) {
            EXPECT_EQ(p.band_a, c.want.band_a);
            EXPECT_EQ(p.band_b, c.want.band_b);
        }
    }
}

// 1:1: the image keeps its size; a side that fits is centred, a larger side is panned so
// that the pointer's share of the client area shows the same share of the image.
TEST(Placement, OneToOneCentresWhatFitsAndPansWhatDoesNot) {
    struct Case {
        const char* what;
        int bw, bh, cw, ch;
        float px, py;
        Rect want;
    };
    const Case cases[] = {
        {"smaller: centred wherever the pointer is", 640, 360, 800, 600, 700, 10,
         {80, 120, 640, 360}},
        {"the same size", 800, 600, 800, 600, 400, 300, {0, 0, 800, 600}},
        {"larger, pointer at the top left", 1920, 1080, 800, 600, 0, 0, {0, 0, 1920, 1080}},
        {"larger, pointer at the bottom right", 1920, 1080, 800, 600, 799, 599,
         {-1120, -480, 1920, 1080}},
        {"larger, pointer in the middle", 1920, 1080, 800, 600, 400, 300,
         {-561, -240, 1920, 1080}},
        {"larger, pointer outside (clamped)", 1920, 1080, 800, 600, -50, 5000,
         {0, -480, 1920, 1080}},
        {"wider only", 1000, 300, 800, 600, 0, 0, {0, 150, 1000, 300}},
        {"a one-pixel client", 1920, 1080, 1, 1, 0, 0, {0, 0, 1920, 1080}},
        {"nothing to draw", 0, 0, 800, 600, 0, 0, {}},
        {"nowhere to draw", 1920, 1080, 0, 600, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Placement p = place_one_to_one(c.bw, c.bh, c.cw, c.ch, c.px, c.py);
        EXPECT_EQ(p.image, c.want);
        // What is left of the client area is painted black, inside the client area.
        for (const Rect& r : uncovered_by(p.image, c.cw, c.ch)) {
            EXPECT_TRUE(r.w <= 0 || r.h <= 0 ||
                        (r.x >= 0 && r.y >= 0 && r.x + r.w <= c.cw && r.y + r.h <= c.ch));
        }
    }
}

// What the image leaves of the client area is painted black: image and uncovered parts
// together cover every client pixel exactly once, the odd row or column of a remainder too.
TEST(Placement, UncoveredPartsAndImageCoverTheClientOnce) {
    struct Case {
        int bw, bh, cw, ch;
    };
    const Case cases[] = {
        {1920, 1080, 640, 363},  // bands of 1 row and a third row below them
        {1920, 1080, 640, 481},  {1920, 1080, 961, 540}, {1920, 1080, 960, 541},
        {1920, 1080, 1000, 400}, {1920, 1080, 962, 540}, {2, 1, 301, 100},
        {1920, 1080, 960, 540},  {0, 0, 80, 60},  // nothing to draw: all black
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bw) + "x" + std::to_string(c.bh) + " into " +
                     std::to_string(c.cw) + "x" + std::to_string(c.ch));
        const Placement p = place_image(c.bw, c.bh, c.cw, c.ch);
        std::vector<int> covered(static_cast<std::size_t>(c.cw * c.ch), 0);
        auto cover = [&](const Rect& r) {
            for (int y = r.y; y < r.y + r.h; ++y) {
                for (int x = r.x; x < r.x + r.w; ++x) {
                    ASSERT_TRUE(x >= 0 && y >= 0 && x < c.cw && y < c.ch) << x << "," << y;
                    ++covered[static_cast<std::size_t>(y * c.cw + x)];
                }
            }
        };
        cover(p.image);
        for (const Rect& r : uncovered_by(p.image, c.cw, c.ch)) cover(r);
        int wrong = 0, first = -1;
        for (std::size_t i = 0; i < covered.size(); ++i) {
            if (covered[i] != 1 && wrong++ == 0) first = static_cast<int>(i);
        }
        EXPECT_EQ(wrong, 0) << "first at " << first % c.cw << "," << first / c.cw;
    }
}

TEST(Pointer, ClampedToClientArea) {
    struct Case {
        float x, y;
        Size client;
        float wx, wy;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {10.5f, 20.25f, {640, 360}, 10.5f, 20.25f},
        {-5, -1, {640, 360}, 0, 0},
        {640, 360, {640, 360}, 639, 359},
        {5000, 100, {640, 360}, 639, 100},
        {100, -3000, {640, 360}, 100, 0},
        {100, 100, {0, 0}, 0, 0},  // minimized
        {nan, 7, {640, 360}, 0, 7},
    };
    for (const Case& c : cases) {
        const PointF p = clamp_pointer(c.x, c.y, c.client);
        EXPECT_EQ(p.x, c.wx) << c.x << "," << c.y;
        EXPECT_EQ(p.y, c.wy) << c.x << "," << c.y;
    }
}

// The pointer follows over the client area of the foreground window, and anywhere while a
// button pressed in the window is held; otherwise it stays where it was.
TEST(Pointer, FollowsOnlyOverTheForegroundClientOrDuringADrag) {
    struct Case {
        const char* name;
        PointerSample s;
        bool held;
        bool follows;
    };
    const Size client{640, 360};
    const Case cases[] = {
        {"over the foreground client", {{10, 20}, true, true}, false, true},
        {"the last pixel", {{639.5f, 359.5f}, true, true}, false, true},
        {"covered by another window", {{10, 20}, false, true}, false, false},
        {"in the background", {{10, 20}, true, false}, false, false},
        {"on the title bar", {{10, -5}, true, true}, false, false},
        {"beside the client", {{640, 20}, true, true}, false, false},
        {"below the client", {{10, 360}, true, true}, false, false},
        {"elsewhere", {{-300, 900}, false, false}, false, false},
        {"a drag outside", {{-300, 900}, false, false}, true, true},
        {"a drag under another window", {{10, 20}, false, false}, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pointer_follows(c.s, client, c.held), c.follows) << c.name;
    }

    // Through a present: the first sample taken wherever the pointer is, then the position
    // kept while the pointer is elsewhere, clamped again when the window shrinks; a drag takes
    // it outside, clamped to the edge.
    FakeClock clock;
    WindowCore core(clock);
    core.client = client;
    core.begin_present({{700, 30}, false, false});
    EXPECT_EQ(core.pointer.x, 639);
    EXPECT_EQ(core.pointer.y, 30);
    core.begin_present({{100, 50}, true, true});
    EXPECT_EQ(core.pointer.x, 100);
    core.begin_present({{-50, 900}, false, true});
    EXPECT_EQ(core.pointer.x, 100);
    EXPECT_EQ(core.pointer.y, 50);
    core.client = {80, 40};
    core.begin_present({{500, 500}, false, false});
    EXPECT_EQ(core.pointer.x, 79);
    EXPECT_EQ(core.pointer.y, 39);
    core.client = client;
    core.set_button(Button::Right, true);
    core.begin_present({{900, -20}, false, false});
    EXPECT_EQ(core.pointer.x, 639);
    EXPECT_EQ(core.pointer.y, 0);
    core.release_buttons();
    EXPECT_FALSE(core.button(Button::Right));
    core.begin_present({{5, 5}, false, false});
    EXPECT_EQ(core.pointer.x, 639);
}

TEST(ImageCheck, NamesBothSizesWhenTooSmall) {
    EXPECT_TRUE(check_image(1920 * 1080, 1920, 1080));
    EXPECT_TRUE(check_image(0, 0, 0));
    const auto small = check_image(1920 * 1080 - 1, 1920, 1080);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().kind, ErrorKind::InvalidInput);
    EXPECT_NE(small.error().message.find("2073600"), std::string::npos) << small.error().message;
    EXPECT_NE(small.error().message.find("2073599"), std::string::npos) << small.error().message;
    // The product must not wrap around.
    EXPECT_FALSE(check_image(1, std::numeric_limits<int>::max(), std::numeric_limits<int>::max()));
    EXPECT_FALSE(check_image(100, -10, -10));
}

TEST(Pacing, IntervalFromFrameRate) {
    EXPECT_EQ(frame_interval(60), 16'666'668ns);
    EXPECT_EQ(frame_interval(30), 33'333'335ns);  // 1/30 as a float is 0.033333335
    EXPECT_EQ(frame_interval(1), 1s);
    EXPECT_EQ(frame_interval(0), 0ns);
    EXPECT_EQ(frame_interval(-5), 0ns);
}

TEST(Pacing, SleepsOutTheRestMeasuredFromTheLastWait) {
    FakeClock clock;
    Pacer pacer(clock);
    pacer.set_frame_rate(60);
    clock.advance(5ms);  // first interval counts from creation
    pacer.pace();
    EXPECT_EQ(clock.slept, 16'666'668ns - 5ms);
    clock.slept = 0ns;
    clock.advance(20ms);  // slower than the interval: no wait
    pacer.pace();
    EXPECT_EQ(clock.slept, 0ns);
    clock.advance(16ms);  // measured from the end of the previous pace, not of the one before
    pacer.pace();
    EXPECT_EQ(clock.slept, 666'668ns);
    Pacer off(clock);
    clock.slept = 0ns;
    off.pace();
    EXPECT_EQ(clock.slept, 0ns);
}

TEST(Pacing, WaitsThatEndEarlyAreResumedUntilTheIntervalIsOver) {
    // A window woken three times during one interval (each wake handled in 2 ms) still
    // presents once per interval: each further wait gets exactly what is left.
    FakeClock clock;
    Pacer pacer(clock);
    pacer.set_frame_rate(60);
    std::vector<std::chrono::nanoseconds> asked;
    int wakes = 3;
    auto wait_some = [&](std::chrono::nanoseconds d) {
        asked.push_back(d);
        clock.advance(wakes-- > 0 ? 2ms : d);
    };
    clock.advance(4ms);
    pacer.pace(wait_some);
    const std::vector<std::chrono::nanoseconds> want = {12'666'668ns, 10'666'668ns, 8'666'668ns,
                                                        6'666'668ns};
    EXPECT_EQ(asked, want);
    // The next interval counts from where this one ended.
    asked.clear();
    clock.advance(1ms);
    pacer.pace(wait_some);
    EXPECT_EQ(asked, std::vector<std::chrono::nanoseconds>{15'666'668ns});
}

// Drives KeyRepeat like the window does: advance (start of present), then events, then poll.
struct RepeatFixture {
    FakeClock clock;
    KeyRepeat keys{clock};
    std::vector<Key> step(std::chrono::nanoseconds d) {
        clock.advance(d);
        keys.advance();
        return keys.due();
    }
};

TEST(KeyRepeat, OnceThenEvery25msAfterQuarterSecond) {
    for (auto frame : {5ms, 16ms}) {
        SCOPED_TRACE(frame.count());
        const double dt = std::chrono::duration<double>(frame).count();
        RepeatFixture f;
        f.keys.key_event(Key::Right, true);  // seen by the message handling of one present
        // The next present gives it hold time 0 and reports it.
        ASSERT_EQ(f.step(frame), std::vector<Key>{Key::Right});
        std::vector<double> repeats;  // hold times of the later reports, seconds
        for (double hold = dt; hold < 1.0; hold += dt) {
            f.keys.key_event(Key::Right, true);  // the system's own repeats change nothing
            const auto due = f.step(frame);
            if (due.empty()) continue;
            ASSERT_EQ(due, std::vector<Key>{Key::Right});
            repeats.push_back(hold);
        }
        ASSERT_FALSE(repeats.empty());
        EXPECT_GT(repeats[0], 0.25);
        EXPECT_LE(repeats[0], 0.275 + dt + 1e-6);
        for (std::size_t i = 1; i < repeats.size(); ++i) {
            const double gap = repeats[i] - repeats[i - 1];
            EXPECT_GE(gap, 0.025 - dt - 1e-6) << i;
            EXPECT_LE(gap, 0.025 + dt + 1e-6) << i;
        }
        // About 30 repeats in the 0.75 s past the delay.
        EXPECT_NEAR(static_cast<double>(repeats.size()), 30.0, 2.0);
    }
}

TEST(KeyRepeat, ReleaseStopsAndTapsAreNotLost) {
    RepeatFixture f;
    f.keys.key_event(Key::Up, true);
    EXPECT_EQ(f.step(16ms), std::vector<Key>{Key::Up});
    EXPECT_TRUE(f.step(16ms).empty());
    f.keys.key_event(Key::Up, false);
    EXPECT_FALSE(f.keys.held(Key::Up));
    EXPECT_TRUE(f.step(300ms).empty());
    EXPECT_TRUE(f.step(16ms).empty());

    // Down and up within one iteration (a quick tap, or xdotool's key): reported once.
    f.keys.key_event(Key::Enter, true);
    f.keys.key_event(Key::Enter, false);
    EXPECT_EQ(f.step(16ms), std::vector<Key>{Key::Enter});
    EXPECT_TRUE(f.step(16ms).empty());

    // Released and pressed again within one iteration: a new press, the delay starts over.
    f.keys.key_event(Key::Tab, true);
    EXPECT_EQ(f.step(16ms), std::vector<Key>{Key::Tab});
    EXPECT_TRUE(f.step(200ms).empty());
    f.keys.key_event(Key::Tab, false);
    f.keys.key_event(Key::Tab, true);
    EXPECT_EQ(f.step(16ms), std::vector<Key>{Key::Tab});
    EXPECT_TRUE(f.step(200ms).empty());

    // Losing the keyboard releases everything: no endless repeat of a key whose key-up went
    // to another window.
    f.keys.release_all();
    EXPECT_FALSE(f.keys.held(Key::Tab));
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(f.step(16ms).empty());
}

TEST(KeyRepeat, SimultaneousPressesListedInForwardingOrder) {
    RepeatFixture f;
    const Key pressed[] = {Key::Tab,    Key::Home,   Key::Enter,     Key::End,
                           Key::Delete, Key::Escape, Key::Backspace, Key::Up,
                           Key::Right,  Key::Left,   Key::Down,      Key::KeypadDown};
    for (Key k : pressed) f.keys.key_event(k, true);
    const std::vector<Key> want = {Key::Down,      Key::Left,   Key::Right,  Key::Up,
                                   Key::Backspace, Key::Delete, Key::End,    Key::Enter,
                                   Key::Home,      Key::Tab,    Key::Escape, Key::KeypadDown};
    EXPECT_EQ(f.step(16ms), want);
}

TEST(Keys, ScanCodesSeparateKeypadTwins) {
    struct Case {
        unsigned scan;
        bool ext;
        std::optional<Key> want;
    };
    const Case cases[] = {
        {0x50, true, Key::Down},       {0x50, false, Key::KeypadDown},
        {0x4B, true, Key::Left},       {0x4B, false, Key::KeypadLeft},
        {0x4D, true, Key::Right},      {0x4D, false, Key::KeypadRight},
        {0x48, true, Key::Up},         {0x48, false, Key::KeypadUp},
        {0x47, true, Key::Home},       {0x47, false, Key::KeypadHome},
        {0x4F, true, Key::End},        {0x4F, false, Key::KeypadEnd},
        {0x53, true, Key::Delete},     {0x53, false, Key::KeypadDelete},
        {0x1C, false, Key::Enter},     {0x1C, true, Key::KeypadEnter},
        {0x0E, false, Key::Backspace}, {0x0F, false, Key::Tab},
        {0x01, false, Key::Escape},    {0x38, false, Key::LeftAlt},
        {0x38, true, Key::RightAlt},   {0x3B, false, Key::F1},
        {0x3E, false, Key::F4},        {0x58, false, Key::F12},
        {0x2A, false, Key::LeftShift}, {0x2A, true, std::nullopt},  // NumLock's fake shift
        {0x1E, false, std::nullopt},  // a letter: typed text, not a key
    };
    for (const Case& c : cases) {
        EXPECT_EQ(key_from_scan_code(c.scan, c.ext), c.want) << std::hex << c.scan << " " << c.ext;
    }
}

TEST(Text, CollectsPrintableCharactersAsUtf8) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> units;  // UTF-16 code units, as Windows delivers them
        std::string want;
    };
    const Case cases[] = {
        {"letters", {'a', 'b'}, "ab"},
        {"e acute", {0xE9}, "\xC3\xA9"},
        {"controls", {0x0D, 0x08, 0x1B, 0x09, 0x00, 0x1F, 0x7F, 0x80, 0x9F}, ""},
        {"past the controls", {0x20, 0xA0}, " \xC2\xA0"},
        {"Cyrillic", {0x0416}, "\xD0\x96"},
        {"BMP top", {0xFFFD}, "\xEF\xBF\xBD"},
        {"surrogate pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {"pair among letters", {'x', 0xD83D, 0xDE00, 'y'}, "x\xF0\x9F\x98\x80y"},
        {"lone high", {0xD83D, 'a'}, "a"},
        {"lone low", {0xDE00, 'a'}, "a"},
        {"high then pair", {0xD83D, 0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {"high at the end", {'a', 0xD800}, "a"},
        {"top code point", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) {
        Utf16Joiner joiner;
        TextCollector text;
        for (std::uint32_t u : c.units) {
            if (auto cp = joiner.feed(u)) text.add(*cp);
        }
        EXPECT_EQ(text.take(), c.want) << c.name;
        EXPECT_TRUE(text.empty()) << c.name;
    }
    // Whole code points (SDL's text input): halves and values past U+10FFFF are not characters.
    TextCollector text;
    for (std::uint32_t cp : {0x1F600u, 0xD800u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu, 0x10FFFFu})
        text.add(cp);
    EXPECT_EQ(text.take(), "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
    EXPECT_EQ(text.take(), "");
}

TEST(Wheel, WholeNotchesWithWireSignAndCarriedRemainder) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::int32_t max = std::numeric_limits<std::int32_t>::max();
    struct Case {
        const char* name;
        std::vector<float> amounts;  // per iteration, notches, positive away from the user
        std::vector<std::int32_t> want;
    };
    const Case cases[] = {
        {"one notch away", {1.0f}, {-1}},
        {"one notch toward", {-1.0f}, {1}},
        {"fast spin summed by the window", {3.0f}, {-3}},
        {"nothing", {0.0f}, {0}},
        {"halves add up", {0.5f, 0.5f}, {0, -1}},
        {"small steps add up", {0.25f, 0.25f, 0.25f, 0.25f, 0.25f}, {0, 0, 0, -1, 0}},
        {"remainder kept", {1.5f, 1.5f}, {-1, -2}},
        {"back and forth cancels", {0.75f, -0.75f, 0.5f}, {0, 0, 0}},
        {"toward with remainder", {-0.6f, -0.6f, -0.8f}, {0, 1, 1}},
        {"not finite ignored", {nan, inf, -inf, 1.0f}, {0, 0, 0, -1}},
        {"saturates", {1e30f, 1.0f}, {-max, -1}},
        {"saturates toward", {-1e30f, -1.0f}, {max, 1}},
    };
    for (const Case& c : cases) {
        WheelAccumulator acc;
        std::vector<std::int32_t> got;
        for (float a : c.amounts) got.push_back(acc.take_notches(a));
        EXPECT_EQ(got, c.want) << c.name;
    }
}

}  // namespace
}  // namespace rd
