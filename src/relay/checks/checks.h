#pragma once
// The checks of a request, stepped forward in one place: advance() asks the request's plan
// (check_plan.h) for its next stage and runs it. A stage that waits (a throttle's delay, a
// turn in an ID's queue, an answer of the fleet) returns, and its completion calls advance()
// again; a stage that ends the check refuses the request, registers the host or pairs the
// viewer (pairs.h).
//
// A client that leaves while its check waits gives its descriptor back at once, and what the
// throttle booked for it is given back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "relay/checks/policy.h"
#include "relay/checks/refusal.h"
#include "relay/fleet/fleet.h"
#include "relay/metrics/stats.h"
#include "relay/pairs/client.h"
#include "relay/pairs/pairs.h"

namespace rd {

class Checks {
public:
    struct Hooks {
        std::function<void(std::string line)> print;
        // A refusal: counted under `reason`; `line` is for the console, which may summarise it
        // with the source's other refusals.
        std::function<void(const std::string& key, RefusalReason reason, std::string line)> refused;
        // A check held back: true when the console is to say so now.
        std::function<bool(const std::string& key)> note_delay;
        // Whether the relay's budget of registrations has room for one more host (the one
        // being checked already counted); none: no budget.
        std::function<bool()> registration_room;
        // Asked when there is none: whether room was made for a host from this source
        // (Pairs::make_room_for).
        std::function<bool(const std::string&)> make_registration_room;
    };

    Checks(asio::io_context& io, const ThrottlePolicy& policy, Fleet& fleet, Pairs& pairs,
           RelayStats& stats, Hooks hooks);
    Checks(const Checks&) = delete;
    Checks& operator=(const Checks&) = delete;

    // Checks the request of `c` (its plan set, its phase Checking) and answers it.
    // A host beyond its source's registration rate, or beyond the relay's registration
    // budget, is refused at once; every other request goes through its plan's stages.
    void start(const std::shared_ptr<Client>& c);

private:
    using Clock = std::chrono::steady_clock;

    void advance(const std::shared_ptr<Client>& c);
    void decide(const std::shared_ptr<Client>& c, const std::optional<Registration>& held,
                Clock::time_point now);
    void refuse(const std::shared_ptr<Client>& c, RefusalReason r);
    void refuse(const std::shared_ptr<Client>& c, RefusalReason r, std::string_view text);

    // The fleet's stages; their answers come back on the loop.
    void ask_claim(const std::shared_ptr<Client>& c);
    void ask_bridge(const std::shared_ptr<Client>& c);
    void bridged(const std::shared_ptr<Client>& c, FleetBridge b);
    void ask_count(const std::shared_ptr<Client>& c);
    template <class F>
    void on_loop(F f);

    // The throttle's waits.
    bool hold_back(const std::shared_ptr<Client>& c, Clock::duration wait,
                   std::function<void()> unbook);
    bool wait_turn(const std::shared_ptr<Client>& c);
    void arm_turns();
    void watch_waiting(const std::shared_ptr<Client>& c, std::function<void()> unbook);
    void wait_for_leaving(const std::shared_ptr<Client>& c);
    void give_back_turn(Client& c, Clock::time_point now);
    void failed(const Client& c, Clock::time_point now);
    void passed(const Client& c, Clock::time_point now);

    asio::io_context& io_;
    const ThrottlePolicy policy_;
    GuessThrottle throttle_;
    Fleet& fleet_;
    Pairs& pairs_;
    RelayStats& stats_;
    const Hooks hooks_;
    asio::steady_timer turn_timer_;  // the next turn in the IDs' queues of password checks
    std::optional<Clock::time_point> turn_armed_;
    // Password checks waiting in an ID's queue for their turn, by their connection's serial.
    std::unordered_map<std::uint64_t, std::shared_ptr<Client>> queued_;
};

}  // namespace rd
