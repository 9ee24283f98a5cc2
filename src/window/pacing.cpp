#include "window/pacing.h"

#include <cmath>

namespace rd {

std::chrono::nanoseconds frame_interval(int n) {
    if (n <= 0) return std::chrono::nanoseconds{0};
    const float seconds = 1.0f / static_cast<float>(n);
    return std::chrono::nanoseconds{std::llround(static_cast<double>(seconds) * 1e9)};
}

Pacer::Pacer(Clock& clock) : clock_(clock), last_end_(clock.now()) {}

void Pacer::pace() {
    const auto elapsed = clock_.now() - last_end_;
    if (elapsed < interval_) clock_.sleep_for(interval_ - elapsed);
    last_end_ = clock_.now();
}

}  // namespace rd
