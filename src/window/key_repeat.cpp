#include "window/key_repeat.h"

#include <cmath>

namespace rd {

namespace {
constexpr double REPEAT_DELAY = 0.25;   // s before a held key repeats
constexpr double REPEAT_PERIOD = 0.05;  // s; the comparison below flips twice per period
constexpr double REPEAT_HALF = 0.025;
}  // namespace

KeyRepeat::KeyRepeat(Clock& clock) : clock_(clock), last_(clock.now()) { t_.fill(-1.0); }

void KeyRepeat::key_event(Key key, bool down) {
    const std::size_t i = index(key);
    if (down && !down_[i]) pressed_[i] = true;
    down_[i] = down;
}

void KeyRepeat::release_all() { down_.fill(false); }

void KeyRepeat::advance() {
    const auto now = clock_.now();
    d_ = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    for (std::size_t i = 0; i < KEY_COUNT; ++i) {
        // A key that went down since the previous advance is a new press even when it is up
        // again already: a tap shorter than one iteration is still reported once.
        if (pressed_[i] || (down_[i] && t_[i] < 0)) {
            t_[i] = 0;
        } else if (down_[i]) {
            t_[i] += d_;
        } else {
            t_[i] = -1;
        }
        pressed_[i] = false;
    }
}

std::vector<Key> KeyRepeat::due() const {
    std::vector<Key> keys;
    for (std::size_t i = 0; i < KEY_COUNT; ++i) {
        const double t = t_[i];
        bool report = t == 0;
        if (!report && down_[i] && t > REPEAT_DELAY) {
            const bool now_high = std::fmod(t - REPEAT_DELAY, REPEAT_PERIOD) > REPEAT_HALF;
            const bool before_high = std::fmod(t - REPEAT_DELAY - d_, REPEAT_PERIOD) > REPEAT_HALF;
            report = now_high != before_high;
        }
        if (report) keys.push_back(static_cast<Key>(i));
    }
    return keys;
}

}  // namespace rd
