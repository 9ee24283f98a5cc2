#include "window/wheel.h"

#include <cmath>
#include <limits>

namespace rd {

std::int32_t WheelAccumulator::take_notches(float amount) {
    if (!std::isfinite(amount)) return 0;
    pending_ += amount;
    // Whole notches toward zero; the fraction stays for the next call. Bounded so that a
    // flood of wheel messages cannot overflow the wire's 32-bit value.
    constexpr double LIMIT = std::numeric_limits<std::int32_t>::max();
    double whole = std::trunc(pending_);
    if (whole > LIMIT) whole = LIMIT;
    if (whole < -LIMIT) whole = -LIMIT;
    pending_ -= whole;
    if (std::fabs(pending_) >= 1.0) pending_ = std::fmod(pending_, 1.0);  // beyond the limit: dropped
    // Away from the user is a negative delta on the wire.
    return static_cast<std::int32_t>(-whole);
}

}  // namespace rd
