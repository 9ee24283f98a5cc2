#pragma once
// Pacing of presentations: at most one per interval, measured from the end of the previous
// wait. Times come from an injectable clock.
#include <chrono>
#include <functional>

#include "platform/clock.h"

namespace rd {

// 1/n s, taken as a 32-bit float and rounded to whole nanoseconds (16,666,668 ns for 60);
// zero for n <= 0.
std::chrono::nanoseconds frame_interval(int n);

// One owner, the window's thread.
class Pacer {
public:
    explicit Pacer(Clock& clock);  // the first interval counts from now
    void set_frame_rate(int n) { interval_ = frame_interval(n); }
    std::chrono::nanoseconds interval() const { return interval_; }
    // Sleeps out what is left of the interval since the previous wait ended.
    void pace();
    // The same, waiting with `wait_some`, which waits at most the time it is given and may
    // return sooner (having handled something that came); it is called again with what is
    // left until the interval is over.
    void pace(const std::function<void(std::chrono::nanoseconds)>& wait_some);

private:
    Clock& clock_;
    std::chrono::nanoseconds interval_{0};
    std::chrono::steady_clock::time_point last_end_;
};

}  // namespace rd
