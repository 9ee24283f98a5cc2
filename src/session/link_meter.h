#pragma once
// What a session's link takes: whether the link, not the host, holds the session back, and its
// rate in bytes a second. Pure bookkeeping over a Clock; the session tells it what it waited
// for and what it wrote, and it holds no socket.
#include <chrono>
#include <cstddef>

#include "platform/clock.h"

namespace rd {

// The least time from the start of one poll that encodes a frame to the start of the next:
// Frames are never closer than this, measured start to start.
inline constexpr std::chrono::nanoseconds FRAME_INTERVAL = std::chrono::milliseconds(33);
// The least time over which the link's rate is measured.
inline constexpr std::chrono::milliseconds RATE_WINDOW{250};

class LinkMeter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // The first window starts now.
    explicit LinkMeter(Clock& clock);

    // The session waited for the link to take what was written before, from `drain_start`
    // until now; `waited`: the link was still busy when the wait began; `polled_before`: a
    // Frame came before this one. While the link keeps up, what it takes is measured afresh;
    // while it holds the session back, a window of RATE_WINDOW or more gives the rate. A wait
    // of FRAME_INTERVAL or more after a Frame marks the link bound.
    void drained(TimePoint drain_start, bool waited, bool polled_before);
    // A whole Frame of `bytes`, whose write began at `write_start`, has been written: the link
    // is bound when that took FRAME_INTERVAL or more, and not bound otherwise.
    void wrote_frame(std::size_t bytes, TimePoint write_start);
    // A small Frame (tiles sent ahead, a part of a busy area) has been written: its bytes count
    // towards the rate, but a small write says nothing of whether the link is bound.
    void wrote_part(std::size_t bytes);
    // The link is measured afresh from `start` (a write another thread began then).
    void restart(TimePoint start);

    bool bound() const { return bound_; }
    // Bytes a second; 0 until measured.
    double rate() const { return rate_; }

private:
    Clock& clock_;
    bool bound_ = false;
    double rate_ = 0;
    std::size_t window_bytes_ = 0;
    TimePoint window_start_;
};

}  // namespace rd
