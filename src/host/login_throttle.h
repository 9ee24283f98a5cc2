#pragma once
// The secure LAN host's login throttle: the relay's guess bookkeeping (GuessThrottle) applied to
// the password checks of one host. Each source (an IPv4 address, an IPv6 /64) gets a few free
// wrong passwords, then a doubling delay; and all sources together get their checks spaced
// out, at most two a second once the host has seen wrong passwords, with a source that never
// failed going ahead of the guessers, so the right viewer still gets in during an attack.
//
// Thread-safe: every session thread of the LAN host waits for its turn here.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/net.h"
#include "relay/checks/policy.h"

namespace rd {

class LoginThrottle {
public:
    explicit LoginThrottle(ThrottlePolicy policy = {});

    // Waits until a password check from `source` (the peer's address without its port) may be
    // made. False: refused, the source already has as many checks waiting as it may, or
    // `cancelled` was set (then wake() ends the wait). After true, exactly one of checked() or
    // not_checked() follows.
    bool wait_turn(const std::string& source, const std::atomic<bool>* cancelled = nullptr);
    // Wakes every waiting thread to look at its `cancelled` again.
    void wake();
    // The check was made: whether the password was right.
    void checked(const std::string& source, bool passed);
    // The turn was not used (the viewer left or had no password).
    void not_checked();
    // Whether the last password checked from `source` was wrong (remembered for a while, and
    // for a bounded number of sources).
    bool failed_last(const std::string& source);

private:
    using Clock = GuessThrottle::Clock;
    std::mutex mutex_;
    std::condition_variable changed_;
    GuessThrottle throttle_;
    GuessThrottle::Ticket next_ticket_ = 1;
    std::set<GuessThrottle::Ticket> released_;         // handed out, not yet taken by their thread
    std::map<std::string, Clock::time_point> failed_;  // sources whose last check failed: when
};

// The logins in progress on a secure LAN host (from accept to the end of the handshake),
// counted apart from its sessions: a connection waiting for its turn holds no viewer slot, so
// guessers cannot fill the host's sessions, and only a viewer that knew the password takes one.
// Pending logins are bounded in all and per source. When all are taken, a newcomer from a source
// whose last password was not wrong takes the place of a login still waiting for its turn from
// a source whose last password was (the one holding the most, the oldest of them); when none
// of those waits, its check in progress is cut off instead (a guesser that holds a handshake
// open without answering holds no place for long): guessers can delay the real viewer, never
// lock it out.
//
// Thread-safe: the accept loop admits, each login's thread follows its own.
class PendingLogins {
public:
    struct Limits {
        std::size_t total = 64;
        std::size_t per_source = 4;
    };
    struct Login {
        std::string source;  // source_key of the peer's address
        std::atomic<bool> evicted{false};
        bool checking = false;       // given its turn: evicted only after every waiting login
        std::optional<Stream> line;  // a handle of its connection, shut to end a check
    };
    using Handle = std::shared_ptr<Login>;

    PendingLogins(Limits limits, std::shared_ptr<LoginThrottle> throttle);

    // A new login from `address` (without its port) on `stream`, or none with the refusal in
    // `refusal`.
    Handle admit(const std::string& address, const Stream& stream, std::string& refusal);
    // The login was given its turn. False: it was evicted meanwhile, and must not check.
    bool start_check(const Handle& login);
    // The login ended (into a session or not).
    void release(const Handle& login);

    std::size_t pending() const;

private:
    const Limits limits_;
    const std::shared_ptr<LoginThrottle> throttle_;
    mutable std::mutex mutex_;
    std::vector<Handle> logins_;  // oldest first
    std::map<std::string, std::size_t> by_source_;
    void remove(const Handle& login);  // with mutex_ held; once per login
};

}  // namespace rd
