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
    pace([this](std::chrono::nanoseconds d) { clock_.sleep_for(d); });
}

void Pacer::pace(const std::function<void(std::chrono::nanoseconds)>& wait_some) {
    for (;;) {
        const auto elapsed = clock_.now() - last_end_;
        if (elapsed >= interval_) break;
        wait_some(interval_ - elapsed);
    }
    last_end_ = clock_.now();
}

}  // namespace rd
