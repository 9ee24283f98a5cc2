#include "input/translate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rd::input {
namespace {

constexpr char NULL_TEXT[] = "the text contained a null byte";

Result<std::u32string> decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const auto bad = [] { return fail(ErrorKind::InvalidInput, "the text is not valid UTF-8"); };
    while (i < s.size()) {
        const std::uint8_t b0 = byte(i);
        std::size_t len;
        char32_t cp;
        char32_t min;
        if (b0 < 0x80) {
            len = 1, cp = b0, min = 0;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            return bad();
        }
        if (s.size() - i < len) return bad();
        for (std::size_t k = 1; k < len; ++k) {
            const std::uint8_t b = byte(i + k);
            if ((b & 0xC0) != 0x80) return bad();
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::int32_t saturate_i32(std::int64_t v) {
    if (v > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

MouseRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
    MouseRecord r;
    r.dx = dx;
    r.dy = dy;
    r.mouse_data = data;
    r.flags = flags;
    return r;
}

KeyRecord key(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
    KeyRecord r;
    r.vk = vk;
    r.scan = scan;
    r.flags = flags;
    return r;
}

// Appends the down and up records of a special key, looking its scan code up afresh.
Status append_key_stroke(std::vector<InputRecord>& out, SpecialKey k, const Lookups& lookups) {
    const KeyInfo info = key_info(k);
    const std::uint32_t scan = lookups.scan_code(info.vk);
    if (scan > 0xFFFF)
        return fail(ErrorKind::Other, "no scan code for virtual key " + std::to_string(info.vk));
    const std::uint32_t flags = info.extended ? KEY_FLAG_EXTENDED : 0;
    out.push_back(key(info.vk, static_cast<std::uint16_t>(scan), flags));
    out.push_back(key(info.vk, static_cast<std::uint16_t>(scan), flags | KEY_FLAG_UP));
    return {};
}

void append_unit(std::vector<InputRecord>& out, std::uint16_t unit) {
    out.push_back(key(0, unit, KEY_FLAG_UNICODE));
    out.push_back(key(0, unit, KEY_FLAG_UNICODE | KEY_FLAG_UP));
}

}  // namespace

std::int32_t session_pixel(float n, std::uint64_t size) {
    if (n < 0.0f) n = 0.0f;
    if (n > 1.0f) n = 1.0f;
    // The low 32 bits as a signed value: well defined modular conversion.
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
    const float product = n * static_cast<float>(low);
    if (std::isnan(product)) return 0;
    // 2^31 is exactly representable; anything at or above it does not fit.
    if (product >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (product < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(product);  // truncates toward zero
}

std::int32_t absolute_coordinate(std::int32_t px, std::int32_t metric) {
    // Pixel px covers the absolute values [px x 65536 / metric, (px + 1) x 65536 / metric).
    // The middle of that range, rounded down, keeps half a pixel of margin on either side;
    // on screens wider than 32768 pixels the range can be narrower than 2 and its middle can
    // round down below it, so the value is never less than the range's first whole number.
    auto floor_div = [](std::int64_t a, std::int64_t b) {
        const std::int64_t q = a / b;
        return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
    };
    const std::int64_t w = metric;
    const std::int64_t p = px;
    const std::int64_t middle = floor_div(p * 65536 + 32768, w);
    const std::int64_t first = -floor_div(-p * 65536, w);  // the ceiling
    return saturate_i32(std::max(middle, first));
}

std::uint32_t wheel_data(std::int32_t delta) {
    // Unsigned arithmetic wraps where signed multiplication would overflow.
    return 0u - static_cast<std::uint32_t>(delta) * 120u;
}

Button button_of(std::uint8_t wire_button) {
    switch (wire_button) {
        case 0:
            return Button::Left;
        case 1:
            return Button::Right;
        default:
            return Button::Middle;
    }
}

Button physical_button(Button button, bool swapped) {
    if (!swapped || button == Button::Middle) return button;
    return button == Button::Left ? Button::Right : Button::Left;
}

MouseRecord button_record(Button button, bool down) {
    std::uint32_t flags = 0;
    switch (button) {
        case Button::Left:
            flags = down ? MOUSE_LEFT_DOWN : MOUSE_LEFT_UP;
            break;
        case Button::Right:
            flags = down ? MOUSE_RIGHT_DOWN : MOUSE_RIGHT_UP;
            break;
        case Button::Middle:
            flags = down ? MOUSE_MIDDLE_DOWN : MOUSE_MIDDLE_UP;
            break;
    }
    return mouse(0, 0, 0, flags);
}

KeyInfo key_info(SpecialKey k) {
    switch (k) {
        case SpecialKey::Enter:
            return {VKEY_RETURN, false};
        case SpecialKey::Backspace:
            return {VKEY_BACK, false};
        case SpecialKey::Tab:
            return {VKEY_TAB, false};
        case SpecialKey::Escape:
            return {VKEY_ESCAPE, false};
        case SpecialKey::Delete:
            return {VKEY_DELETE, true};
        case SpecialKey::Up:
            return {VKEY_UP, true};
        case SpecialKey::Down:
            return {VKEY_DOWN, true};
        case SpecialKey::Left:
            return {VKEY_LEFT, true};
        case SpecialKey::Right:
            return {VKEY_RIGHT, true};
        case SpecialKey::Home:
            return {VKEY_HOME, true};
        case SpecialKey::End:
            return {VKEY_END, true};
    }
    // Not a value the decoder produces; Enter is as harmless as any.
    return {VKEY_RETURN, false};
}

Result<std::u32string> text_code_points(std::string_view utf8) {
    auto cps = decode_utf8(utf8);
    if (cps && cps->find(U'\0') != std::u32string::npos) return fail(ErrorKind::Other, NULL_TEXT);
    return cps;
}

Result<std::vector<InputRecord>> translate_event(const InputEvent& event, std::uint64_t width,
                                                 std::uint64_t height, const Lookups& lookups) {
    std::vector<InputRecord> out;
    if (const auto* m = std::get_if<InputEvent::MouseMove>(&event.value)) {
        const std::int32_t px = session_pixel(m->nx, width);
        const std::int32_t py = session_pixel(m->ny, height);
        const ScreenMetrics sm = lookups.metrics();
        if (sm.cx == 0 || sm.cy == 0) return fail(ErrorKind::Other, "the screen metrics are zero");
        out.push_back(mouse(absolute_coordinate(px, sm.cx), absolute_coordinate(py, sm.cy), 0,
                            MOUSE_MOVE | MOUSE_ABSOLUTE));
    } else if (const auto* b = std::get_if<InputEvent::MouseButton>(&event.value)) {
        const bool swapped = lookups.buttons_swapped && lookups.buttons_swapped();
        out.push_back(button_record(physical_button(button_of(b->button), swapped), b->down));
    } else if (const auto* w = std::get_if<InputEvent::Scroll>(&event.value)) {
        out.push_back(mouse(0, 0, wheel_data(w->delta), MOUSE_WHEEL));
    } else if (const auto* k = std::get_if<InputEvent::Key>(&event.value)) {
        if (auto st = append_key_stroke(out, k->key, lookups); !st) return fail(st.error());
    } else if (const auto* t = std::get_if<InputEvent::Text>(&event.value)) {
        auto cps = decode_utf8(t->text);
        if (!cps) return fail(cps.error());
        for (const char32_t cp : *cps) {
            if (cp == 0) return fail(ErrorKind::Other, NULL_TEXT);
            if (cp == U'\t' || cp == U'\n') {
                const SpecialKey sk = cp == U'\t' ? SpecialKey::Tab : SpecialKey::Enter;
                if (auto st = append_key_stroke(out, sk, lookups); !st) return fail(st.error());
            } else if (cp > 0xFFFF) {
                const char32_t v = cp - 0x10000;
                append_unit(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
                append_unit(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
            } else {
                append_unit(out, static_cast<std::uint16_t>(cp));
            }
        }
    }
    return out;
}

KeyRecord physical_key_record(std::uint16_t code, bool down) {
    std::uint32_t flags = KEY_FLAG_SCANCODE;
    if (code > 0xFF) flags |= KEY_FLAG_EXTENDED;
    if (!down) flags |= KEY_FLAG_UP;
    return key(0, static_cast<std::uint16_t>(code & 0xFF), flags);
}

std::optional<std::uint16_t> evdev_code(std::uint16_t code) {
    // The main block, the function keys to F10, the locks and the keypad: set 1 and the Linux
    // codes agree from Escape (1) to the keypad's decimal point (83), but for 0x45, which is
    // Pause here (see the header).
    if (code >= 0x01 && code <= 0x53 && code != 0x45) return code;
    struct Pair {
        std::uint16_t set1;
        std::uint16_t evdev;
    };
    static constexpr Pair OTHERS[] = {
        {0x045, 119},  // Pause
        {0x054, 99},   // SysRq (Alt+PrintScreen)
        {0x056, 86},   // the ISO key between left Shift and Z
        {0x057, 87},   // F11
        {0x058, 88},   // F12
        {0x059, 117},  // keypad =
        {0x064, 183},  // F13
        {0x065, 184},  // F14
        {0x066, 185},  // F15
        {0x067, 186},  // F16
        {0x068, 187},  // F17
        {0x069, 188},  // F18
        {0x06A, 189},  // F19
        {0x06B, 190},  // F20
        {0x06C, 191},  // F21
        {0x06D, 192},  // F22
        {0x06E, 193},  // F23
        {0x070, 93},   // Katakana/Hiragana
        {0x073, 89},   // Ro (the Japanese key beside right Shift)
        {0x076, 194},  // F24
        {0x079, 92},   // Henkan
        {0x07B, 94},   // Muhenkan
        {0x07D, 124},  // Yen
        {0x07E, 121},  // keypad , (Brazilian)
        {0x0F1, 123},  // Hanja
        {0x0F2, 122},  // Hangul
        {0x110, 165},  // previous track
        {0x119, 163},  // next track
        {0x11C, 96},   // keypad Enter
        {0x11D, 97},   // right Ctrl
        {0x120, 113},  // mute
        {0x121, 140},  // calculator
        {0x122, 164},  // play/pause
        {0x124, 166},  // stop
        {0x12E, 114},  // volume down
        {0x130, 115},  // volume up
        {0x135, 98},   // keypad /
        {0x137, 99},   // PrintScreen
        {0x138, 100},  // right Alt (AltGr)
        {0x145, 69},   // NumLock
        {0x146, 119},  // Ctrl+Break
        {0x147, 102},  // Home
        {0x148, 103},  // Up
        {0x149, 104},  // PageUp
        {0x14B, 105},  // Left
        {0x14D, 106},  // Right
        {0x14F, 107},  // End
        {0x150, 108},  // Down
        {0x151, 109},  // PageDown
        {0x152, 110},  // Insert
        {0x153, 111},  // Delete
        {0x15B, 125},  // left Windows key (Super)
        {0x15C, 126},  // right Windows key
        {0x15D, 127},  // Menu (Application)
        {0x15E, 116},  // power
        {0x15F, 142},  // sleep
        {0x163, 143},  // wake
    };
    for (const Pair& p : OTHERS)
        if (p.set1 == code) return p.evdev;
    return std::nullopt;
}

void HeldKeys::note(std::uint16_t code, bool down) {
    const auto at = std::find(held_.begin(), held_.end(), code);
    if (down && at == held_.end()) held_.push_back(code);
    if (!down && at != held_.end()) held_.erase(at);
}

bool HeldKeys::held(std::uint16_t code) const {
    return std::find(held_.begin(), held_.end(), code) != held_.end();
}

std::vector<std::uint16_t> HeldKeys::take() {
    std::vector<std::uint16_t> out(held_.rbegin(), held_.rend());
    held_.clear();
    return out;
}

std::vector<Button> HeldButtons::take() {
    std::vector<Button> out;
    for (std::size_t i = 0; i < BUTTON_COUNT; ++i)
        if (held_[i]) out.push_back(static_cast<Button>(i));
    held_ = {};
    return out;
}

}  // namespace rd::input
