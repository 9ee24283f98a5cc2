#pragma once
// Key down states and hold times, and the auto-repeat rule that decides which keys are due
// for reporting after each presentation. Times come from an injectable clock.
#include <array>
#include <chrono>
#include <vector>

#include "platform/clock.h"
#include "window/window.h"

namespace rd {

// One owner, the window's thread.
class KeyRepeat {
public:
    explicit KeyRepeat(Clock& clock);

    // From message handling: a key went down or up. Repeated downs of a held key change nothing.
    void key_event(Key key, bool down);
    // Every key up, as when the window loses the keyboard and would never see the key-ups.
    void release_all();
    bool held(Key key) const { return down_[index(key)]; }

    // Once per presentation, before its messages are handled: a key down now that was not
    // down at the previous advance (or went down and up again since) gets t = 0, a key still
    // down gets t + d (d: the time since the previous advance), a key up gets t = -1.
    void advance();

    // Keys with t = 0, and held keys whose hold time past 0.25 s crossed a multiple of 25 ms
    // during the last d, in ascending Key order.
    std::vector<Key> due() const;

private:
    static std::size_t index(Key k) { return static_cast<std::size_t>(k); }
    Clock& clock_;
    std::chrono::steady_clock::time_point last_;
    double d_ = 0;                         // seconds between the last two advances
    std::array<bool, KEY_COUNT> down_{};   // as the messages left it
    std::array<bool, KEY_COUNT> pressed_{};  // went down since the previous advance
    std::array<double, KEY_COUNT> t_;      // hold time in seconds, -1 while up
};

}  // namespace rd
