#pragma once
// Turning the window's wheel amounts into the whole notches a Scroll event carries.
#include <cstdint>

namespace rd {

// Adds each iteration's wheel amount (notches, positive away from the user, as
// Window::wheel_amount reports it) and hands out whole notches with the wire's sign: one notch
// away from the user is -1, toward the user +1. What is left of a notch carries over to the
// next call, so a high-resolution wheel's small steps add up instead of being lost.
// Non-finite amounts are ignored. One owner, no locking.
class WheelAccumulator {
public:
    // The whole notches to send now (0: send nothing).
    std::int32_t take_notches(float amount);

private:
    double pending_ = 0;  // notches not yet sent, positive away from the user
};

}  // namespace rd
