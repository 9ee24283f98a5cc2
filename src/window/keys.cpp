#include "window/keys.h"

namespace rd {

std::optional<Key> key_from_scan_code(unsigned scan_code, bool extended) {
    // Keys that exist both ways: the extended code is the dedicated key.
    struct Twin {
        unsigned scan;
        Key plain;
        Key ext;
    };
    static constexpr Twin TWINS[] = {
        {0x1C, Key::Enter, Key::KeypadEnter},
        {0x1D, Key::LeftControl, Key::RightControl},
        {0x38, Key::LeftAlt, Key::RightAlt},
        {0x47, Key::KeypadHome, Key::Home},
        {0x48, Key::KeypadUp, Key::Up},
        {0x49, Key::KeypadPageUp, Key::PageUp},
        {0x4B, Key::KeypadLeft, Key::Left},
        {0x4D, Key::KeypadRight, Key::Right},
        {0x4F, Key::KeypadEnd, Key::End},
        {0x50, Key::KeypadDown, Key::Down},
        {0x51, Key::KeypadPageDown, Key::PageDown},
        {0x52, Key::KeypadInsert, Key::Insert},
        {0x53, Key::KeypadDelete, Key::Delete},
    };
    for (const Twin& t : TWINS) {
        if (t.scan == scan_code) return extended ? t.ext : t.plain;
    }
    if (extended) return std::nullopt;
    switch (scan_code) {
        case 0x01: return Key::Escape;
        case 0x0E: return Key::Backspace;
        case 0x0F: return Key::Tab;
        case 0x2A: return Key::LeftShift;
        case 0x36: return Key::RightShift;
        case 0x39: return Key::Space;
        case 0x4C: return Key::KeypadCenter;
        case 0x57: return Key::F11;
        case 0x58: return Key::F12;
        default: break;
    }
    if (scan_code >= 0x3B && scan_code <= 0x44) {
        return static_cast<Key>(static_cast<unsigned>(Key::F1) + (scan_code - 0x3B));
    }
    return std::nullopt;
}

}  // namespace rd
