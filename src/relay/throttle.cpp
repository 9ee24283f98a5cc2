#include "relay/throttle.h"

#include <algorithm>

namespace rd {

FailureThrottle::Clock::duration FailureThrottle::delay_after(int failures) const {
    if (failures < policy_.free_failures) return Clock::duration::zero();
    Clock::duration d = policy_.first_delay;
    for (int i = policy_.free_failures; i < failures && d < policy_.max_delay; ++i) d *= 2;
    return std::min<Clock::duration>(d, policy_.max_delay);
}

bool FailureThrottle::expired(const Entry& e, Clock::time_point now) const {
    return e.waiting == 0 && now - e.last_failure >= policy_.forget_after;
}

FailureThrottle::Clock::duration FailureThrottle::wait_time(const std::string& source,
                                                            Clock::time_point now) {
    auto it = entries_.find(source);
    if (it == entries_.end()) return Clock::duration::zero();
    if (expired(it->second, now)) {
        entries_.erase(it);
        return Clock::duration::zero();
    }
    auto ready = it->second.last_failure + delay_after(it->second.failures);
    return ready > now ? ready - now : Clock::duration::zero();
}

void FailureThrottle::record_failure(const std::string& source, Clock::time_point now) {
    auto it = entries_.find(source);
    if (it != entries_.end() && expired(it->second, now)) {
        entries_.erase(it);
        it = entries_.end();
    }
    if (it == entries_.end()) {
        if (entries_.size() >= policy_.max_addresses) make_room(now);
        it = entries_.emplace(source, Entry{}).first;
    }
    ++it->second.failures;
    it->second.last_failure = now;
}

void FailureThrottle::make_room(Clock::time_point now) {
    std::erase_if(entries_, [&](const auto& kv) { return expired(kv.second, now); });
    if (entries_.size() < policy_.max_addresses) return;
    // Still full: drop the entry whose last failure is oldest, preferring one with no waiters.
    auto stalest =
        std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            if ((a.second.waiting == 0) != (b.second.waiting == 0)) return a.second.waiting == 0;
            return a.second.last_failure < b.second.last_failure;
        });
    entries_.erase(stalest);
}

bool FailureThrottle::begin_wait(const std::string& source) {
    auto it = entries_.find(source);
    if (it == entries_.end()) return true;  // nothing to wait for
    if (it->second.waiting >= policy_.max_waiting) return false;
    ++it->second.waiting;
    return true;
}

void FailureThrottle::end_wait(const std::string& source) {
    auto it = entries_.find(source);
    if (it != entries_.end() && it->second.waiting > 0) --it->second.waiting;
}

}  // namespace rd
