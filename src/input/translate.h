#pragma once
// The portable half of input injection: turns an InputEvent into the exact list of Windows
// input records (as plain values, no <windows.h>), plus the pieces of that translation that
// the X11 backend shares (pointer scaling, button mapping, text decoding, held buttons).
// Pure functions; the platform lookups come in as callbacks.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "protocol/messages.h"

namespace rd::input {

// Written into the extra-info field of every record, so our own injected input can be told
// apart from the user's.
inline constexpr std::uint64_t EVENT_MARKER = 100;

// The Windows values, under names of our own (<windows.h> defines the originals as macros).
// MOUSEINPUT.dwFlags: MOUSEEVENTF_*
inline constexpr std::uint32_t MOUSE_MOVE = 0x0001;
inline constexpr std::uint32_t MOUSE_LEFT_DOWN = 0x0002;
inline constexpr std::uint32_t MOUSE_LEFT_UP = 0x0004;
inline constexpr std::uint32_t MOUSE_RIGHT_DOWN = 0x0008;
inline constexpr std::uint32_t MOUSE_RIGHT_UP = 0x0010;
inline constexpr std::uint32_t MOUSE_MIDDLE_DOWN = 0x0020;
inline constexpr std::uint32_t MOUSE_MIDDLE_UP = 0x0040;
inline constexpr std::uint32_t MOUSE_WHEEL = 0x0800;
inline constexpr std::uint32_t MOUSE_ABSOLUTE = 0x8000;
// KEYBDINPUT.dwFlags: KEYEVENTF_EXTENDEDKEY, KEYEVENTF_KEYUP, KEYEVENTF_UNICODE
inline constexpr std::uint32_t KEY_FLAG_EXTENDED = 0x0001;
inline constexpr std::uint32_t KEY_FLAG_UP = 0x0002;
inline constexpr std::uint32_t KEY_FLAG_UNICODE = 0x0004;
inline constexpr std::uint32_t KEY_FLAG_SCANCODE = 0x0008;
// Virtual keys of the special keys: VK_*
inline constexpr std::uint16_t VKEY_BACK = 0x08;
inline constexpr std::uint16_t VKEY_TAB = 0x09;
inline constexpr std::uint16_t VKEY_RETURN = 0x0D;
inline constexpr std::uint16_t VKEY_ESCAPE = 0x1B;
inline constexpr std::uint16_t VKEY_END = 0x23;
inline constexpr std::uint16_t VKEY_HOME = 0x24;
inline constexpr std::uint16_t VKEY_LEFT = 0x25;
inline constexpr std::uint16_t VKEY_UP = 0x26;
inline constexpr std::uint16_t VKEY_RIGHT = 0x27;
inline constexpr std::uint16_t VKEY_DOWN = 0x28;
inline constexpr std::uint16_t VKEY_DELETE = 0x2E;

// One INPUT_MOUSE record (MOUSEINPUT fields).
struct MouseRecord {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::uint32_t mouse_data = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uint64_t extra_info = EVENT_MARKER;
    bool operator==(const MouseRecord&) const = default;
};

// One INPUT_KEYBOARD record (KEYBDINPUT fields).
struct KeyRecord {
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uint64_t extra_info = EVENT_MARKER;
    bool operator==(const KeyRecord&) const = default;
};

using InputRecord = std::variant<MouseRecord, KeyRecord>;

// SM_CXSCREEN and SM_CYSCREEN: the primary monitor's size in physical pixels.
struct ScreenMetrics {
    std::int32_t cx = 0;
    std::int32_t cy = 0;
};

// The platform lookups. Each is called only when the event needs it: metrics once per
// MouseMove, the scan code (MapVirtualKeyExW with MAPVK_VK_TO_VSC_EX, so extended keys come
// back as 0xE0xx) once per key-stroke pair, whether the desktop's buttons are swapped
// (SM_SWAPBUTTON, a left-handed mouse) once per MouseButton; none given: not swapped.
struct Lookups {
    std::function<ScreenMetrics()> metrics;
    std::function<std::uint32_t(std::uint16_t vk)> scan_code;
    std::function<bool()> buttons_swapped;
};

// The records of one event, in the order they are to be sent in a single SendInput call.
// Fails, with no records, when a metric is 0, a scan code is above 0xFFFF, or a Text holds
// U+0000 ("the text contained a null byte") or is not UTF-8.
Result<std::vector<InputRecord>> translate_event(const InputEvent& event, std::uint64_t width,
                                                 std::uint64_t height, const Lookups& lookups);

// --- Pieces shared with the X11 backend ---

// A normalised coordinate in session pixels: clamped to 0..1 (NaN passes the clamp),
// multiplied in single precision by the low 32 bits of `size` read as a signed integer,
// truncated toward zero to 32 bits (NaN gives 0, out of range saturates).
std::int32_t session_pixel(float n, std::uint64_t size);

// Session pixel to the absolute range of a screen `metric` pixels wide, which Windows maps
// back as pixel = floor(d x metric / 65536): the value in the middle of the pixel's range, so
// every pixel of a screen up to 65536 pixels wide is reached exactly. Pixels beyond the
// screen scale on past 65535; results beyond 32 bits saturate. `metric` must be positive.
std::int32_t absolute_coordinate(std::int32_t px, std::int32_t metric);

// mouseData of a wheel record: -120 x delta, wrapping in 32 bits.
std::uint32_t wheel_data(std::int32_t delta);

enum class Button : std::uint8_t { Left = 0, Right = 1, Middle = 2 };
inline constexpr std::size_t BUTTON_COUNT = 3;
// 0 left, 1 right, anything else middle.
Button button_of(std::uint8_t wire_button);

// The physical button that gives the viewer's `button`: SendInput's left and right are the
// physical buttons, and with swapped buttons the system makes the physical right button the
// primary one, so the viewer's left click must press the right button there.
Button physical_button(Button button, bool swapped);

// The mouse record that presses or releases the physical `button`.
MouseRecord button_record(Button button, bool down);

struct KeyInfo {
    std::uint16_t vk;
    bool extended;
};
KeyInfo key_info(SpecialKey key);

// The record that presses or releases a physical key, numbered as PhysicalKey numbers it (the
// set-1 scan code, 0x100 added for the extended keys): the scan code alone, no virtual key, so
// the key means on the host what that key means in the host's layout.
KeyRecord physical_key_record(std::uint16_t code, bool down);

// The Linux input event code (linux/input-event-codes.h, the numbering of the X server's evdev
// keycodes less 8) of a physical key, or none for a code that no key of a PC keyboard sends.
// Windows marks NumLock as extended and Pause not, so 0x145 is NumLock and 0x45 is Pause;
// 0x146 (Ctrl+Break) is Pause as well.
std::optional<std::uint16_t> evdev_code(std::uint16_t code);

// The keys an injector has pressed and not yet released, in the order they went down. A
// repeated down of a held key is one hold; an up of a key that is not held changes nothing.
class HeldKeys {
public:
    void note(std::uint16_t code, bool down);
    bool held(std::uint16_t code) const;
    // The held keys in reverse order of their downs (the last pressed is released first, so a
    // chord comes apart the way fingers let go of it), and forgets them.
    std::vector<std::uint16_t> take();

private:
    std::vector<std::uint16_t> held_;
};

// The code points of a Text, for typing. Fails with "the text contained a null byte" on
// U+0000 and on bytes that are not UTF-8 (the protocol decoder rejects those already).
Result<std::u32string> text_code_points(std::string_view utf8);

// The buttons an injector has pressed and not yet released. A second press of a held button
// is one hold; a release of a button that is not held changes nothing.
class HeldButtons {
public:
    void note(Button button, bool down) { held_[static_cast<std::size_t>(button)] = down; }
    bool held(Button button) const { return held_[static_cast<std::size_t>(button)]; }
    // The held buttons, and forgets them.
    std::vector<Button> take();

private:
    std::array<bool, BUTTON_COUNT> held_{};
};

}  // namespace rd::input
