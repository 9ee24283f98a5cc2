#include "host/login_throttle.h"

#include <algorithm>
#include <utility>

namespace rd {

namespace {

// Every check is against this one host: the throttle's single "device".
const std::string HOST_KEY = "lan";

// How long, and for how many sources at most, a wrong password is remembered against a source.
constexpr std::chrono::minutes FAILED_MEMORY{15};
constexpr std::size_t FAILED_SOURCES_MAX = 4096;

}  // namespace

LoginThrottle::LoginThrottle(ThrottlePolicy policy) : throttle_(policy) {}

bool LoginThrottle::wait_turn(const std::string& address, const std::atomic<bool>* cancelled) {
    const std::string source = source_key(address);
    auto gone = [cancelled] { return cancelled && cancelled->load(); };
    std::unique_lock lock(mutex_);
    if (const auto delay = throttle_.source_wait(source, Clock::now()); delay > Clock::duration{}) {
        if (!throttle_.begin_wait(source, Clock::now())) return false;
        changed_.wait_until(lock, Clock::now() + delay, gone);
        throttle_.end_wait(source);
        if (gone()) return false;
    }
    const GuessThrottle::Ticket ticket = next_ticket_++;
    switch (throttle_.queue_check(ticket, source, HOST_KEY, Clock::now())) {
        case GuessThrottle::Turn::Now:
            return true;
        case GuessThrottle::Turn::Refused:
            return false;
        case GuessThrottle::Turn::Queued:
            break;
    }
    // Whichever waiting thread wakes first hands out every turn that has come, its own or not.
    for (;;) {
        for (GuessThrottle::Ticket t : throttle_.release(Clock::now())) released_.insert(t);
        changed_.notify_all();
        const bool mine = released_.erase(ticket) != 0;
        if (gone()) {
            // A turn handed out and not used goes to the next check; a queued one leaves.
            if (mine) {
                throttle_.abandoned_check(HOST_KEY, Clock::now());
            } else {
                throttle_.leave_queue(ticket, Clock::now());
            }
            changed_.notify_all();
            return false;
        }
        if (mine) return true;
        const auto next = throttle_.next_turn();
        if (next) {
            changed_.wait_until(lock, *next);
        } else {
            changed_.wait(lock);
        }
    }
}

void LoginThrottle::wake() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

void LoginThrottle::checked(const std::string& address, bool passed) {
    const std::string source = source_key(address);
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (passed) {
        throttle_.passed_check(source, HOST_KEY, now);
        failed_.erase(source);
    } else {
        throttle_.failed_check(source, HOST_KEY, now);
        if (!failed_.contains(source) && failed_.size() >= FAILED_SOURCES_MAX) {
            std::erase_if(failed_, [&](const auto& e) { return now - e.second > FAILED_MEMORY; });
            if (failed_.size() >= FAILED_SOURCES_MAX) {
                auto oldest = failed_.begin();
                for (auto it = failed_.begin(); it != failed_.end(); ++it)
                    if (it->second < oldest->second) oldest = it;
                failed_.erase(oldest);
            }
        }
        failed_[source] = now;
    }
    changed_.notify_all();
}

bool LoginThrottle::failed_last(const std::string& address) {
    const std::string source = source_key(address);
    std::lock_guard lock(mutex_);
    const auto it = failed_.find(source);
    return it != failed_.end() && Clock::now() - it->second <= FAILED_MEMORY;
}

void LoginThrottle::not_checked() {
    std::lock_guard lock(mutex_);
    throttle_.abandoned_check(HOST_KEY, Clock::now());
    changed_.notify_all();
}

PendingLogins::PendingLogins(Limits limits, std::shared_ptr<LoginThrottle> throttle)
    : limits_(limits), throttle_(std::move(throttle)) {}

PendingLogins::Handle PendingLogins::admit(const std::string& address, const Stream& stream,
                                           std::string& refusal) {
    const std::string source = source_key(address);
    Handle evicted;
    Handle login;
    {
        std::lock_guard lock(mutex_);
        if (auto it = by_source_.find(source);
            it != by_source_.end() && it->second >= limits_.per_source) {
            refusal = "с адреса " + address + " входов уже " + std::to_string(limits_.per_source);
            return {};
        }
        if (logins_.size() >= limits_.total) {
            if (!throttle_->failed_last(source)) {
                // A waiting login goes first, from the source holding the most, the oldest of
                // them; a check in progress only when none waits.
                for (const Handle& l : logins_) {
                    if (!throttle_->failed_last(l->source)) continue;
                    if (!evicted || (evicted->checking && !l->checking) ||
                        (evicted->checking == l->checking &&
                         by_source_[l->source] > by_source_[evicted->source]))
                        evicted = l;
                }
            }
            if (!evicted) {
                refusal = "входов уже " + std::to_string(limits_.total);
                return {};
            }
            evicted->evicted = true;
            if (evicted->checking && evicted->line) evicted->line->shutdown_both();
            remove(evicted);
        }
        login = std::make_shared<Login>();
        login->source = source;
        if (auto d = stream.duplicate()) login->line = std::move(*d);
        logins_.push_back(login);
        ++by_source_[source];
    }
    if (evicted) throttle_->wake();
    return login;
}

bool PendingLogins::start_check(const Handle& login) {
    std::lock_guard lock(mutex_);
    if (login->evicted) return false;
    login->checking = true;
    return true;
}

void PendingLogins::release(const Handle& login) {
    std::lock_guard lock(mutex_);
    if (!login->evicted) remove(login);
    login->line.reset();
}

std::size_t PendingLogins::pending() const {
    std::lock_guard lock(mutex_);
    return logins_.size();
}

void PendingLogins::remove(const Handle& login) {
    if (std::erase(logins_, login) == 0) return;  // already released
    if (auto it = by_source_.find(login->source); it != by_source_.end() && --it->second == 0)
        by_source_.erase(it);
}

}  // namespace rd
