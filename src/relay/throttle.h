#pragma once
// Slowing down password guessing, per source address.
//
// The first few wrong passwords from an address cost nothing; from then on each further
// password check from that address waits a delay that doubles up to a ceiling. An address that
// stays quiet for a while is forgotten, and a correct password forgets it at once. Keying on the
// source address (not on the device ID) means a stranger guessing at a known ID slows down only
// himself, never the real viewer of that ID.
//
// Pure bookkeeping: the caller passes the time, so the rules are testable without waiting.
// Not thread-safe; the relay uses it from its one event-loop thread.
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace rd {

struct ThrottlePolicy {
    int free_failures = 3;                       // wrong passwords that cost nothing
    std::chrono::milliseconds first_delay{500};  // the delay after them, doubled per failure
    std::chrono::milliseconds max_delay{8000};
    std::chrono::milliseconds forget_after{
        60'000};                       // quiet time after which an address is forgotten
    std::size_t max_addresses = 4096;  // table bound; the stalest entry makes room
    int max_waiting = 4;               // delayed checks held at once per address
};

class FailureThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit FailureThrottle(ThrottlePolicy policy) : policy_(policy) {}

    // How long a password check from `source` must still wait at `now`; zero: check now.
    Clock::duration wait_time(const std::string& source, Clock::time_point now);
    void record_failure(const std::string& source, Clock::time_point now);
    // A correct password: the address starts afresh.
    void forget(const std::string& source) { entries_.erase(source); }

    // Accounting of checks held back by a delay: begin_wait refuses once `max_waiting` checks
    // from the address are already waiting, so delayed sockets cannot pile up.
    bool begin_wait(const std::string& source);
    void end_wait(const std::string& source);

    std::size_t tracked() const { return entries_.size(); }

private:
    struct Entry {
        int failures = 0;
        int waiting = 0;
        Clock::time_point last_failure{};
    };
    Clock::duration delay_after(int failures) const;
    bool expired(const Entry& e, Clock::time_point now) const;
    void make_room(Clock::time_point now);

    ThrottlePolicy policy_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace rd
