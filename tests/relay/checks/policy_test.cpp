// The relay's rules against strangers, without sockets: the guessing throttle, connection
// caps, the takeover rule and the summary of refusals.
#include "relay/checks/policy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <queue>
#include <set>

#include "relay/event_log.h"

namespace rd {
namespace {

using namespace std::chrono_literals;
using Clock = GuessThrottle::Clock;

const Clock::time_point T0 = Clock::time_point{} + 1000h;

ThrottlePolicy policy() {
    ThrottlePolicy p;
    p.free_failures = 3;
    p.first_delay = 500ms;
    p.max_delay = 8s;
    p.forget_after = 60s;
    p.max_sources = 3;
    p.max_waiting = 2;
    p.shared_max_waiting = 3;
    p.id_free_failures = 1'000'000;  // the ID's own spacing has its own test
    p.lookup_burst = 3;
    p.lookups_per_second = 2;
    return p;
}

TEST(SourceKey, IPv4StandsForItselfAndIPv6ForItsSlash64) {
    struct Case {
        const char* ip;
        const char* key;
    } cases[] = {
        {"127.0.0.2", "127.0.0.2"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& c : cases) EXPECT_EQ(source_key(c.ip), c.key) << c.ip;
}

TEST(GuessThrottle, SourceDelayGrowsAfterTheFreeFailuresAndStopsAtTheCeiling) {
    GuessThrottle t(policy());
    const Clock::duration expected[] = {0ms, 0ms, 500ms, 1s, 2s, 4s, 8s, 8s, 8s};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        t.failed_check("10.0.0.1", "id", T0);
        EXPECT_EQ(t.source_wait("10.0.0.1", T0), expected[i]) << "after failure " << i + 1;
    }
    EXPECT_EQ(t.source_wait("10.0.0.1", T0 + 3s), 5s) << "counted from the last failure";
    EXPECT_EQ(t.source_wait("10.0.0.2", T0), 0ms) << "another source";
    t.passed_check("10.0.0.1", "id", T0);
    EXPECT_EQ(t.source_wait("10.0.0.1", T0), 0ms) << "a correct password starts afresh";
}

// A fleet's count of the source's wrong passwords on every node (this node's among them): a
// higher count than this node's own takes its place, counted from now; a lower or equal one
// changes nothing.
TEST(GuessThrottle, FailuresElsewhereInTheFleetRaiseTheSourcesDelay) {
    GuessThrottle t(policy());
    for (int i = 0; i < 3; ++i) t.failed_check("10.0.0.1", "id", T0);
    t.failed_elsewhere("10.0.0.1", 3, T0 + 1s);
    EXPECT_EQ(t.source_wait("10.0.0.1", T0 + 1s), 0ms) << "only its own failures";
    t.failed_elsewhere("10.0.0.1", 5, T0 + 1s);
    EXPECT_EQ(t.source_wait("10.0.0.1", T0 + 1s), 2s);
    t.failed_elsewhere("10.0.0.2", 4, T0);
    EXPECT_EQ(t.source_wait("10.0.0.2", T0), 1s) << "a source new to this node";
    t.failed_elsewhere("10.0.0.3", 0, T0);
    EXPECT_FALSE(t.tracks("10.0.0.3")) << "nothing to count";
}

TEST(GuessThrottle, QuietSourceIsForgotten) {
    GuessThrottle t(policy());
    for (int i = 0; i < 6; ++i) t.failed_check("10.0.0.1", "id", T0);
    t.failed_check("10.0.0.1", "id", T0 + 59s);
    EXPECT_EQ(t.source_wait("10.0.0.1", T0 + 59s), 8s) << "not quiet long enough";
    for (int i = 0; i < 2; ++i) t.failed_check("10.0.0.1", "id", T0 + 120s);
    EXPECT_EQ(t.source_wait("10.0.0.1", T0 + 120s), 0ms) << "counted afresh after a minute";
}

// The attack that defeated a table which dropped its stalest entry to make room: many new
// sources pushed out the guesser's own entry before its delay began.
TEST(GuessThrottle, NewSourcesCannotFlushTheTableTheyCountByTheirBlockWhenItIsFull) {
    GuessThrottle t(policy());  // room for 3 sources
    for (int i = 0; i < 6; ++i) t.failed_check("10.0.0.1", "id", T0);
    for (int a = 2; a <= 3; ++a) t.failed_check("10.0.0." + std::to_string(a), "id", T0);
    auto address = [](int a) {
        return "10.0." + std::to_string(a / 256) + "." + std::to_string(a % 256);
    };
    for (int a = 4; a < 1000; ++a) t.failed_check(address(a), "id", T0 + 1s);
    EXPECT_EQ(t.tracked_sources(), 3u);
    EXPECT_EQ(t.source_wait("10.0.0.1", T0 + 1s), 3s) << "the guesser's entry was dropped";
    EXPECT_FALSE(t.tracks("10.0.3.200"));
    EXPECT_EQ(t.tracked_blocks(), 4u);
    EXPECT_EQ(t.source_wait("10.0.2.17", T0 + 1s), 8s)
        << "the newcomers share their block's entry, which their failures together slowed";
    EXPECT_EQ(t.source_wait("10.9.0.1", T0 + 1s), 0ms) << "a block of its own";
    // Waiting checks of a block's entry are limited together.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.begin_wait("10.0.1." + std::to_string(i), T0 + 1s));
    EXPECT_FALSE(t.begin_wait("10.0.1.9", T0 + 1s));
    // Once an entry is stale, a newcomer takes its place.
    EXPECT_EQ(t.source_wait("10.0.0.2", T0 + 2s), 0ms);
    t.failed_check("10.0.2.1", "id", T0 + 62s);
    EXPECT_TRUE(t.tracks("10.0.2.1"));
    EXPECT_EQ(t.tracked_sources(), 3u);
}

TEST(GuessThrottle, LimitsDelayedChecksWaitingAtOncePerSource) {
    GuessThrottle t(policy());  // 2 may wait
    EXPECT_TRUE(t.begin_wait("10.0.0.1", T0));
    EXPECT_TRUE(t.begin_wait("10.0.0.1", T0));
    EXPECT_FALSE(t.begin_wait("10.0.0.1", T0));
    EXPECT_TRUE(t.begin_wait("10.0.0.2", T0)) << "another source is not affected";
    t.end_wait("10.0.0.1");
    EXPECT_TRUE(t.begin_wait("10.0.0.1", T0));
    // An entry with waiting checks is never stale, so a flood cannot evict it.
    for (int a = 3; a < 100; ++a) t.failed_check("10.0.0." + std::to_string(a), "id", T0 + 1h);
    EXPECT_TRUE(t.tracks("10.0.0.1"));
}

// Every turn the throttle hands out, each at its time, up to `until`: (time, ticket).
std::vector<std::pair<Clock::time_point, GuessThrottle::Ticket>> turns(GuessThrottle& t,
                                                                       Clock::time_point until) {
    std::vector<std::pair<Clock::time_point, GuessThrottle::Ticket>> out;
    while (auto at = t.next_turn()) {
        if (*at > until) break;
        for (auto ticket : t.release(*at)) out.push_back({*at, ticket});
    }
    return out;
}

TEST(GuessThrottle, FailuresAgainstOneIdFromAllSourcesSpaceItsChecks) {
    ThrottlePolicy p = policy();
    p.max_sources = 100000;
    p.free_failures = 1000;  // the sources themselves are never slowed here
    p.max_waiting = 1;
    p.id_free_failures = 2;
    p.id_first_delay = 500ms;
    p.id_max_delay = 2s;
    GuessThrottle t(p);
    using Turn = GuessThrottle::Turn;
    // Failures from fresh sources: the per-source rule alone would never slow them.
    t.failed_check("10.1.0.1", "target", T0);
    EXPECT_EQ(t.queue_check(1, "10.1.0.2", "target", T0), Turn::Now);
    t.failed_check("10.1.0.2", "target", T0);
    // Now checks of the ID wait for slots apart, whoever asks, and none is refused; checks
    // waiting count as failures, so a burst at once spaces itself out. (Fresh sources each:
    // the latest to come goes first.)
    EXPECT_EQ(t.queue_check(2, "10.1.0.3", "target", T0), Turn::Now);
    for (GuessThrottle::Ticket k = 3; k <= 5; ++k)
        EXPECT_EQ(t.queue_check(k, "10.1.0." + std::to_string(k + 1), "target", T0), Turn::Queued);
    EXPECT_EQ(t.queue_check(9, "10.1.0.9", "other", T0), Turn::Now) << "another ID";
    const std::vector<std::pair<Clock::time_point, GuessThrottle::Ticket>> spaced = {
        {T0 + 500ms, 5}, {T0 + 2500ms, 4}, {T0 + 4500ms, 3}};
    EXPECT_EQ(turns(t, T0 + 1h), spaced);
    // A late release hands out one check, not the slots it missed.
    for (GuessThrottle::Ticket k = 10; k <= 12; ++k)
        t.queue_check(k, "10.1.1." + std::to_string(k), "target", T0 + 5s);
    EXPECT_EQ(t.release(T0 + 60s).size(), 1u);

    // Fifty guessers, each asking again as soon as its last check was made: the checks made
    // stay one per spacing (2 s now), and every guesser's check is made in its turn.
    GuessThrottle g(p);
    for (int i = 0; i < 10; ++i) g.failed_check("10.2.1.1", "target", T0);
    std::map<GuessThrottle::Ticket, int> asking;
    GuessThrottle::Ticket next = 1;
    int made = 0;
    std::set<int> served;
    std::vector<int> ready;  // guessers about to ask
    for (int i = 1; i <= 50; ++i) ready.push_back(i);
    auto from = [](int i) { return "10.2.0." + std::to_string(i); };
    auto make = [&](int i, Clock::time_point now) {
        if (now >= T0 + 20s) {
            ++made;
            served.insert(i);
        }
        g.failed_check(from(i), "target", now);
        ready.push_back(i);
    };
    auto now = T0 + 10s;
    while (now < T0 + 70s) {
        while (!ready.empty()) {
            const int i = ready.back();
            ready.pop_back();
            const auto turn = g.queue_check(next, from(i), "target", now);
            ASSERT_NE(turn, Turn::Refused);
            if (turn == Turn::Now) {
                make(i, now);
            } else {
                asking[next] = i;
            }
            ++next;
        }
        const auto at = g.next_turn();
        ASSERT_TRUE(at) << "checks wait with no turn to come";
        now = *at;
        if (now >= T0 + 70s) break;
        for (auto ticket : g.release(now)) {
            make(asking.at(ticket), now);
            asking.erase(ticket);
        }
    }
    EXPECT_LE(made, 26) << "50 s at one check per 2 s";
    EXPECT_GE(made, 24) << "slowed, never stopped";
    EXPECT_EQ(served.size(), 25u) << "each guesser's turn comes once before any second one";
}

// The ID's rules alone: sources are never slowed for their own failures, and the ID's checks
// are spaced `spacing` apart after `id_free` failures.
ThrottlePolicy id_queue_policy(int id_free, std::chrono::milliseconds spacing) {
    ThrottlePolicy p = policy();
    p.free_failures = 1000;
    p.id_free_failures = id_free;
    p.id_first_delay = spacing;
    p.id_max_delay = spacing;
    return p;
}

// At each slot a source new to the relay goes first (the latest to come), then the waiting
// check from the source with the fewest failures, ties in arrival order; a source that gave
// the right password before skips the queue.
TEST(GuessThrottle, AnIdsQueueServesTheSourceWithTheFewestFailuresFirst) {
    ThrottlePolicy p = id_queue_policy(1, 1s);
    p.max_sources = 100;
    p.max_waiting = 2;
    GuessThrottle t(p);
    using Turn = GuessThrottle::Turn;
    for (int i = 0; i < 3; ++i) t.failed_check("10.0.0.2", "elsewhere", T0);  // 3 failures
    t.failed_check("10.0.0.1", "target", T0);                                 // 1 failure
    EXPECT_EQ(t.queue_check(1, "10.0.0.1", "target", T0), Turn::Now);
    const struct {
        GuessThrottle::Ticket ticket;
        const char* source;
    } asks[] = {{2, "10.0.0.2"}, {3, "10.0.0.1"}, {4, "10.0.0.3"}, {5, "10.0.0.4"}};
    for (const auto& a : asks)
        EXPECT_EQ(t.queue_check(a.ticket, a.source, "target", T0), Turn::Queued);
    EXPECT_EQ(t.queue_check(6, "10.0.0.1", "target", T0), Turn::Queued);
    EXPECT_EQ(t.queue_check(7, "10.0.0.1", "target", T0), Turn::Refused)
        << "beyond the source's checks allowed to wait";
    EXPECT_EQ(t.next_turn(), T0 + 1s);
    EXPECT_TRUE(t.release(T0 + 999ms).empty());
    // The fresh sources, the latest first, then the guesser with one failure, whose two
    // checks keep their order; the one with three failures last.
    EXPECT_EQ(t.release(T0 + 1s), std::vector<GuessThrottle::Ticket>{5});
    // Failures count as they happen: 10.0.0.4 failed and asks again, behind 10.0.0.3 and
    // level with 10.0.0.1: after its first check, which came before, and before its next.
    t.failed_check("10.0.0.4", "target", T0 + 1s);
    EXPECT_EQ(t.queue_check(8, "10.0.0.4", "target", T0 + 1s), Turn::Queued);
    // A waiting check whose client leaves gives its place back.
    t.leave_queue(6, T0 + 1s);
    EXPECT_EQ(t.queue_check(9, "10.0.0.1", "target", T0 + 1s), Turn::Queued);
    std::vector<GuessThrottle::Ticket> order;
    for (auto [at, ticket] : turns(t, T0 + 1h)) order.push_back(ticket);
    EXPECT_EQ(order, (std::vector<GuessThrottle::Ticket>{4, 3, 8, 9, 2}));
    EXPECT_FALSE(t.next_turn());

    // A source that gave the right password before skips the queue altogether.
    t.failed_check("10.0.0.1", "target", T0 + 1h);
    t.queue_check(10, "10.0.0.1", "target", T0 + 1h);
    EXPECT_EQ(t.queue_check(11, "10.0.0.5", "target", T0 + 1h), Turn::Queued);
    t.passed_check("10.0.0.6", "target", T0 + 1h);
    EXPECT_EQ(t.queue_check(12, "10.0.0.6", "target", T0 + 1h), Turn::Now);
    for (int a = 7; a <= 10; ++a) t.passed_check("10.0.0." + std::to_string(a), "target", T0 + 1h);
    EXPECT_EQ(t.queue_check(13, "10.0.0.6", "target", T0 + 1h), Turn::Queued)
        << "only the last four are kept";
}

// A source that shares its block's entry ranks by that entry's failures, added up from every
// source sharing it; beyond a few failures the guessers take turns in arrival order, so its
// check still comes, within a few turns, while guessers with entries of their own keep asking.
TEST(GuessThrottle, ACheckOfABlocksEntryIsNotKeptBackForGood) {
    ThrottlePolicy p = id_queue_policy(0, 1s);
    p.max_sources = 2;
    p.max_waiting = 1;
    p.shared_max_waiting = 1;
    p.queue_rank_cap = 3;
    GuessThrottle t(p);
    using Turn = GuessThrottle::Turn;
    t.failed_check("10.0.0.1", "target", T0);
    t.failed_check("10.0.0.2", "target", T0);
    for (int i = 0; i < 100; ++i) t.failed_check("10.0.8.9", "target", T0);  // its block
    ASSERT_FALSE(t.tracks("10.0.8.9"));
    EXPECT_EQ(t.queue_check(1, "10.0.0.1", "target", T0), Turn::Now);
    t.failed_check("10.0.0.1", "target", T0);
    GuessThrottle::Ticket next = 2;
    std::map<GuessThrottle::Ticket, std::string> from = {{next, "10.0.0.2"}};
    EXPECT_EQ(t.queue_check(next++, "10.0.0.2", "target", T0), Turn::Queued);
    from[next] = "10.0.0.1";
    EXPECT_EQ(t.queue_check(next++, "10.0.0.1", "target", T0), Turn::Queued);
    const GuessThrottle::Ticket shared = next++;
    EXPECT_EQ(t.queue_check(shared, "10.0.8.1", "target", T0), Turn::Queued);
    // The two guessers ask again as soon as their check is made.
    int turns_before = 0;
    for (auto now = T0; now < T0 + 1h; now += 1s) {
        const auto out = t.release(now);
        if (std::find(out.begin(), out.end(), shared) != out.end()) break;
        for (auto ticket : out) {
            ++turns_before;
            const std::string src = from.at(ticket);
            t.failed_check(src, "target", now);
            from[next] = src;
            ASSERT_EQ(t.queue_check(next++, src, "target", now), Turn::Queued);
        }
    }
    EXPECT_LE(turns_before, 6) << "turns given to the guessers first";
}

// An ID with waiting checks is never forgotten, however full the table is: new IDs share the
// catch-all entry instead, and the waiting checks still get their turns.
TEST(GuessThrottle, AnIdWithWaitingChecksKeepsItsEntry) {
    ThrottlePolicy p = id_queue_policy(1, 1s);
    p.id_forget_after = 1min;
    p.max_ids = 1;
    GuessThrottle t(p);
    using Turn = GuessThrottle::Turn;
    t.failed_check("10.0.0.1", "target", T0);
    EXPECT_EQ(t.queue_check(1, "10.0.0.1", "target", T0), Turn::Now);
    EXPECT_EQ(t.queue_check(2, "10.0.0.2", "target", T0), Turn::Queued);
    t.failed_check("10.0.0.3", "newcomer", T0 + 1h);  // to the catch-all: "target" waits
    EXPECT_EQ(t.tracked_ids(), 1u);
    EXPECT_EQ(t.release(T0 + 1h), std::vector<GuessThrottle::Ticket>{2});
}

// A relay that has seen more IDs than its table holds: correct passwords only, and every
// check is made at once, the hundredth as the first, on IDs of their own or the shared entry.
TEST(GuessThrottle, ABusyRelayKeepsPairingAtOnceBeyondItsIdTable) {
    ThrottlePolicy p;  // the defaults, with a small ID table
    p.max_ids = 8;
    GuessThrottle t(p);
    using Turn = GuessThrottle::Turn;
    GuessThrottle::Ticket ticket = 1;
    auto now = T0;
    for (int round = 0; round < 3; ++round) {
        for (int n = 0; n < 200; ++n, now += 1ms) {
            const std::string id = "id-" + std::to_string(round * 1000 + n);
            const std::string from =
                "10.1." + std::to_string(n / 200) + "." + std::to_string(n % 200 + 1);
            ASSERT_EQ(t.queue_check(ticket++, from, id, now), Turn::Now) << id;
            t.passed_check(from, id, now);
        }
    }
    EXPECT_LE(t.tracked_ids(), 8u);
    // While every entry of the table is busy, new IDs share one entry, and their passes give
    // its count back just the same.
    GuessThrottle busy(p);
    for (int n = 0; n < 8; ++n) {
        const std::string id = "held-" + std::to_string(n);
        ASSERT_EQ(busy.queue_check(ticket++, "10.2.0.1", id, now), Turn::Now);
    }
    for (int n = 0; n < 50; ++n, now += 1ms) {
        const std::string id = "shared-" + std::to_string(n);
        ASSERT_EQ(busy.queue_check(ticket++, "10.2.1.1", id, now), Turn::Now) << id;
        busy.passed_check("10.2.1.1", id, now);
    }
    EXPECT_EQ(busy.tracked_ids(), 8u);
    // Checks counted on the shared entry give their count back there even when the table has
    // found room for their IDs by the time they are made.
    for (int n = 0; n < 3; ++n)
        ASSERT_EQ(busy.queue_check(ticket++, "10.2.1.1", "late-" + std::to_string(n), now),
                  Turn::Now);
    for (int n = 0; n < 8; ++n) busy.passed_check("10.2.0.1", "held-" + std::to_string(n), now);
    for (int n = 0; n < 3; ++n) busy.passed_check("10.2.1.1", "late-" + std::to_string(n), now);
    now += 1s;
    for (int n = 0; n < 8; ++n)
        ASSERT_EQ(busy.queue_check(ticket++, "10.2.0.1", "again-" + std::to_string(n), now),
                  Turn::Now);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(busy.queue_check(ticket++, "10.2.1.1", "next-" + std::to_string(n), now),
                  Turn::Now)
            << n;
}

// The attack of many addresses that filled the source table with one failed lookup each,
// then kept checks of their own ID waiting from outside it: a viewer from anywhere else, or
// even from the catch-all, is neither delayed nor refused for what they did.
TEST(GuessThrottle, FillingTheTablesLocksOutNoOtherSource) {
    ThrottlePolicy p = policy();
    p.max_sources = 4;
    p.max_prefixes = 2;
    p.shared_max_waiting = 2;
    p.id_free_failures = 0;
    p.id_first_delay = 1s;
    p.id_max_delay = 1s;
    GuessThrottle t(p);
    using Turn = GuessThrottle::Turn;
    // Lookups alone fill the table only until their buckets are full again.
    for (int a = 1; a <= 4; ++a) t.failed_lookup("10.9.0." + std::to_string(a), T0);
    EXPECT_EQ(t.source_wait("10.5.0.1", T0), 0ms);
    t.failed_check("10.5.0.1", "elsewhere", T0 + 10s);
    EXPECT_TRUE(t.tracks("10.5.0.1")) << "took the room of an entry that held nothing";
    // Guessers whose failures keep their entries, then the same block from outside the table.
    for (int a = 1; a <= 3; ++a)
        for (int i = 0; i < 9; ++i) t.failed_check("10.9.0." + std::to_string(a), "own", T0 + 10s);
    for (int i = 0; i < 9; ++i) t.failed_check("10.9.0.50", "own", T0 + 10s);
    ASSERT_FALSE(t.tracks("10.9.0.50"));
    EXPECT_EQ(t.source_wait("10.9.0.51", T0 + 10s), 8s) << "the guessers' block";
    // Their checks of their own ID use their block's allowance for that ID only.
    GuessThrottle::Ticket ticket = 1;
    EXPECT_EQ(t.queue_check(ticket++, "10.9.0.60", "own", T0 + 10s), Turn::Now);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(t.queue_check(ticket++, "10.9.0.6" + std::to_string(i), "own", T0 + 10s),
                  Turn::Queued);
    EXPECT_EQ(t.queue_check(ticket++, "10.9.0.70", "own", T0 + 10s), Turn::Refused);
    EXPECT_EQ(t.queue_check(ticket++, "10.9.0.71", "victim", T0 + 10s), Turn::Now);
    EXPECT_EQ(t.queue_check(ticket++, "10.9.0.72", "victim", T0 + 10s), Turn::Queued)
        << "another ID's allowance is untouched";
    EXPECT_TRUE(t.begin_wait("10.9.0.73", "third", T0 + 10s));
    // A viewer from another block has a clean entry of its own.
    EXPECT_EQ(t.source_wait("10.20.0.1", T0 + 10s), 0ms);
    EXPECT_TRUE(t.begin_wait("10.20.0.1", "own", T0 + 10s));
    // With the blocks' table full too, the rest share the catch-all: guessing there counts
    // against nobody's delay, and its waiting checks are never refused.
    for (int i = 0; i < 9; ++i) t.failed_check("10.30.0.1", "own", T0 + 10s);
    ASSERT_EQ(t.tracked_blocks(), 2u);
    EXPECT_EQ(t.source_wait("10.40.0.1", T0 + 10s), 0ms);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(t.queue_check(ticket++, "10.50.0." + std::to_string(i), "victim", T0 + 10s),
                  Turn::Queued);
    EXPECT_TRUE(t.begin_wait("10.40.0.1", "victim", T0 + 10s));
}

// A viewer's first check of an ID it never failed goes ahead of every check queued before it,
// so a crowd of guessers, each with two checks waiting, keeps it back one turn at most; once
// they have failed, they go behind it for good.
TEST(GuessThrottle, AFreshViewerGoesAheadOfTheGuessingCrowd) {
    ThrottlePolicy p;  // the defaults: about two checks of the ID a second
    GuessThrottle t(p);
    using Turn = GuessThrottle::Turn;
    GuessThrottle::Ticket ticket = 1;
    auto now = T0;
    for (int i = 0; i < 3; ++i) t.failed_check("10.8.0.1", "target", now);
    std::map<GuessThrottle::Ticket, std::string> from;
    for (int a = 0; a < 1000; ++a) {
        const std::string src = "10.7." + std::to_string(a / 250) + "." + std::to_string(a % 250);
        for (int k = 0; k < 2; ++k) {
            from[ticket] = src;
            ASSERT_NE(t.queue_check(ticket++, src, "target", now), Turn::Refused);
        }
    }
    auto served_after = [&](const std::string& viewer, Clock::time_point asked) {
        const auto mine = ticket++;
        EXPECT_EQ(t.queue_check(mine, viewer, "target", asked), Turn::Queued);
        for (auto at = t.next_turn(); at; at = t.next_turn()) {
            for (auto k : t.release(*at)) {
                if (k == mine) return *at - asked;
                t.failed_check(from.at(k), "target", *at);
            }
        }
        return Clock::duration::max();
    };
    EXPECT_LE(served_after("10.6.0.1", now + 1s), 1s) << "while no guesser has failed yet";
    EXPECT_LE(served_after("10.6.0.2", now + 10s), 1s) << "later";
}

// Never-seen addresses that each make one first check and keep coming, more of them than the
// ID's turns: a viewer from elsewhere is served within a few turns however long they come,
// and the ID's checks stay at about two a second.
TEST(GuessThrottle, NeverSeenAddressesArrivingAfterAViewerDelayItAFewTurnsAtMost) {
    const struct {
        const char* crowd;
        std::string (*address)(int);
        Clock::duration before;  // how long before the viewer the crowd begins
    } cases[] = {
        {"one /24", [](int n) { return "10.7.0." + std::to_string(n % 250 + 1); }, 10s},
        {"one IPv6 /48, a /64 each",
         [](int n) { return "2001:db8:7:" + std::to_string(n + 1) + "::1"; }, 10s},
        {"eight /24s in turn",
         [](int n) { return "10.7." + std::to_string(n % 8) + "." + std::to_string(n / 8 + 1); },
         10s},
        {"a /24 each, from just before the viewer on",
         [](int n) {
             return "172." + std::to_string(16 + n / 250) + "." + std::to_string(n % 250) + ".1";
         },
         1ms},
    };
    using Turn = GuessThrottle::Turn;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crowd);
        GuessThrottle t{ThrottlePolicy{}};  // turns 0.5 s apart once the ID has failed
        for (int i = 0; i < 3; ++i) t.failed_check("10.8.0.1", "target", T0);
        const auto viewer_at = T0 + 10s, start = viewer_at - c.before, end = start + 60s;
        std::map<GuessThrottle::Ticket, std::string> crowd;
        GuessThrottle::Ticket next = 1;
        std::optional<GuessThrottle::Ticket> mine;
        Clock::time_point asked{};
        std::optional<Clock::duration> waited;
        int made = 0, n = 0;
        for (auto now = start; now < end;) {
            if (!mine && now >= viewer_at) {
                mine = next++;
                asked = now;
                ASSERT_EQ(t.queue_check(*mine, "10.6.0.1", "target", now), Turn::Queued);
            }
            for (int k = 0; k < 2; ++k) {  // then two newcomers, each after it
                const std::string src = c.address(n++);
                const auto turn = t.queue_check(next, src, "target", now);
                ASSERT_NE(turn, Turn::Refused);
                if (turn == Turn::Now) {
                    ++made;
                    t.failed_check(src, "target", now);
                } else {
                    crowd[next] = src;
                }
                ++next;
            }
            const auto at = t.next_turn();
            ASSERT_TRUE(at);
            now = *at;
            for (auto k : t.release(now)) {
                ++made;
                if (k == mine) {
                    waited = now - asked;
                    t.passed_check("10.6.0.1", "target", now);
                } else {
                    t.failed_check(crowd.at(k), "target", now);
                    crowd.erase(k);
                }
            }
        }
        ASSERT_TRUE(waited) << "the viewer was never served";
        EXPECT_LE(*waited, 3s);
        EXPECT_LE(made, 2 * 60 + 5) << "a minute's checks";
    }
}

// Queued checks that leave take their weight off the ID: its spacing returns to what its
// failures alone give.
TEST(GuessThrottle, AfterQueuedChecksLeaveTheSpacingIsTheFailuresAlone) {
    ThrottlePolicy p = policy();
    p.id_free_failures = 3;
    p.id_first_delay = 1s;
    p.id_max_delay = 8s;
    p.max_sources = 100;
    GuessThrottle t(p);
    using Turn = GuessThrottle::Turn;
    t.failed_check("10.0.0.1", "target", T0);  // one failure: free
    // Checks given their turn count until made, so the fourth at once waits.
    std::vector<GuessThrottle::Ticket> queued;
    for (GuessThrottle::Ticket k = 1; k <= 8; ++k)
        if (t.queue_check(k, "10.0.1." + std::to_string(k), "target", T0) == Turn::Queued)
            queued.push_back(k);
    ASSERT_EQ(queued.size(), 5u);
    for (int i = 0; i < 3; ++i) t.abandoned_check("target", T0);
    for (auto k : queued) t.leave_queue(k, T0 + 500ms);
    EXPECT_FALSE(t.next_turn());
    // Two more checks at once are free again, with the one failure alone.
    EXPECT_EQ(t.queue_check(10, "10.0.2.1", "target", T0 + 2s), Turn::Now);
    EXPECT_EQ(t.queue_check(11, "10.0.2.2", "target", T0 + 2s), Turn::Now);
}

// The defaults hold one ID to about two checked guesses a second, from any number of sources
// each guessing as fast as it is answered.
TEST(GuessThrottle, TheDefaultsHoldOneIdToAboutTwoGuessesASecond) {
    GuessThrottle t{ThrottlePolicy{}};
    using Turn = GuessThrottle::Turn;
    std::map<GuessThrottle::Ticket, std::string> asking;
    std::vector<std::string> ready;
    for (int a = 0; a < 500; ++a)
        ready.push_back("10.3." + std::to_string(a / 250) + "." + std::to_string(a % 250));
    GuessThrottle::Ticket next = 1;
    int made = 0;
    auto now = T0;
    const auto end = T0 + 60s;
    while (now < end) {
        for (auto& src : std::exchange(ready, {})) {
            const auto turn = t.queue_check(next, src, "target", now);
            if (turn == Turn::Now) {
                ++made;
                t.failed_check(src, "target", now);
                ready.push_back(src);
            } else if (turn == Turn::Queued) {
                asking[next] = src;
            }
            ++next;
        }
        const auto at = t.next_turn();
        ASSERT_TRUE(at);
        now = *at;
        if (now >= end) break;
        for (auto k : t.release(now)) {
            ++made;
            t.failed_check(asking.at(k), "target", now);
            ready.push_back(asking.at(k));
            asking.erase(k);
        }
    }
    EXPECT_LE(made, 2 * 60 + 5) << "a minute's checks";
    EXPECT_GE(made, 60) << "slowed, never stopped";
}

TEST(GuessThrottle, FailedLookupsDrawOnABucketPerSource) {
    GuessThrottle t(policy());  // burst 3, then 2 per second
    for (int i = 0; i < 3; ++i) EXPECT_EQ(t.failed_lookup("10.0.0.1", T0), 0ms);
    // Lookups waiting at once each wait their own turn.
    EXPECT_EQ(t.failed_lookup("10.0.0.1", T0), 500ms);
    EXPECT_EQ(t.failed_lookup("10.0.0.1", T0), 1s);
    EXPECT_EQ(t.failed_lookup("10.0.0.1", T0 + 200ms), 1300ms);
    EXPECT_EQ(t.failed_lookup("10.0.0.1", T0 + 200ms), GuessThrottle::REFUSE)
        << "owing a whole burst";
    EXPECT_EQ(t.failed_lookup("10.0.0.1", T0 + 3s), 0ms) << "refilled";
    EXPECT_EQ(t.failed_lookup("10.0.0.2", T0), 0ms) << "another source";
    EXPECT_EQ(t.source_wait("10.0.0.1", T0), 0ms) << "lookups do not delay password checks";
}

TEST(ConnectionCaps, PerSourceAndTotal) {
    ConnectionCaps caps(2, 3);
    using V = ConnectionCaps::Verdict;
    EXPECT_EQ(caps.admit("a"), V::Admitted);
    EXPECT_EQ(caps.admit("a"), V::Admitted);
    EXPECT_EQ(caps.admit("a"), V::SourceFull);
    EXPECT_EQ(caps.admit("b"), V::Admitted);
    EXPECT_EQ(caps.admit("c"), V::TotalFull);
    caps.release("a");
    EXPECT_EQ(caps.held("a"), 1u);
    EXPECT_EQ(caps.admit("c"), V::Admitted);
    EXPECT_EQ(caps.total(), 3u);
}

TEST(RefusalSummary, FirstRefusalPerSourceIsPrintedTheRestCountedPerInterval) {
    RefusalSummary s(2);
    EXPECT_TRUE(s.note("10.0.0.1", RefusalReason::WrongPassword));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(s.note("10.0.0.1", RefusalReason::WrongPassword));
    EXPECT_FALSE(s.note("10.0.0.1", RefusalReason::NotOnline));
    EXPECT_TRUE(s.note("10.0.0.2", RefusalReason::OverCap));
    EXPECT_TRUE(s.note_delay("10.0.0.2"));
    EXPECT_FALSE(s.note_delay("10.0.0.2"));
    // A third source is over the bound: counted under one line, never printed alone.
    EXPECT_FALSE(s.note("10.0.0.3", RefusalReason::NotOnline));
    EXPECT_FALSE(s.note("10.0.0.4", RefusalReason::NotOnline));
    const std::vector<std::string> expected = {
        "RELAY: 10.0.0.1: за 10 с ещё отказов 5 (не в сети 1, неверный пароль 4)",
        "RELAY: 10.0.0.2: за 10 с ещё отложенных проверок 1",
        "RELAY: другие адреса: за 10 с ещё отказов 2 (не в сети 2)",
    };
    EXPECT_EQ(s.flush("10 с"), expected);
    EXPECT_TRUE(s.flush("10 с").empty()) << "nothing more happened";
    EXPECT_TRUE(s.note("10.0.0.1", RefusalReason::WrongPassword)) << "a new interval";
}

}  // namespace
}  // namespace rd
