// The translation from InputEvent to Windows input records, field by field.
#include "input/translate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace rd::input {

// Readable failure output for the record lists.
void PrintTo(const MouseRecord& r, std::ostream* os) {
    *os << "mouse{dx " << r.dx << ", dy " << r.dy << ", data " << r.mouse_data << ", flags 0x"
        << std::hex << r.flags << std::dec << ", time " << r.time << ", extra " << r.extra_info
        << "}";
}
void PrintTo(const KeyRecord& r, std::ostream* os) {
    *os << "key{vk 0x" << std::hex << r.vk << ", scan 0x" << r.scan << ", flags 0x" << r.flags
        << std::dec << ", time " << r.time << ", extra " << r.extra_info << "}";
}

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();

// Scan codes as MAPVK_VK_TO_VSC_EX gives them on a US layout (extended keys as 0xE0xx).
std::uint32_t us_scan_code(std::uint16_t vk) {
    switch (vk) {
        case VKEY_TAB:
            return 0x0F;
        case VKEY_RETURN:
            return 0x1C;
        case VKEY_BACK:
            return 0x0E;
        case VKEY_ESCAPE:
            return 0x01;
        case VKEY_HOME:
            return 0xE047;
        case VKEY_END:
            return 0xE04F;
        case VKEY_DELETE:
            return 0xE053;
        default:
            return 0;  // no scan code: used as it comes
    }
}

Lookups lookups(ScreenMetrics m = {1920, 1080},
                std::function<std::uint32_t(std::uint16_t)> scan = us_scan_code) {
    return {[m] { return m; }, std::move(scan)};
}

MouseRecord move(std::int32_t dx, std::int32_t dy) {
    MouseRecord r;
    r.dx = dx;
    r.dy = dy;
    r.flags = MOUSE_MOVE | MOUSE_ABSOLUTE;
    return r;
}
MouseRecord mouse_flags(std::uint32_t flags, std::uint32_t data = 0) {
    MouseRecord r;
    r.flags = flags;
    r.mouse_data = data;
    return r;
}
KeyRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    KeyRecord r;
    r.vk = vk;
    r.scan = scan;
    r.flags = flags;
    return r;
}
// Down and up of one UTF-16 unit.
std::vector<InputRecord> unit(std::uint16_t u) {
    return {key(0, u, KEY_FLAG_UNICODE), key(0, u, KEY_FLAG_UNICODE | KEY_FLAG_UP)};
}
std::vector<InputRecord> stroke(std::uint16_t vk, std::uint16_t scan, bool extended) {
    const std::uint32_t f = extended ? KEY_FLAG_EXTENDED : 0;
    return {key(vk, scan, f), key(vk, scan, f | KEY_FLAG_UP)};
}
std::vector<InputRecord> cat(std::initializer_list<std::vector<InputRecord>> parts) {
    std::vector<InputRecord> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

InputEvent ev_move(float x, float y) { return {InputEvent::MouseMove{x, y}}; }
InputEvent ev_button(std::uint8_t b, bool down) { return {InputEvent::MouseButton{b, down}}; }
InputEvent ev_scroll(std::int32_t d) { return {InputEvent::Scroll{d}}; }
InputEvent ev_text(std::string t) { return {InputEvent::Text{std::move(t)}}; }
InputEvent ev_key(SpecialKey k) { return {InputEvent::Key{k}}; }

struct Case {
    const char* name;
    InputEvent event;
    std::vector<InputRecord> records;
    std::uint64_t width = 1920, height = 1080;
    ScreenMetrics metrics = {1920, 1080};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TranslateCase : public ::testing::TestWithParam<Case> {};

TEST_P(TranslateCase, GivesExactRecords) {
    const Case& c = GetParam();
    auto got = translate_event(c.event, c.width, c.height, lookups(c.metrics));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.records);
    for (const auto& r : *got) {
        std::visit(
            [](const auto& rec) {
                EXPECT_EQ(rec.time, 0u);
                EXPECT_EQ(rec.extra_info, 100u);
            },
            r);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Translate, TranslateCase,
    ::testing::Values(
        // Pointer.
        Case{"move_middle", ev_move(0.5f, 0.25f), {move(32785, 16414)}},
        Case{"move_far_corner_beyond_65535", ev_move(1.0f, 1.0f), {move(65553, 65566)}},
        // Pixel 0 is sent as the middle of its range, as every pixel is.
        Case{"move_origin", ev_move(0.0f, 0.0f), {move(17, 30)}},
        Case{"move_negative_clamps_to_edge", ev_move(-0.5f, -INF), {move(17, 30)}},
        Case{"move_above_one_clamps_to_size", ev_move(INF, 7.0f), {move(65553, 65566)}},
        Case{"move_nan_goes_to_zero", ev_move(NaN, NaN), {move(17, 30)}},
        // Only the low 32 bits of the session size count, read as signed: -1 here, and the
        // negative pixel scales on past the left edge.
        Case{"move_size_low_bits_negative", ev_move(1.0f, 0.0f), {move(-18, 30)}, 0xFFFFFFFFull},
        Case{"move_size_low_bits", ev_move(1.0f, 0.0f), {move(3430, 30)}, (1ull << 32) + 100},
        // Far below the 32-bit range: saturates instead of wrapping to the other edge.
        Case{"move_result_saturates", ev_move(1.0f, 0.0f), {move(I32_MIN, 30)}, 3'000'000'000ull},
        // A 1-pixel screen: its one pixel is the whole range, the next one beyond it.
        Case{"move_one_pixel_screen", ev_move(1.0f, 0.0f), {move(98304, 32768)}, 1, 1, {1, 1}},
        Case{"move_one_pixel_screen_origin",
             ev_move(0.5f, 0.5f),
             {move(32768, 32768)},
             1,
             1,
             {1, 1}},
        // Buttons: one record, no move.
        Case{"left_down", ev_button(0, true), {mouse_flags(MOUSE_LEFT_DOWN)}},
        Case{"left_up", ev_button(0, false), {mouse_flags(MOUSE_LEFT_UP)}},
        Case{"right_down", ev_button(1, true), {mouse_flags(MOUSE_RIGHT_DOWN)}},
        Case{"right_up", ev_button(1, false), {mouse_flags(MOUSE_RIGHT_UP)}},
        Case{"middle_down", ev_button(2, true), {mouse_flags(MOUSE_MIDDLE_DOWN)}},
        Case{"button_7_is_middle", ev_button(7, false), {mouse_flags(MOUSE_MIDDLE_UP)}},
        // Wheel: -120 x delta in 32 bits, wrapping.
        Case{"scroll_12",
             ev_scroll(12),
             {mouse_flags(MOUSE_WHEEL, static_cast<std::uint32_t>(-1440))}},
        Case{"scroll_minus_1", ev_scroll(-1), {mouse_flags(MOUSE_WHEEL, 120)}},
        Case{"scroll_0", ev_scroll(0), {mouse_flags(MOUSE_WHEEL, 0)}},
        Case{"scroll_wraps_max", ev_scroll(I32_MAX), {mouse_flags(MOUSE_WHEEL, 120)}},
        Case{"scroll_wraps_min", ev_scroll(I32_MIN), {mouse_flags(MOUSE_WHEEL, 0)}},
        Case{"scroll_wraps_past_range",
             ev_scroll(17895698),
             {mouse_flags(MOUSE_WHEEL, 2147483536u)}},
        // Special keys.
        Case{"key_home_extended", ev_key(SpecialKey::Home), stroke(VKEY_HOME, 0xE047, true)},
        Case{"key_enter_not_extended", ev_key(SpecialKey::Enter), stroke(VKEY_RETURN, 0x1C, false)},
        Case{"key_delete", ev_key(SpecialKey::Delete), stroke(VKEY_DELETE, 0xE053, true)},
        Case{"key_escape", ev_key(SpecialKey::Escape), stroke(VKEY_ESCAPE, 0x01, false)},
        Case{"key_scan_zero_used_as_is", ev_key(SpecialKey::Up), stroke(VKEY_UP, 0, true)},
        // Without the extended flag a navigation key is its keypad twin: End would type "1"
        // with NumLock on.
        Case{"key_end_extended", ev_key(SpecialKey::End), stroke(VKEY_END, 0xE04F, true)},
        Case{"key_down_extended", ev_key(SpecialKey::Down), stroke(VKEY_DOWN, 0, true)},
        Case{"key_left_extended", ev_key(SpecialKey::Left), stroke(VKEY_LEFT, 0, true)},
        Case{"key_right_extended", ev_key(SpecialKey::Right), stroke(VKEY_RIGHT, 0, true)},
        // Text.
        Case{"text_empty", ev_text(""), {}},
        Case{"text_tab_is_key", ev_text("a\tb"),
             cat({unit('a'), stroke(VKEY_TAB, 0x0F, false), unit('b')})},
        Case{"text_line_feed_is_enter", ev_text("\n"), stroke(VKEY_RETURN, 0x1C, false)},
        Case{"text_carriage_return_is_unicode", ev_text("\r\n"),
             cat({unit(0x0D), stroke(VKEY_RETURN, 0x1C, false)})},
        Case{"text_latin1_and_cyrillic", ev_text("é\xD0\x96"), cat({unit(0xE9), unit(0x416)})},
        Case{"text_outside_bmp_is_surrogate_pair", ev_text("\xF0\x9F\x98\x80"),
             cat({unit(0xD83D), unit(0xDE00)})}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
    const char* name;
    InputEvent event;
    std::string message;  // empty: any
    ScreenMetrics metrics = {1920, 1080};
    std::function<std::uint32_t(std::uint16_t)> scan = us_scan_code;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class TranslateFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(TranslateFails, WithoutRecords) {
    const FailCase& c = GetParam();
    auto got = translate_event(c.event, 1920, 1080, lookups(c.metrics, c.scan));
    ASSERT_FALSE(got) << got->size() << " records";
    if (!c.message.empty()) {
        EXPECT_EQ(got.error().message, c.message);
    }
}

const auto scan_too_big = [](std::uint16_t) -> std::uint32_t { return 0x10000; };

INSTANTIATE_TEST_SUITE_P(
    Translate, TranslateFails,
    ::testing::Values(
        FailCase{"zero_width_metric", ev_move(0.5f, 0.5f), "", {0, 1080}},
        FailCase{"zero_height_metric", ev_move(0.5f, 0.5f), "", {1920, 0}},
        FailCase{
            "key_scan_code_above_16_bits", ev_key(SpecialKey::End), "", {1920, 1080}, scan_too_big},
        // The characters before the tab are not sent either.
        FailCase{
            "text_tab_scan_code_above_16_bits", ev_text("ab\tc"), "", {1920, 1080}, scan_too_big},
        FailCase{"text_null_at_end", ev_text(std::string("abc\0", 4)),
                 "the text contained a null byte"},
        FailCase{"text_null_in_middle", ev_text(std::string("a\0\xD0\x96", 4)),
                 "the text contained a null byte"},
        FailCase{"text_null_alone", ev_text(std::string(1, '\0')),
                 "the text contained a null byte"},
        FailCase{"text_not_utf8", ev_text("a\xC3"), ""},
        FailCase{"text_surrogate_in_utf8", ev_text("\xED\xA0\x80"), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Translate, LooksUpOnlyWhatTheEventNeeds) {
    int metric_calls = 0, scan_calls = 0;
    Lookups counting{[&] {
                         ++metric_calls;
                         return ScreenMetrics{1920, 1080};
                     },
                     [&](std::uint16_t vk) {
                         ++scan_calls;
                         return us_scan_code(vk);
                     }};
    ASSERT_TRUE(translate_event(ev_text("a\tb\nc\t"), 1920, 1080, counting));
    EXPECT_EQ(scan_calls, 3);  // afresh for every key stroke
    EXPECT_EQ(metric_calls, 0);
    ASSERT_TRUE(translate_event(ev_move(0.1f, 0.1f), 1920, 1080, counting));
    EXPECT_EQ(metric_calls, 1);
}

// A left-handed desktop (SM_SWAPBUTTON) has its primary button on the physical right:
// the viewer's left click presses that one, and its right click the physical left.
TEST(Translate, SwappedButtonsPressTheDesktopsPrimaryButton) {
    struct Row {
        std::uint8_t wire;
        bool down, swapped;
        std::uint32_t flags;
    };
    const Row rows[] = {
        {0, true, false, MOUSE_LEFT_DOWN}, {0, true, true, MOUSE_RIGHT_DOWN},
        {0, false, true, MOUSE_RIGHT_UP},  {1, true, true, MOUSE_LEFT_DOWN},
        {1, false, true, MOUSE_LEFT_UP},   {2, true, true, MOUSE_MIDDLE_DOWN},
        {1, false, false, MOUSE_RIGHT_UP},
    };
    for (const Row& r : rows) {
        int swap_calls = 0;
        Lookups l = lookups();
        l.buttons_swapped = [&] {
            ++swap_calls;
            return r.swapped;
        };
        auto got = translate_event(ev_button(r.wire, r.down), 1920, 1080, l);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, std::vector<InputRecord>{mouse_flags(r.flags)})
            << int(r.wire) << " " << r.down << " " << r.swapped;
        EXPECT_EQ(swap_calls, 1);  // looked up afresh for every button event
    }
    int swap_calls = 0;
    Lookups l = lookups();
    l.buttons_swapped = [&] { return ++swap_calls > 0; };
    ASSERT_TRUE(translate_event(ev_move(0.5f, 0.5f), 1920, 1080, l));
    ASSERT_TRUE(translate_event(ev_scroll(1), 1920, 1080, l));
    EXPECT_EQ(swap_calls, 0);
}

// Windows maps an absolute value d back to pixel floor(d x size / 65536): every pixel of the
// common screen sizes, of tiny ones, and of sizes where a pixel's range is barely one value
// wide comes back as itself, from a value inside 0..65535.
TEST(AbsoluteCoordinate, LandsOnEveryPixel) {
    for (const std::int32_t size : {1280, 1920, 3840, 720, 1080, 2160, 1, 3, 40000, 65536}) {
        int misses = 0;
        std::string first_miss;
        for (std::int32_t px = 0; px < size; ++px) {
            const std::int64_t d = absolute_coordinate(px, size);
            const std::int64_t back = d * size / 65536;
            if (d < 0 || d > 65535 || back != px) {
                if (misses++ == 0)
                    first_miss = std::to_string(px) + " -> " + std::to_string(d) + " -> " +
                                 std::to_string(back);
            }
        }
        EXPECT_EQ(misses, 0) << "size " << size << ", first miss " << first_miss;
    }
}

TEST(SessionPixel, ClampsTruncatesAndSaturates) {
    struct Row {
        float n;
        std::uint64_t size;
        std::int32_t px;
    };
    const Row rows[] = {
        {0.5f, 1920, 960},
        {0.25f, 1080, 270},
        {0.9999f, 3, 2},
        {1.0f, 1920, 1920},
        {-0.0f, 1920, 0},
        {NaN, 1920, 0},
        {-INF, 1920, 0},
        {INF, 1080, 1080},
        // 2147483647 rounds up to 2^31 in single precision: too large, saturates.
        {1.0f, 0x7FFFFFFF, I32_MAX},
        {1.0f, 0x80000000, I32_MIN},
    };
    for (const Row& r : rows) EXPECT_EQ(session_pixel(r.n, r.size), r.px) << r.n << " x " << r.size;
}

TEST(HeldButtons, RemembersPressedButtonsUntilReleased) {
    HeldButtons held;
    held.note(Button::Left, true);
    held.note(Button::Left, true);  // pressed twice: still one hold
    held.note(Button::Middle, true);
    held.note(Button::Right, false);  // never pressed
    held.note(Button::Middle, false);
    EXPECT_EQ(held.take(), std::vector<Button>{Button::Left});
    EXPECT_TRUE(held.take().empty());
}

// A key pressed and released, or a chord of keys pressed in order and released in reverse.
struct KeyChordCase {
    const char* name;
    std::vector<std::uint16_t> keys;  // in the order they go down
    std::vector<KeyRecord> records;   // every down, then every up in reverse order
};

KeyRecord scan_record(std::uint16_t scan, std::uint32_t flags) {
    KeyRecord r;
    r.scan = scan;
    r.flags = KEY_FLAG_SCANCODE | flags;
    return r;
}

TEST(PhysicalKeyRecord, EachKeyAndChordBecomesItsScanCodeRecords) {
    constexpr std::uint32_t E = KEY_FLAG_EXTENDED, U = KEY_FLAG_UP;
    const KeyChordCase cases[] = {
        {"Ctrl+C",
         {0x1D, 0x2E},
         {scan_record(0x1D, 0), scan_record(0x2E, 0), scan_record(0x2E, U), scan_record(0x1D, U)}},
        {"Alt+F",
         {0x38, 0x21},
         {scan_record(0x38, 0), scan_record(0x21, 0), scan_record(0x21, U), scan_record(0x38, U)}},
        {"Ctrl+Alt+Del",
         {0x1D, 0x38, 0x153},
         {scan_record(0x1D, 0), scan_record(0x38, 0), scan_record(0x53, E),
          scan_record(0x53, E | U), scan_record(0x38, U), scan_record(0x1D, U)}},
        {"F1", {0x3B}, {scan_record(0x3B, 0), scan_record(0x3B, U)}},
        {"F5", {0x3F}, {scan_record(0x3F, 0), scan_record(0x3F, U)}},
        {"F12", {0x58}, {scan_record(0x58, 0), scan_record(0x58, U)}},
        {"PageUp", {0x149}, {scan_record(0x49, E), scan_record(0x49, E | U)}},
        {"PageDown", {0x151}, {scan_record(0x51, E), scan_record(0x51, E | U)}},
        {"Insert", {0x152}, {scan_record(0x52, E), scan_record(0x52, E | U)}},
        {"left Windows key", {0x15B}, {scan_record(0x5B, E), scan_record(0x5B, E | U)}},
        {"AltGr+E",
         {0x138, 0x12},
         {scan_record(0x38, E), scan_record(0x12, 0), scan_record(0x12, U),
          scan_record(0x38, E | U)}},
        {"right Ctrl", {0x11D}, {scan_record(0x1D, E), scan_record(0x1D, E | U)}},
        {"keypad 8, not Up", {0x48}, {scan_record(0x48, 0), scan_record(0x48, U)}},
        {"keypad Enter", {0x11C}, {scan_record(0x1C, E), scan_record(0x1C, E | U)}},
        {"keypad /", {0x135}, {scan_record(0x35, E), scan_record(0x35, E | U)}},
        {"Escape", {0x01}, {scan_record(0x01, 0), scan_record(0x01, U)}},
    };
    for (const KeyChordCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<KeyRecord> got;
        for (const std::uint16_t k : c.keys) got.push_back(physical_key_record(k, true));
        for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it)
            got.push_back(physical_key_record(*it, false));
        EXPECT_EQ(got, c.records);
        for (const KeyRecord& r : got) {
            EXPECT_EQ(r.vk, 0);  // by scan code alone: the host's layout decides the character
            EXPECT_EQ(r.extra_info, EVENT_MARKER);
        }
    }
}

TEST(EvdevCode, PhysicalKeysGetTheLinuxCodesOfTheSameKeys) {
    struct Row {
        const char* name;
        std::uint16_t code;
        std::optional<std::uint16_t> evdev;
    };
    const Row rows[] = {
        {"Escape", 0x01, 1},
        {"C", 0x2E, 46},
        {"left Ctrl", 0x1D, 29},
        {"left Alt", 0x38, 56},
        {"F1", 0x3B, 59},
        {"F10", 0x44, 68},
        {"F11", 0x57, 87},
        {"F12", 0x58, 88},
        {"F13", 0x64, 183},
        {"F24", 0x76, 194},
        {"keypad 8", 0x48, 72},
        {"keypad .", 0x53, 83},
        {"keypad Enter", 0x11C, 96},
        {"keypad /", 0x135, 98},
        {"right Ctrl", 0x11D, 97},
        {"AltGr", 0x138, 100},
        {"Home", 0x147, 102},
        {"Up", 0x148, 103},
        {"PageUp", 0x149, 104},
        {"PageDown", 0x151, 109},
        {"Insert", 0x152, 110},
        {"Delete", 0x153, 111},
        {"left Super", 0x15B, 125},
        {"right Super", 0x15C, 126},
        {"Menu", 0x15D, 127},
        {"PrintScreen", 0x137, 99},
        {"SysRq", 0x54, 99},
        {"NumLock", 0x145, 69},
        {"Pause", 0x45, 119},
        {"Ctrl+Break", 0x146, 119},
        {"ScrollLock", 0x46, 70},
        {"ISO key", 0x56, 86},
        {"Ro", 0x73, 89},
        {"Yen", 0x7D, 124},
        {"Henkan", 0x79, 92},
        {"Muhenkan", 0x7B, 94},
        {"Hangul", 0xF2, 122},
        {"Hanja", 0xF1, 123},
        // Codes no key sends.
        {"nothing", 0x00, std::nullopt},
        {"0x55", 0x55, std::nullopt},
        {"extended A", 0x11E, std::nullopt},
        {"past the range", 0x1FF, std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(evdev_code(r.code), r.evdev) << r.name;
}

TEST(HeldKeys, ReleasesTheLastPressedFirstAndForgetsReleasedKeys) {
    HeldKeys held;
    held.note(0x1D, true);   // Ctrl
    held.note(0x38, true);   // Alt
    held.note(0x1D, true);   // a repeat of Ctrl: still one hold, still first
    held.note(0x153, true);  // Delete
    held.note(0x2E, false);  // never pressed
    held.note(0x153, false);
    held.note(0x15B, true);  // Super
    EXPECT_TRUE(held.held(0x38));
    EXPECT_FALSE(held.held(0x153));
    EXPECT_EQ(held.take(), (std::vector<std::uint16_t>{0x15B, 0x38, 0x1D}));
    EXPECT_TRUE(held.take().empty());
}

}  // namespace
}  // namespace rd::input
