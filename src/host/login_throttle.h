#pragma once
// The secure LAN host's login throttle: the relay's guess bookkeeping (GuessThrottle) applied to
// the password checks of one host. Each source (an IPv4 address, an IPv6 /64) gets a few free
// wrong passwords, then a doubling delay; and all sources together get their checks spaced
// out, at most two a second once the host has seen wrong passwords, with a source that never
// failed going ahead of the guessers, so the right viewer still gets in during an attack.
//
// Thread-safe: every session thread of the LAN host waits for its turn here.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "relay/checks/policy.h"

namespace rd {

class LoginThrottle {
public:
    explicit LoginThrottle(ThrottlePolicy policy = {});

    // Waits until a password check from `source` (the peer's address without its port) may be
    // made. False: refused, the source already has as many checks waiting as it may. After
    // true, exactly one of checked() or not_checked() follows.
    bool wait_turn(const std::string& source);
    // The check was made: whether the password was right.
    void checked(const std::string& source, bool passed);
    // The turn was not used (the viewer left or had no password).
    void not_checked();

private:
    using Clock = GuessThrottle::Clock;
    std::mutex mutex_;
    std::condition_variable changed_;
    GuessThrottle throttle_;
    GuessThrottle::Ticket next_ticket_ = 1;
    std::set<GuessThrottle::Ticket> released_;  // handed out, not yet taken by their thread
};

}  // namespace rd
