#pragma once
// Physical keys as the PC keyboard's set-1 scan codes (0x100 added for the extended keys, as
// KeyEvent numbers them), from the USB HID keyboard usages that SDL's scan codes are, and the
// log of one iteration's key changes that every backend keeps the same way.
#include <cstdint>
#include <utility>
#include <vector>

#include "window/window.h"

namespace rd {

// The set-1 code of a USB HID keyboard usage (page 7; SDL_Scancode has the same values, and
// numbers a few media keys of its own from 258 up), or 0 for a usage that no PC keyboard key
// sends. Windows marks NumLock as extended and Pause not: NumLock is 0x145, Pause 0x45.
std::uint16_t scan_code_from_usb(unsigned usage);

// The key changes handled during one present, and the keys that are down. Changes handled
// between two presents (a message sent to the window from outside the message loop) count
// for the next one.
class KeyEventLog {
public:
    // The end of a present: its changes become the ones reported, until the next end.
    void finish() {
        events_ = std::move(incoming_);
        incoming_.clear();
    }
    // A key went down (also a repeat of a held key) or up. Code 0 is ignored, and so is the up
    // of a key that is not down (its press went to another window).
    void key(std::uint16_t code, bool down);
    // The window lost the keyboard: an up for every key down, the last pressed first.
    void release_all();
    const std::vector<KeyEvent>& events() const { return events_; }
    bool any_down() const { return !down_.empty(); }

private:
    std::vector<KeyEvent> events_;     // the latest present's
    std::vector<KeyEvent> incoming_;   // since its end
    std::vector<std::uint16_t> down_;  // in the order they went down
};

}  // namespace rd
