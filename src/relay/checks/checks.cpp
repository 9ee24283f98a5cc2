#include "relay/checks/checks.h"

#include <utility>
#include <variant>

#include <asio/post.hpp>

#include "relay/console_text.h"

namespace rd {

using asio::ip::tcp;
using relay_text::printable;
using relay_text::seconds_text;

Checks::Checks(asio::io_context& io, const ThrottlePolicy& policy, Fleet& fleet, Pairs& pairs,
               RelayStats& stats, Hooks hooks)
    : io_(io),
      policy_(policy),
      throttle_(policy),
      fleet_(fleet),
      pairs_(pairs),
      stats_(stats),
      hooks_(std::move(hooks)),
      turn_timer_(io) {}

void Checks::start(const std::shared_ptr<Client>& c) {
    if (c->is_host() && !c->link) {
        // The source's rate first: a source beyond it makes no room by closing others' hosts.
        if (!throttle_.registration(c->key, Clock::now()) ||
            !((!hooks_.registration_room || hooks_.registration_room()) ||
              (hooks_.make_registration_room && hooks_.make_registration_room(c->key)))) {
            refuse(c, RefusalReason::TooManyTries);
            return;
        }
    }
    advance(c);
}

void Checks::advance(const std::shared_ptr<Client>& c) {
    while (c->phase == Client::Phase::Checking) {
        const auto now = Clock::now();
        // A host's request is decided against any claim on the ID, a session's included; a
        // viewer is paired only with a host that waits.
        const auto held = c->is_host() ? pairs_.held(c->id()) : pairs_.waiting(c->id());
        // A turn given for an ID no host here holds any more is not used.
        if (!held) give_back_turn(*c, now);
        switch (c->plan->next(held.has_value())) {
            case CheckStage::FleetClaim:
                ask_claim(c);
                return;
            case CheckStage::Register:
                pairs_.register_host(c, pairs_.claim(*c));
                return;
            case CheckStage::Bridge:
                ask_bridge(c);
                return;
            case CheckStage::LookupDelay: {
                const auto wait = throttle_.failed_lookup(c->key, now);
                if (wait == GuessThrottle::REFUSE) {
                    refuse(c, RefusalReason::TooManyTries);
                    return;
                }
                auto unbook = [this, key = c->key] { throttle_.cancel_lookup(key, Clock::now()); };
                if (hold_back(c, wait, std::move(unbook))) return;
                break;
            }
            case CheckStage::NotOnline:
                fleet_.count_lookup_failure(c->key);
                refuse(c, RefusalReason::NotOnline);
                return;
            case CheckStage::FleetCount:
                ask_count(c);
                return;
            case CheckStage::SourceDelay:
                if (hold_back(c, throttle_.source_wait(c->key, now), [] {})) return;
                break;
            case CheckStage::Turn:
                if (wait_turn(c)) return;
                break;
            case CheckStage::Decide:
                decide(c, held, now);
                return;
        }
    }
}

void Checks::decide(const std::shared_ptr<Client>& c, const std::optional<Registration>& held,
                    Clock::time_point now) {
    if (c->is_host()) {
        const Pairs::Claim claim = pairs_.claim(*c);
        if (claim.takeover == Takeover::Refuse) {
            failed(*c, now);
            refuse(c, RefusalReason::IdTaken);
            return;
        }
        passed(*c, now);
        pairs_.register_host(c, claim);
        return;
    }
    const auto& v = std::get<RelayRequest::Viewer>(c->request->value);
    if (!(c->link ? c->link->password_matches(held->password)
                  : same_password(v.password, held->password))) {
        failed(*c, now);
        refuse(c, RefusalReason::WrongPassword);
        return;
    }
    passed(*c, now);
    // Cannot fail: a registration's holder is waiting.
    if (!pairs_.pair(c, held->holder)) refuse(c, RefusalReason::NotOnline);
}

void Checks::refuse(const std::shared_ptr<Client>& c, RefusalReason r) {
    refuse(c, r, refusal_text(r).reply);
}

void Checks::refuse(const std::shared_ptr<Client>& c, RefusalReason r, std::string_view text) {
    hooks_.refused(
        c->key, r,
        "RELAY: отказ " + c->addr + " (ID " + printable(c->id()) + "): " + std::string(text));
    c->phase = Client::Phase::Closed;
    send_reply(c, RelayReply{RelayReply::Tag::Refused, std::string(text)},
               [](const std::shared_ptr<Client>& c, std::error_code) { c->close(); });
}

// A check given its turn that is not made: the ID's throttle stops counting it.
void Checks::give_back_turn(Client& c, Clock::time_point now) {
    if (!std::exchange(c.holds_turn, false)) return;
    throttle_.abandoned_check(c.id(), now);
}

// A password check's outcome, for this node's throttle and the fleet's count.
void Checks::failed(const Client& c, Clock::time_point now) {
    throttle_.failed_check(c.key, c.id(), now);
    fleet_.count_password_failure(c.key, policy_.forget_after);
}

void Checks::passed(const Client& c, Clock::time_point now) {
    throttle_.passed_check(c.key, c.id(), now);
    fleet_.clear_password_failures(c.key);
}

// --- the fleet's stages ---

// Runs `f` on the event loop, from any thread.
template <class F>
void Checks::on_loop(F f) {
    asio::post(io_, std::move(f));
}

// The fleet decides whether the host may take the ID (another node may hold it); the local
// checks follow as on a single relay. The callback holds the client: nothing else does while
// the fleet decides.
void Checks::ask_claim(const std::shared_ptr<Client>& c) {
    const auto& h = std::get<RelayRequest::Host>(c->request->value);
    auto decided = [this, c, id = h.id](FleetClaim r) {
        if (c->phase != Client::Phase::Checking) {
            if (!r.refused) fleet_.remove_host(id, r.generation);
            return;
        }
        if (r.refused) {
            failed(*c, Clock::now());
            refuse(c, RefusalReason::IdTaken);
            return;
        }
        c->fleet_gen = r.generation;
        advance(c);
    };
    fleet_.register_host(h.id, c->key, h.password,
                         [this, decided](FleetClaim r) { on_loop([decided, r] { decided(r); }); });
}

// No host here holds the ID: the fleet asks the node that does. First a source's failed
// lookups on all nodes together are weighed against one node's lookup bucket per window, so
// asking many nodes finds online IDs no faster than asking one.
void Checks::ask_bridge(const std::shared_ptr<Client>& c) {
    const auto allowance = static_cast<std::int64_t>(
        policy_.lookup_burst +
        policy_.lookups_per_second * std::chrono::duration<double>(Fleet::LOOKUP_WINDOW).count());
    fleet_.lookup_failures(c->key, [this, c, allowance](std::int64_t failures) {
        on_loop([this, c, allowance, failures] {
            if (c->phase != Client::Phase::Checking) return;
            if (failures >= allowance) {
                refuse(c, RefusalReason::TooManyTries);
                return;
            }
            const auto& v = std::get<RelayRequest::Viewer>(c->request->value);
            fleet_.bridge(v.id, c->key, v.password, [this, c](FleetBridge b) {
                on_loop([this, c, b = std::move(b)]() mutable { bridged(c, std::move(b)); });
            });
        });
    });
}

void Checks::bridged(const std::shared_ptr<Client>& c, FleetBridge b) {
    tcp::socket link(io_);
    if (b.kind == FleetBridge::Kind::Paired) {
        std::error_code ec;
        link.assign(b.v6 ? tcp::v6() : tcp::v4(),
                    static_cast<tcp::socket::native_handle_type>(b.handle), ec);
    }
    if (c->phase != Client::Phase::Checking) return;  // `link`, if any, closes here
    switch (b.kind) {
        case FleetBridge::Kind::NotOnline:
            advance(c);  // the local answer: not online, by the lookup throttle
            return;
        case FleetBridge::Kind::Refused:
            // The holder's reason goes to the viewer as the holder gave it.
            refuse(c, refusal_of_reply(b.reason).value_or(RefusalReason::NotOnline), b.reason);
            return;
        case FleetBridge::Kind::Paired:
            // The holder paired its host with the link: the link stands for the host here.
            hooks_.print("RELAY: зритель " + c->addr + ": устройство " + printable(c->id()) +
                         " на узле " + printable(b.peer));
            pairs_.pair_with_link(c, std::move(link));
            return;
    }
}

// Before its first password check, the source's wrong passwords on every node are read (the
// check waits for the answer, the loop does not), so the delay this node gives it counts them
// all. Redis unreachable: the answer is 0, and this node's own count stands.
void Checks::ask_count(const std::shared_ptr<Client>& c) {
    fleet_.password_failures(c->key, [this, c](std::int64_t n) {
        on_loop([this, c, n] {
            if (c->phase != Client::Phase::Checking) return;
            throttle_.failed_elsewhere(c->key, n, Clock::now());
            advance(c);
        });
    });
}

// --- the throttle's waits ---

// Holds the check back for `wait` (nothing when zero), then advances. A source whose
// allowance of waiting checks is used up is refused at once. `unbook` gives back what the
// throttle booked for a check that will not be made.
bool Checks::hold_back(const std::shared_ptr<Client>& c, Clock::duration wait,
                       std::function<void()> unbook) {
    if (wait == Clock::duration::zero()) return false;
    // Waits are counted per source and ID, so what a source (or its block) holds against its
    // own target does not spend the allowance it has for another ID.
    if (!throttle_.begin_wait(c->key, c->id(), Clock::now())) {
        unbook();
        refuse(c, RefusalReason::TooManyTries);
        return true;
    }
    stats_.throttled_checks.fetch_add(1, std::memory_order_relaxed);
    if (hooks_.note_delay(c->key))
        hooks_.print("RELAY: " + c->addr + ": проверка отложена на " + seconds_text(wait) +
                     " после неудачных попыток");
    c->timer.expires_after(wait);
    c->timer.async_wait([this, c](std::error_code e) {
        throttle_.end_wait(c->key, c->id());
        if (e) return;
        c->unbook = nullptr;
        advance(c);
    });
    watch_waiting(c, std::move(unbook));
    return true;
}

// The password check's turn in the ID's queue: true while it waits (or was refused).
bool Checks::wait_turn(const std::shared_ptr<Client>& c) {
    const auto now = Clock::now();
    switch (throttle_.queue_check(c->serial, c->key, c->id(), now)) {
        case GuessThrottle::Turn::Now:
            c->holds_turn = true;
            return false;
        case GuessThrottle::Turn::Refused:
            refuse(c, RefusalReason::TooManyTries);
            return true;
        case GuessThrottle::Turn::Queued:
            break;
    }
    stats_.throttled_checks.fetch_add(1, std::memory_order_relaxed);
    if (hooks_.note_delay(c->key))
        hooks_.print("RELAY: " + c->addr + ": проверка отложена на " +
                     seconds_text(throttle_.next_turn().value_or(now) - now) +
                     " после неудачных попыток");
    queued_[c->serial] = c;
    arm_turns();
    watch_waiting(c, [this, serial = c->serial] {
        throttle_.leave_queue(serial, Clock::now());
        queued_.erase(serial);
        arm_turns();
    });
    return true;
}

// Keeps the turn timer set for the earliest turn in the IDs' queues.
void Checks::arm_turns() {
    const auto next = throttle_.next_turn();
    if (next == turn_armed_) return;
    turn_armed_ = next;
    if (!next) {
        turn_timer_.cancel();
        return;
    }
    turn_timer_.expires_at(*next);
    turn_timer_.async_wait([this](std::error_code e) {
        if (e) return;
        turn_armed_.reset();
        const auto now = Clock::now();
        for (const auto ticket : throttle_.release(now)) {
            auto it = queued_.find(ticket);
            if (it == queued_.end()) continue;
            auto c = std::move(it->second);
            queued_.erase(it);
            c->unbook = nullptr;
            if (c->phase != Client::Phase::Checking) {
                throttle_.abandoned_check(c->id(), now);  // closed meanwhile
                continue;
            }
            c->holds_turn = true;
            advance(c);
        }
        arm_turns();
    });
}

// The client sends nothing more before its reply: its socket turning readable means it closed
// or failed (a stray byte ends it too). Nothing is consumed until then.
void Checks::watch_waiting(const std::shared_ptr<Client>& c, std::function<void()> unbook) {
    c->unbook = std::move(unbook);
    if (std::exchange(c->watched, true)) return;  // the watch already runs
    wait_for_leaving(c);
}

void Checks::wait_for_leaving(const std::shared_ptr<Client>& c) {
    c->sock.async_wait(tcp::socket::wait_read, [this, c](std::error_code e) {
        if (e || c->phase != Client::Phase::Checking) return;
        std::uint8_t byte = 0;
        std::error_code ec;
        c->sock.non_blocking(true, ec);
        if (!ec) c->sock.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            c->sock.non_blocking(false, ec);
            wait_for_leaving(c);
            return;
        }
        if (auto unbook = std::exchange(c->unbook, nullptr)) unbook();
        c->close();
    });
}

}  // namespace rd
