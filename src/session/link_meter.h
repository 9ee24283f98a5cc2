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

// What may wait unsent in the host's socket before the next frame is encoded. On a link that
// holds the session back, about UNSENT_TIME of the link's rate: a new change queues behind
// that little of older Frames, and the socket still holds more than the session takes to
// encode the next one (it is woken with about half of it left), so the link never idles. Never
// less than UNSENT_MIN (a few segments), never more than UNSENT_MAX, and UNSENT_MAX on a link
// that keeps up or is not measured yet, where a queue empties within a Frame anyway and a
// larger one costs fewer wake-ups.
inline constexpr std::chrono::milliseconds UNSENT_TIME{10};
inline constexpr std::size_t UNSENT_MIN = 4 * 1024;
inline constexpr std::size_t UNSENT_MAX = 32 * 1024;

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
    // What may wait unsent in the socket now (UNSENT_TIME).
    std::size_t unsent_limit() const;

private:
    Clock& clock_;
    bool bound_ = false;
    double rate_ = 0;
    std::size_t window_bytes_ = 0;
    TimePoint window_start_;
};

}  // namespace rd
