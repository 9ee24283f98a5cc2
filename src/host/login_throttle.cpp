#include "host/login_throttle.h"

#include <thread>

namespace rd {

namespace {

// Every check is against this one host: the throttle's single "device".
const std::string HOST_KEY = "lan";

}  // namespace

LoginThrottle::LoginThrottle(ThrottlePolicy policy) : throttle_(policy) {}

bool LoginThrottle::wait_turn(const std::string& address) {
    const std::string source = source_key(address);
    std::unique_lock lock(mutex_);
    if (const auto delay = throttle_.source_wait(source, Clock::now()); delay > Clock::duration{}) {
        if (!throttle_.begin_wait(source, Clock::now())) return false;
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
        throttle_.end_wait(source);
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
        if (released_.erase(ticket) != 0) return true;
        const auto next = throttle_.next_turn();
        if (next) {
            changed_.wait_until(lock, *next);
        } else {
            changed_.wait(lock);
        }
    }
}

void LoginThrottle::checked(const std::string& address, bool passed) {
    const std::string source = source_key(address);
    std::lock_guard lock(mutex_);
    if (passed) {
        throttle_.passed_check(source, HOST_KEY, Clock::now());
    } else {
        throttle_.failed_check(source, HOST_KEY, Clock::now());
    }
    changed_.notify_all();
}

void LoginThrottle::not_checked() {
    std::lock_guard lock(mutex_);
    throttle_.abandoned_check(HOST_KEY, Clock::now());
    changed_.notify_all();
}

}  // namespace rd
