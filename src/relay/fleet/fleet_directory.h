#pragma once
// The fleet's directory in Redis: which node holds which device ID, which nodes are alive,
// and the failure counts that the guessing throttles share across nodes.
//
// Keys (one Redis, or one Redis per regional fleet):
//   rd:node:{node}       the node's liveness key: its link address, with an expiry that the
//                        node refreshes; a node is alive exactly while the key exists
//   rd:nodes             set of node names that have written a liveness key
//   rd:host:{id}         hash: node, gen (the registration's generation), src (the host's
//                        source key), tag (a keyed MAC of ID and password: see
//                        RegisterRequest), off ("1" when its node accepted it alone while
//                        Redis was away); an entry counts only while its node is alive
//   rd:nodehosts:{node}  set of the IDs a node registered, so its entries go with it
//   rd:fail:{key}        failure counters, with an expiry
//   rd:close:{node}      pub/sub channel: "{id} {gen}" tells the node that its registration
//                        of the ID was taken over elsewhere, so it closes that holder
//
// Traffic grows with registrations and pairings, not with idle hosts: there is no per-host
// heartbeat, only the node's own key, refreshed every `refresh`. When a refresh finds that a
// node's key has expired, the refreshing node deletes that node's entries. Every decision
// that reads and writes is one Lua script, so it is atomic in Redis.
//
// The node keeps its own registrations in memory too, and writes them all again when Redis
// comes back (after a restart, a flush, or an outage), so an empty Redis fills up again;
// an ID that another live node took meanwhile is reported through on_close. What a node
// accepted alone during an outage gives way, by the takeover rule, to a registration made
// before it whose host kept its connection: the outage opens no race for a held ID.
//
// Threading: hiredis's blocking API on a thread of its own (commands in order, one
// connection), plus a second thread that holds the subscription. Every call returns at once;
// its callback runs later on the directory's thread, which must not block (post the result
// to your own event loop). While Redis is unreachable, callbacks fail at once with
// REDIS_UNREACHABLE, and the node says so once ("RELAY: Redis ... недоступен ...") until it
// is back ("RELAY: Redis ... снова доступен ...").
//
// Each connection, once open, sends AUTH (with the ACL user, when one is named), SELECT and
// PING; an error reply to any of them ends it, and Redis's own text ("DENIED ...", "WRONGPASS
// ...", "NOAUTH ...") is the reason the node's line gives. A TLS connection ("rediss://") goes
// through OpenSSL: the server's certificate must chain to the CA file or the system's store
// and name the host of the address; hiredis speaks to it through a local socket pair.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/address.h"
#include "platform/console.h"
#include "platform/error.h"
#include "relay/fleet/redis_target.h"

namespace rd::fleet {

inline constexpr std::string_view REDIS_UNREACHABLE = "Redis недоступен";

struct DirectoryOptions {
    std::string redis = "127.0.0.1:6379";         // as parse_redis_target reads it
    std::optional<std::string> password;          // AUTH after connecting, when set
    std::string ca_file;                          // TLS: trusted CAs; the system's when empty
    std::string node;                             // this node's name, unique in the fleet
    std::string advertise;                        // ADDR:PORT of this node's link listener
    std::chrono::milliseconds node_ttl{6000};     // expiry of the liveness key
    std::chrono::milliseconds refresh{2000};      // liveness refresh and sweep of dead nodes
    std::chrono::milliseconds io_timeout{1000};   // connect and command time-out
    std::chrono::milliseconds retry{500};         // reconnect interval while unreachable
    std::function<void(std::string_view)> print;  // event lines; print_line by default
    // On the directory's thread: this node's registration (id, generation) was taken over by
    // another node, or found taken when Redis came back. Close that holder.
    std::function<void(const std::string& id, std::uint64_t generation)> on_close;
    // On the directory's thread: Redis became reachable (true) or unreachable (false).
    std::function<void(bool)> on_reachable;
};

struct RegisterRequest {
    std::string id;
    std::string source;  // the host's source key (address, or /64 for IPv6)
    // A value equal for equal (ID, password) and useless without the fleet secret, e.g.
    // link::password_tag: the takeover rule compares it; the password itself is never sent.
    std::string password_tag;
};

enum class RegisterOutcome {
    New,       // nobody held the ID (or its holder's node is dead)
    Replaced,  // same source and same password: the previous holder must close (a previous
               // holder on another node is told through on_close; on this node, by the caller)
    Refused,   // a live registration from another source or with another password holds it
};

struct RegisterResult {
    RegisterOutcome outcome = RegisterOutcome::New;
    std::uint64_t generation = 0;  // of this registration (New, Replaced)
    std::string previous_node;     // the holder before (Replaced, Refused); empty for New
    std::uint64_t previous_generation = 0;
};

enum class FailureExpiry { AfterFirst, AfterLast };

struct Holder {
    std::string node;
    std::uint64_t generation = 0;
    std::string advertise;  // where that node's link listener is reached
};

// What a node says when another live node uses its name.
std::string duplicate_node_text(std::string_view node, std::string_view other_advertise);

class FleetDirectory {
public:
    template <class T>
    using Callback = std::function<void(Result<T>)>;

    // Starts the threads; connecting to Redis happens on them (Redis may come up later).
    static std::unique_ptr<FleetDirectory> start(DirectoryOptions options);
    // Deletes this node's liveness key and entries when Redis is reachable, then stops.
    ~FleetDirectory();
    FleetDirectory(const FleetDirectory&) = delete;
    FleetDirectory& operator=(const FleetDirectory&) = delete;

    // Registers a host under its ID with the takeover rule, atomically in Redis.
    void register_host(RegisterRequest request, Callback<RegisterResult> done);
    // While Redis is unreachable the node decides alone: a registration it accepted by its own
    // rule is remembered here (with a fresh generation, returned) and written when Redis is back.
    std::uint64_t hold_offline(RegisterRequest request);
    // The live holder of an ID, or none.
    void lookup(std::string id, Callback<std::optional<Holder>> done);
    // The same, telling apart an ID registered nowhere from one whose entry names a node
    // that is gone (`stranded_on`: its entry stays until a refresh sweeps it).
    struct Found {
        std::optional<Holder> holder;
        std::string stranded_on;
    };
    void find(std::string id, Callback<Found> done);

    // Before a node starts: fails (kind InvalidInput, duplicate_node_text) while another live
    // node refreshes the liveness key of `options.node` with another address. Waits up to the
    // key's TTL and a refresh, so a key left by this node's own previous run is no clash.
    // Redis unreachable: no clash known.
    static Status check_name_free(const DirectoryOptions& options);
    // Deletes the entry only while it is still this node's registration of that generation;
    // true when it did. Forgotten from memory in any case.
    void remove(std::string id, std::uint64_t generation, Callback<bool> done);

    // Fleet-wide failure counts: adds one under `key` and returns the count; the count starts
    // at 1 again `window` after its first failure (a fixed window), or, with AfterLast, once no
    // failure came for `window` (a count that lasts while failures keep coming).
    void count_failure(std::string key, std::chrono::milliseconds window,
                       Callback<std::int64_t> done,
                       FailureExpiry expiry = FailureExpiry::AfterFirst);
    void failures(std::string key, Callback<std::int64_t> done);  // 0 when none
    void clear_failures(std::string key, Callback<bool> done);

    // The link addresses (ADDR:PORT) of the fleet's live nodes, this one among them; at most
    // MAX_NODES.
    static constexpr std::size_t MAX_NODES = 1024;
    void node_addresses(Callback<std::vector<std::string>> done);

    bool reachable() const;
    // How long Redis has been unreachable without a break (since the start, when it never was
    // reached); zero while reachable.
    std::chrono::milliseconds unreachable_for() const;
    // Stops the threads without deleting anything, as if the node died (for tests).
    void abandon();

    struct Impl;

private:
    explicit FleetDirectory(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace rd::fleet
