#pragma once
// The relay's defences against strangers, as pure bookkeeping: the caller passes the time, so
// every rule is testable without sockets or waiting. Not thread-safe; the relay uses these
// from its one event-loop thread.
//
// Sources are keyed by block, not by address: an IPv4 address stands for itself, an IPv6
// address for its /64 (what one subscriber gets), so rotating through a block does not help.
//
// GuessThrottle slows guessing two ways at once:
//   - per source: the first few wrong passwords cost nothing, then each further check from
//     that source waits a delay that doubles up to a ceiling; failed ID lookups ("not online")
//     draw on a small bucket per source that refills at a fixed rate;
//   - per device ID, from all sources together: once an ID has seen a few wrong passwords (a
//     check not yet made counts as one, so a burst of checks at once gets no free pass), its
//     checks are made a growing, capped spacing apart. Checks wait in the ID's queue and are
//     handed out at its slot times; none is refused for the ID's sake, so the real viewer
//     still gets in, later. At each slot a source's first check of the ID goes first when
//     the source has never failed and has no other check of the ID waiting. Among such fresh
//     checks, those from the network block (/24, /48) with the fewest checks of the ID made
//     since its queue was last empty go first, so one block's many addresses take one turn
//     a round; then the latest to come, so a viewer from an address never seen before goes
//     ahead of the checks already queued; but a fresh check passed over by later ones
//     `fresh_overtakes` times goes ahead of those passed over less often, the earliest
//     first. So never-seen addresses arriving after a viewer delay it by a few turns at
//     most, whatever their number: its wait is bounded by that allowance plus one turn for
//     each block whose fresh checks waited, none made yet, when it came. The rest follow by
//     their source's failures, fewest first, ties in arrival order. A viewer that knew the
//     password before skips the queue altogether.
// The tables are bounded, and filling them locks nobody out:
//   - An entry that remembers nothing a fresh one would not (no failures, nothing waiting, a
//     full lookup bucket) makes room for a newcomer, as does a stale one; an entry with
//     failures or waiting checks is never pushed out, so a guesser cannot flush its record.
//   - A source that finds no room is counted with its network block (an IPv4 /24, an IPv6
//     /48) in a second table, bounded alike: an attacker who brings many addresses throttles
//     himself as a few sources, and his blocks' state touches only their own neighbours.
//     A block's allowance of waiting checks is counted per ID, so what a block's sources do
//     to their own IDs never spends another ID's allowance.
//   - Only a source whose block finds no room either shares the last catch-all entry. It is
//     not throttled as one source (its failures are everyone's, so they delay and refuse
//     nobody); its checks are still spaced by their IDs' rules like everyone's.
//   - An ID's entry makes room once nothing waits on it and its failures are a minute old
//     (a guesser who pauses to flush it gains a few free checks a minute at most); only when
//     every candidate is busy do new IDs share one entry, whose counts every check gives back
//     as for any other.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rd {

// "a.b.c.d" for IPv4 (an IPv4-mapped IPv6 address counts as IPv4), "x:x:x:x::/64" for IPv6.
// Text that is no address is returned as it is.
std::string source_key(std::string_view ip);
// The network block a source key counts with when the table has no room for it: "a.b.c.0/24"
// for IPv4, "x:x:x::/48" for IPv6. Empty for a key that is no address.
std::string block_key(std::string_view source_key);

struct ThrottlePolicy {
    // Per source.
    int free_failures = 3;                       // wrong passwords that cost nothing
    std::chrono::milliseconds first_delay{500};  // the delay after them, doubled per failure
    std::chrono::milliseconds max_delay{8000};
    // Quiet time after which a source is forgotten (and its table entry may be reused).
    std::chrono::milliseconds forget_after{600'000};
    std::size_t max_sources = 4096;   // table bound; beyond it sources count by their block
    std::size_t max_prefixes = 4096;  // blocks' table bound; beyond it the catch-all entry
    int max_waiting = 4;              // delayed or queued checks held at once per source
    int shared_max_waiting = 16;      // the same for a block's entry, per ID
    // Failed ID lookups per source: a burst, then this many per second.
    double lookup_burst = 10;
    double lookups_per_second = 5;
    // Registrations per source: a burst, then this many per second; beyond it refused at once
    // (a host retries), so idle registrations from a few sources fill the relay no faster. The
    // burst is a source's connection cap: an address (or, once the source table is full, a
    // block) with many hosts behind it registers them all at once, and then no faster.
    double registration_burst = 512;
    double registrations_per_second = 2;
    // Per device ID, from every source together.
    int id_free_failures = 3;
    std::chrono::milliseconds id_first_delay{125};
    std::chrono::milliseconds id_max_delay{500};           // at most 2 checks a second of one ID
    std::chrono::milliseconds id_forget_after{3'600'000};  // quiet time, as for sources
    std::size_t max_ids = 16384;  // beyond it, with every candidate busy, IDs share one entry
    // An ID's failures this old no longer keep its entry from making room for another ID.
    std::chrono::milliseconds id_evict_after{60'000};
    // In an ID's queue, failures beyond this many count alike: guessers that failed that often
    // take their turns in arrival order, so the catch-all entry (whose failures add up from
    // every source sharing it) never keeps a check back for good.
    int queue_rank_cap = 8;
    // A fresh check passed over this often by later fresh checks is no longer passed over by
    // them: it waits a few turns at most for newcomers.
    int fresh_overtakes = 4;
};

class GuessThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit GuessThrottle(ThrottlePolicy policy) : policy_(policy) {}
    // Holds pointers to its own entries.
    GuessThrottle(const GuessThrottle&) = delete;
    GuessThrottle& operator=(const GuessThrottle&) = delete;

    // Returned for a check or lookup that is refused, not delayed.
    static constexpr Clock::duration REFUSE = Clock::duration::max();

    // A password check of `id` from `source` goes in two steps. First the source's own delay:
    // how long the check waits for the source's failures (zero: none).
    Clock::duration source_wait(const std::string& source, Clock::time_point now) const;
    // Then its turn among the ID's checks. Now: make it now. Queued: it waits in the ID's queue
    // under `ticket` (unique among the waiting checks), counted among the source's waiting
    // checks, until release() hands it out. Refused: the source's allowance of waiting checks
    // is used up.
    using Ticket = std::uint64_t;
    enum class Turn { Now, Queued, Refused };
    Turn queue_check(Ticket ticket, const std::string& source, const std::string& id,
                     Clock::time_point now);
    // The queued checks whose turn has come by `now`, in the order they are to be made.
    std::vector<Ticket> release(Clock::time_point now);
    // When release() next hands out a check; none while no check waits.
    std::optional<Clock::time_point> next_turn() const;
    // A queued check that will not be made (its client left while it waited).
    void leave_queue(Ticket ticket, Clock::time_point now);
    // A check given its turn that will not be made after all (the host went meanwhile).
    void abandoned_check(const std::string& id, Clock::time_point now);

    void failed_check(const std::string& source, const std::string& id, Clock::time_point now);
    // The source's wrong passwords on every node of a fleet together, `failures` in all (this
    // node's among them). More than this node counted: the source's count rises to it, and the
    // ones made elsewhere are taken as just made, so guessing through many nodes is never
    // faster than through one.
    void failed_elsewhere(const std::string& source, std::int64_t failures, Clock::time_point now);
    // A correct password: the source starts afresh (the ID's record only ages out, so a guesser
    // gains nothing from the real viewer's success), and the ID remembers the source as one that
    // knew its password: its later checks of this ID skip the ID's queue, so a viewer that got
    // in before still gets in at once while strangers guess.
    void passed_check(const std::string& source, const std::string& id, Clock::time_point now);

    // A lookup from `source` found no such ID: books it against the source's bucket and says
    // how long its answer waits; zero: now; REFUSE: the source already owes a whole burst.
    Clock::duration failed_lookup(const std::string& source, Clock::time_point now);
    // A booked lookup that is refused instead of answered gives its token back.
    void cancel_lookup(const std::string& source, Clock::time_point now);

    // A registration from `source`: true when its bucket has a token (taken), false when the
    // source has used its burst and is to be refused.
    bool registration(const std::string& source, Clock::time_point now);

    // Accounting of checks held back by a delay: begin_wait refuses once the source's allowance
    // of waiting checks is used, so delayed sockets cannot pile up. With the ID the check is
    // for, a source counted with its block draws on that block's allowance for this ID only;
    // without it, on the block's allowance for checks of no named ID. Each begin_wait that
    // returns true is ended once, with the same source and ID.
    bool begin_wait(const std::string& source, Clock::time_point now);
    void end_wait(const std::string& source);
    bool begin_wait(const std::string& source, const std::string& id, Clock::time_point now);
    void end_wait(const std::string& source, const std::string& id);

    std::size_t tracked_sources() const { return sources_.size(); }
    std::size_t tracked_blocks() const { return blocks_.size(); }
    std::size_t tracked_ids() const { return ids_.size(); }
    // Whether `source` has an entry of its own (not its block's, nor the catch-all).
    bool tracks(const std::string& source) const { return sources_.map.contains(source); }

private:
    struct Source {
        int failures = 0;
        int waiting = 0;
        bool block = false;  // the entry of a network block, not of one source
        Clock::time_point last_failure{};
        double tokens = 0;  // lookup bucket, negative while lookups wait for their turn
        bool bucket_used = false;
        Clock::time_point refilled{};
        double registrations = 0;  // registration bucket
        bool registrations_used = false;
        Clock::time_point registrations_refilled{};
        Clock::time_point last_seen{};
        // A block's entry: its waiting checks by the ID they are for ("" for none named).
        std::unordered_map<std::string, int> waiting_for;
    };
    struct Id {
        int failures = 0;
        Clock::time_point last_failure{};
        Clock::time_point next_slot{};
        Clock::time_point last_used{};
        int pending = 0;  // checks queued or given their turn and not yet made: they count
                          // as failures until then
        std::array<std::string, 4> trusted;  // recent sources that knew the password, newest first
        struct Waiting {
            Ticket ticket;
            std::string source, id;
            std::uint64_t arrival;
            Source* counted;    // the entry its wait is counted against, if any
            std::string block;  // the source's network block
            int overtaken = 0;  // fresh checks that came later and were made first
        };
        std::list<Waiting> queue;
        std::unordered_map<std::string, int> queued_from;  // waiting checks by source
        // Network blocks that had checks waiting since the queue was last empty: how many
        // wait now, and how many were made.
        struct BlockTurns {
            int waiting = 0;
            int made = 0;
        };
        std::unordered_map<std::string, BlockTurns> blocks;
        std::optional<Clock::time_point> turn;  // its place in `turns_` while `queue` is not empty
    };
    template <class Entry>
    struct Table {
        struct Slot {
            Entry entry;
            typename std::list<std::string>::iterator age;
        };
        std::unordered_map<std::string, Slot> map;
        std::list<std::string> by_age;  // least recently used at the back
        Entry shared;                   // the catch-all entry
        std::size_t size() const { return map.size(); }
    };

    // The entry `key` counts under: its own, its block's, or the catch-all; created when
    // `create`, null when absent (a fresh entry would be made for it).
    Source* source(const std::string& key, Clock::time_point now, bool create);
    Id* id(const std::string& key, Clock::time_point now, bool create);
    bool stale(const Source& s, Clock::time_point now) const;
    bool stale(const Id& s, Clock::time_point now) const;
    // Whether the entry holds nothing a fresh one would not, or nothing worth a newcomer's room.
    bool evictable(const Source& s, Clock::time_point now) const;
    bool registrations_full(const Source& s, Clock::time_point now) const;
    bool evictable(const Id& s, Clock::time_point now) const;
    // The entry for `key` in `t`: found, or made in free room or in place of an evictable
    // entry when `create`; null when absent (`*full` then says whether there was no room).
    template <class Entry>
    Entry* lookup(Table<Entry>& t, const std::string& key, Clock::time_point now, bool create,
                  std::size_t bound, bool* full);
    template <class Entry>
    bool room(const Table<Entry>& t, Clock::time_point now, std::size_t bound) const;
    bool is_block(const Source* s) const { return s && s != &sources_.shared && s->block; }
    bool allowance(const Source& s, const std::string& id) const;
    bool take_wait(Source& s, const std::string& id);
    void give_wait(Source& s, const std::string& id);
    static Clock::duration doubling(int failures, int free, std::chrono::milliseconds first,
                                    std::chrono::milliseconds max);
    void refill(Source& s, Clock::time_point now) const;

    const Source* find_source(const std::string& key, Clock::time_point now) const;
    int failures_of(const std::string& source, Clock::time_point now) const;
    void schedule(Id& i, std::optional<Clock::time_point> at);
    // Takes `w` out of the queue; `made` when it was handed out rather than left.
    void dequeue(Id& i, std::list<Id::Waiting>::iterator w, bool made);

    ThrottlePolicy policy_;
    Table<Source> sources_;  // its `shared` is the catch-all entry
    Table<Source> blocks_;
    Table<Id> ids_;
    // IDs with checks counted on the shared ID entry and not yet made, and how many: their
    // outcomes go back to that entry even if the ID has found room of its own meanwhile.
    std::unordered_map<std::string, int> on_shared_;
    // The entry an outcome for `key` gives its count back to (and no longer owes it).
    Id* counted_id(const std::string& key, Clock::time_point now);
    // Where each source's begin_wait() was counted, with how many are held, by source and ID.
    std::unordered_map<std::string, std::pair<Source*, int>> held_;
    // IDs with waiting checks, by the time of their next slot; and where each ticket waits.
    // (Entries with waiting checks are never stale, so these pointers stay valid.)
    struct Place {
        Id* id;
        std::list<Id::Waiting>::iterator at;
    };
    std::set<std::pair<Clock::time_point, Id*>> turns_;
    std::unordered_map<Ticket, Place> tickets_;
    std::uint64_t arrivals_ = 0;
};

// Concurrent connections per source key and in total. `admit` counts a connection in when
// both caps allow it; every admitted connection is released once.
class ConnectionCaps {
public:
    ConnectionCaps(std::size_t per_source, std::size_t total)
        : per_source_(per_source), total_(total) {}
    enum class Verdict { Admitted, SourceFull, TotalFull };
    Verdict admit(const std::string& source);
    void release(const std::string& source);
    std::size_t held(const std::string& source) const;
    std::size_t total() const { return count_; }

private:
    std::size_t per_source_, total_;
    std::size_t count_ = 0;
    std::unordered_map<std::string, std::size_t> by_source_;
};

}  // namespace rd
