#include "window/scan_codes.h"

#include <algorithm>

namespace rd {

std::uint16_t scan_code_from_usb(unsigned usage) {
    // Usages 4 (A) to 115 (F24), in order; 0 where no key has one.
    static constexpr std::uint16_t MAIN[] = {
        // 4..29: A to Z
        0x1E,
        0x30,
        0x2E,
        0x20,
        0x12,
        0x21,
        0x22,
        0x23,
        0x17,
        0x24,
        0x25,
        0x26,
        0x32,
        0x31,
        0x18,
        0x19,
        0x10,
        0x13,
        0x1F,
        0x14,
        0x16,
        0x2F,
        0x11,
        0x2D,
        0x15,
        0x2C,
        // 30..39: 1 to 9, 0
        0x02,
        0x03,
        0x04,
        0x05,
        0x06,
        0x07,
        0x08,
        0x09,
        0x0A,
        0x0B,
        // 40..57: Enter, Escape, Backspace, Tab, Space, - = [ ] \ (non-US #) ; ' ` , . / CapsLock
        0x1C,
        0x01,
        0x0E,
        0x0F,
        0x39,
        0x0C,
        0x0D,
        0x1A,
        0x1B,
        0x2B,
        0x2B,
        0x27,
        0x28,
        0x29,
        0x33,
        0x34,
        0x35,
        0x3A,
        // 58..69: F1 to F12
        0x3B,
        0x3C,
        0x3D,
        0x3E,
        0x3F,
        0x40,
        0x41,
        0x42,
        0x43,
        0x44,
        0x57,
        0x58,
        // 70..82: PrintScreen, ScrollLock, Pause, Insert, Home, PageUp, Delete, End, PageDown,
        // Right, Left, Down, Up
        0x137,
        0x46,
        0x45,
        0x152,
        0x147,
        0x149,
        0x153,
        0x14F,
        0x151,
        0x14D,
        0x14B,
        0x150,
        0x148,
        // 83..99: NumLock, keypad / * - + Enter 1 2 3 4 5 6 7 8 9 0 .
        0x145,
        0x135,
        0x37,
        0x4A,
        0x4E,
        0x11C,
        0x4F,
        0x50,
        0x51,
        0x4B,
        0x4C,
        0x4D,
        0x47,
        0x48,
        0x49,
        0x52,
        0x53,
        // 100..103: the ISO key beside left Shift, Menu (Application), Power, keypad =
        0x56,
        0x15D,
        0x15E,
        0x59,
        // 104..115: F13 to F24
        0x64,
        0x65,
        0x66,
        0x67,
        0x68,
        0x69,
        0x6A,
        0x6B,
        0x6C,
        0x6D,
        0x6E,
        0x76,
    };
    if (usage >= 4 && usage < 4 + std::size(MAIN)) return MAIN[usage - 4];
    struct Pair {
        unsigned usage;
        std::uint16_t code;
    };
    static constexpr Pair OTHERS[] = {
        {127, 0x120},  // mute
        {128, 0x130},  // volume up
        {129, 0x12E},  // volume down
        {133, 0x7E},   // keypad , (Brazilian)
        {135, 0x73},   // Ro
        {136, 0x70},   // Katakana/Hiragana
        {137, 0x7D},   // Yen
        {138, 0x79},   // Henkan
        {139, 0x7B},   // Muhenkan
        {144, 0xF2},   // Hangul
        {145, 0xF1},   // Hanja
        {154, 0x54},   // SysRq
        {224, 0x1D},   // left Ctrl
        {225, 0x2A},   // left Shift
        {226, 0x38},   // left Alt
        {227, 0x15B},  // left Windows key (Super)
        {228, 0x11D},  // right Ctrl
        {229, 0x36},   // right Shift
        {230, 0x138},  // right Alt (AltGr)
        {231, 0x15C},  // right Windows key
        {258, 0x119},  // next track
        {259, 0x110},  // previous track
        {260, 0x124},  // stop
        {261, 0x122},  // play/pause
        {262, 0x120},  // mute
        {266, 0x121},  // calculator
    };
    for (const Pair& p : OTHERS)
        if (p.usage == usage) return p.code;
    return 0;
}

void KeyEventLog::key(std::uint16_t code, bool down) {
    if (code == 0) return;
    const auto at = std::find(down_.begin(), down_.end(), code);
    if (!down) {
        // An up of a key whose down this window never had: the press went elsewhere.
        if (at == down_.end()) return;
        down_.erase(at);
    } else if (at == down_.end()) {
        down_.push_back(code);
    }
    incoming_.push_back(KeyEvent{code, down});
}

void KeyEventLog::release_all() {
    for (auto it = down_.rbegin(); it != down_.rend(); ++it)
        incoming_.push_back(KeyEvent{*it, false});
    down_.clear();
}

}  // namespace rd
