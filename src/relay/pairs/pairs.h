#pragma once
// Registered hosts and pairing: the hosts waiting under their IDs for a viewer, the rule for
// taking an ID over, and a viewer joined to its host and handed to the forwarder once both
// have their Paired reply.
//
// A waiting host sends nothing until it is paired, so its socket turning readable means it
// closed or failed (keepalive reports a vanished peer the same way); a stray byte ends its
// registration too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "relay/fleet/fleet.h"
#include "relay/forward/forward.h"
#include "relay/metrics/stats.h"
#include "relay/pairs/client.h"
#include "relay/pairs/directory.h"

namespace rd {

class Pairs {
public:
    // `note_registration` says whether a registration from a source is printed in full
    // (true) or only counted for the interval's summary; none prints every one.
    // A host keeps its claim on its ID through its session and `session_grace` after it.
    Pairs(Forwarder& forwarder, Fleet& fleet, RelayStats& stats,
          std::function<void(std::string)> print,
          std::function<bool(const std::string&)> note_registration = {},
          std::chrono::milliseconds session_grace = std::chrono::seconds(10));
    Pairs(const Pairs&) = delete;
    Pairs& operator=(const Pairs&) = delete;

    // The registration holding `id` here, if any: a host waiting, in its session, or in the
    // grace after it. A host's request is decided against it.
    std::optional<Registration> held(const std::string& id) const { return directory_.lookup(id); }
    // The same, only while its host waits for a viewer: what a viewer can be paired with.
    std::optional<Registration> waiting(const std::string& id) const;

    // A host's claim on its ID by the takeover rule, recorded unless refused.
    struct Claim {
        Takeover takeover;
        std::uint64_t replaced = 0;  // on Replace, the previous holder's serial
    };
    Claim claim(const Client& host);
    // A host whose claim was not refused starts waiting: its Accepted reply goes out, and on
    // Replace the stale holder's connection closes.
    void register_host(const std::shared_ptr<Client>& host, const Claim& claim);

    // Joins a viewer to the host waiting here as `holder`; false when none waits so.
    bool pair(const std::shared_ptr<Client>& viewer, std::uint64_t holder);
    // Joins a viewer to a host on another node, through `link` to the node holding it.
    void pair_with_link(const std::shared_ptr<Client>& viewer, asio::ip::tcp::socket link);

    // Another node took over a registration of this one: its holder here closes.
    void taken_elsewhere(const std::string& id, std::uint64_t generation);

    // With the relay's registrations all taken, a host from `source_key` may still register
    // when some network block (an IPv4 /24, an IPv6 /48) holds more waiting hosts than the
    // host's own block would after it: the oldest host waiting from the block that holds the
    // most is closed to make room. So whoever fills the budget from a few blocks cannot keep
    // hosts from other networks out, and hosts that share a block with a crowd of them are
    // the ones that give way. False when no block holds more.
    bool make_room_for(const std::string& source_key);

private:
    struct Pair;

    void leave_waiting(Client& c, bool keep_claim = false);
    void keep_claim_for_grace(Client& host);
    void watch_host(const std::shared_ptr<Client>& c);
    void drop_host(const std::shared_ptr<Client>& c, const std::string& why);
    void start_pair(const std::shared_ptr<Pair>& p);
    void count_session(const Pair& p, int delta);
    void end_pair(const std::shared_ptr<Pair>& p);

    Forwarder& forwarder_;
    Fleet& fleet_;
    RelayStats& stats_;
    const std::function<void(std::string)> print_;
    const std::function<bool(const std::string&)> note_registration_;
    Directory directory_;
    // Registered hosts waiting for a viewer, by their connection's serial (the directory names
    // them so). A host leaves when it is paired, replaced, or its connection ends.
    std::unordered_map<std::uint64_t, std::shared_ptr<Client>> waiting_;
    // The same hosts by their network block, oldest (lowest serial) first.
    std::unordered_map<std::string, std::map<std::uint64_t, std::shared_ptr<Client>>> by_block_;
    // Live pairs; queued replies and the forwarder hold them only weakly.
    std::unordered_set<std::shared_ptr<Pair>> pairs_;
    // Claims of hosts whose session ended, by their serial, each until its grace runs out.
    const std::chrono::milliseconds session_grace_;
    std::unordered_map<std::uint64_t, std::unique_ptr<asio::steady_timer>> graces_;
};

}  // namespace rd
