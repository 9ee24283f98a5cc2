#pragma once
// A clock that moves only when told to (or when something sleeps on it).
#include <chrono>

#include "platform/clock.h"

namespace rd::test {

class FakeClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return now_; }
    void sleep_for(std::chrono::nanoseconds d) override {
        slept += d;
        now_ += d;
    }
    void advance(std::chrono::nanoseconds d) { now_ += d; }

    std::chrono::nanoseconds slept{0};

private:
    std::chrono::steady_clock::time_point now_{std::chrono::seconds{1000}};
};

}  // namespace rd::test
