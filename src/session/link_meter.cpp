#include "session/link_meter.h"

#include <algorithm>

namespace rd {

LinkMeter::LinkMeter(Clock& clock) : clock_(clock), window_start_(clock.now()) {}

void LinkMeter::drained(TimePoint drain_start, bool waited, bool polled_before) {
    const auto now = clock_.now();
    if (!waited && !bound_) {
        window_start_ = now;  // the link kept up: what it takes is measured afresh
        window_bytes_ = 0;
    } else if (now - window_start_ >= RATE_WINDOW) {
        rate_ = double(window_bytes_) / std::chrono::duration<double>(now - window_start_).count();
        window_start_ = now;
        window_bytes_ = 0;
    }
    if (polled_before && now - drain_start >= FRAME_INTERVAL) bound_ = true;
}

void LinkMeter::wrote_frame(std::size_t bytes, TimePoint write_start) {
    window_bytes_ += bytes;
    bound_ = clock_.now() - write_start >= FRAME_INTERVAL;
}

void LinkMeter::wrote_part(std::size_t bytes) { window_bytes_ += bytes; }

void LinkMeter::restart(TimePoint start) {
    window_start_ = start;
    window_bytes_ = 0;
}

std::size_t LinkMeter::unsent_limit() const {
    if (!bound_ || rate_ <= 0) return UNSENT_MAX;
    const double bytes = rate_ * std::chrono::duration<double>(UNSENT_TIME).count();
    return static_cast<std::size_t>(std::clamp(bytes, double(UNSENT_MIN), double(UNSENT_MAX)));
}

}  // namespace rd
