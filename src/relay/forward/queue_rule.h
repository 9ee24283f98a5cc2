#pragma once
// How many bytes one direction of a forwarded pair may hold, bounded in time rather than in
// bytes: the rate at which the slower side takes the bytes, times a short horizon, between a
// floor and a cap. Behind a slow viewer the queues stay a few KiB (a frame the viewer
// waits for is never stuck behind more than about `horizon` of older bytes); on a fast path
// they grow until they no longer hold the bytes back.
//
// Pure bookkeeping: the caller reports what it moved and passes the time, so the rule is
// testable without sockets or waiting. One object per direction, used by one thread.
//
// The rate is measured where the bytes leave: what the receiving side took in a window. When
// the receiving side refused bytes during the window, it is the slower side and the bytes it
// took are its rate: the queue becomes `horizon` of that rate (down by at most half a window,
// so a single window in which the receiver was held up costs little). When it never refused, the
// sender (or its link) is the slower side and nothing waits in the relay; the queue then grows
// (doubling per window) so it never becomes the limit of the sender's link.
#include <chrono>
#include <cstddef>
#include <optional>

namespace rd {

struct QueueRule {
    // What a full queue holds at the measured rate. Behind a 10 Mbit/s viewer, 10 ms is about
    // 12 KiB: a small change queues behind that little in the relay. A fast path is far above
    // it and grows to the cap.
    std::chrono::milliseconds horizon{10};
    std::chrono::milliseconds window{10};  // how long each rate measurement lasts
    // Never shorter, whatever the rate: a few segments of an Ethernet path in each place the
    // bytes wait, enough for a host on the same network as the relay to keep a slow viewer's
    // link busy. A sender that is the slower side grows the queue from here within a few windows.
    std::size_t floor = 8 * 1024;
    std::size_t cap = 512 * 1024;  // never longer, whatever the rate
};

class QueueBudget {
public:
    using Clock = std::chrono::steady_clock;

    // Starts at the floor: a session's first bytes are a handshake, and a fast path grows the
    // queue within a few windows.
    QueueBudget(const QueueRule& rule, Clock::time_point now);

    // `bytes` were handed to the receiving side.
    void delivered(std::size_t bytes) { delivered_ += bytes; }
    // The receiving side refused bytes (its queue is full): it is the slower side.
    void refused() { refused_ = true; }

    // Ends the window once it has lasted `window`: the new size when it changed, else none.
    // A window in which nothing moved and nothing was refused leaves the size as it was.
    std::optional<std::size_t> update(Clock::time_point now);

    std::size_t size() const { return size_; }
    // Bytes per second taken by the receiving side in the last window that ended.
    double rate() const { return rate_; }

private:
    QueueRule rule_;
    Clock::time_point start_;
    std::size_t size_;
    std::size_t delivered_ = 0;
    bool refused_ = false;
    double rate_ = 0;
};

// How a direction's budget is shared between the places its bytes wait: a quarter in the
// receiving socket's queue, half in the relay's own stage (the larger it is, the fewer calls
// move the bytes), a quarter unsent in the sending socket, so the direction as a whole holds
// about the budget. A receive queue is never shorter than
// two of the socket's segments, the socket's own minimum: a window below one segment keeps a
// sender that waits for full segments (Nagle's rule) waiting for each delayed ack, which on
// loopback (64 KiB segments) stalls the path altogether.
struct QueueSizes {
    std::size_t receive;  // received and not yet read
    std::size_t unsent;   // written and not yet sent
};
// The relay's own stage: half the budget, less what the receiving socket's queue holds beyond
// its quarter (its two-segment minimum, on a path of large segments), so a slow direction holds
// about its budget or that minimum, whichever is more; at least a page.
std::size_t stage_share(std::size_t bytes, std::size_t receive = 0);
// One socket's settings: its receive queue from the budget of the direction it receives,
// its unsent queue from that of the direction it sends.
//
// A path across two nodes has two of every queue, and a queue TCP has offered as window is
// filled before any budget can shrink, so a viewer that stopped reading is behind both nodes'
// queues as they were while the path ran fast. The path is to hold about what one node holds,
// at the same rate, so the two nodes share it:
//  - A link to another node is not what holds a session back (nodes sit on fast networks, and
//    the node at its far end queues the direction again): it keeps an eighth of a client's
//    unsent share, and three quarters of a client's receive queue (at least a page each). Even
//    at the floor of two segments, three quarters still keep a sender going: Linux doubles
//    what is set, and with large segments (loopback's 64 KiB) offers nearly all of it, three
//    segments of window.
//  - A client's socket `beside_link` (the pair's other socket is a link) sends what the link
//    brings in, which the node at the link's far end has queued already: it keeps an eighth of
//    its unsent share too.
QueueSizes queue_sizes(std::size_t receiving, std::size_t sending, bool link,
                       std::size_t segment = 0, bool beside_link = false);

}  // namespace rd
