#pragma once
// Sleeping and the monotonic clock. Where timing is logic (pacing, auto-repeat, reconnect
// waits), code takes a Clock so tests can run on a fake one.
#include <chrono>
#include <string>

namespace rd {

// Sleeps for `d`: a high-resolution waitable timer on Windows (Sleep rounded up to whole
// milliseconds where such a timer cannot be created), a relative clock_nanosleep on the
// monotonic clock on Linux.
void precise_sleep(std::chrono::nanoseconds d);

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The real clock: steady_clock and precise_sleep.
Clock& system_clock();

// A span for a console line: "10 с" when it is whole seconds, else "250 мс".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace rd
