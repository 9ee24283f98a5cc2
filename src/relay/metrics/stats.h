#pragma once
// What the relay counts for its operator. The event loop (and any forwarding threads) write
// these with relaxed atomics; the metrics endpoint reads them from its own thread. Gauges go
// up and down with the state they describe; counters only grow.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "relay/checks/refusal.h"

namespace rd {

// Bucket bounds, in seconds, of the pairing-time histogram: from a viewer's request arriving
// to both Paired replies being queued.
inline constexpr std::array<double, 8> PAIRING_BUCKETS = {0.001, 0.005, 0.01, 0.05,
                                                          0.1,   0.5,   1.0,  5.0};

struct RelayStats {
    using Counter = std::atomic<std::uint64_t>;

    Counter hosts_registered{0};      // gauge: hosts holding an ID and waiting for a viewer
    Counter sessions_active{0};       // gauge: pairs forwarding bytes
    Counter connections_pending{0};   // gauge: connections that have not sent a whole request
    Counter connections_open{0};      // gauge: every connection the relay holds
    Counter descriptors_limit{0};     // gauge: the descriptor limit in force
    Counter connections_limit{0};     // gauge: the cap on connections in force
    Counter registrations_held{0};    // gauge: host requests held (registered or in checks)
    Counter registrations_limit{0};   // gauge: the budget of host requests
    Counter connections_accepted{0};  // counter
    Counter viewers_paired{0};        // counter
    Counter bytes_host_to_viewer{0};  // counter
    Counter bytes_viewer_to_host{0};  // counter
    Counter throttled_checks{0};      // counter: checks delayed by the guessing throttle
    // A session whose host is on another node is counted once in the fleet: in
    // sessions_active and viewers_paired on the node holding the host; the viewer's node
    // counts it here.
    Counter sessions_bridged{0};  // gauge: this node's viewers in a session held elsewhere

    // Cluster mode (fleet_member 1): the directory's and the node links' health.
    Counter fleet_member{0};        // gauge: 1 on a node of a fleet
    Counter redis_up{0};            // gauge: 1 while the directory's Redis answers
    Counter node_links_setup{0};    // gauge: links to or from other nodes being set up
    Counter node_links_session{0};  // gauge: links carrying a session
    enum class LinkFailure : std::size_t {
        Secret,   // the other side did not prove the fleet's secret
        Connect,  // the other node could not be reached
        Other,    // the link broke or spoke out of turn during its set-up
        Count
    };
    std::array<Counter, static_cast<std::size_t>(LinkFailure::Count)> node_link_failures{};
    void link_failed(LinkFailure f) {
        node_link_failures[static_cast<std::size_t>(f)].fetch_add(1, std::memory_order_relaxed);
    }
    std::array<Counter, static_cast<std::size_t>(RefusalReason::Count)> refusals{};

    // Pairing-time histogram: counts per bucket of PAIRING_BUCKETS (not cumulative), the
    // overflow bucket last, and the sum in microseconds.
    std::array<Counter, PAIRING_BUCKETS.size() + 1> pairing_buckets{};
    Counter pairing_micros_sum{0};

    void refused(RefusalReason r) {
        refusals[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed);
    }
    void observe_pairing(double seconds) {
        std::size_t i = 0;
        while (i < PAIRING_BUCKETS.size() && seconds > PAIRING_BUCKETS[i]) ++i;
        pairing_buckets[i].fetch_add(1, std::memory_order_relaxed);
        pairing_micros_sum.fetch_add(static_cast<std::uint64_t>(seconds * 1e6),
                                     std::memory_order_relaxed);
    }
};

}  // namespace rd
