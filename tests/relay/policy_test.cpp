// The relay's rules against strangers, without sockets: the guessing throttle, connection
// caps, the takeover rule and the summary of refusals.
#include "relay/policy.h"

#include <gtest/gtest.h>

#include <queue>
#include <set>

#include "relay/directory.h"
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
        EXPECT_EQ(t.check_wait("10.0.0.1", "id", T0), expected[i]) << "after failure " << i + 1;
    }
    EXPECT_EQ(t.check_wait("10.0.0.1", "id", T0 + 3s), 5s) << "counted from the last failure";
    EXPECT_EQ(t.check_wait("10.0.0.2", "id", T0), 0ms) << "another source";
    t.passed_check("10.0.0.1", "id", T0);
    EXPECT_EQ(t.check_wait("10.0.0.1", "id", T0), 0ms) << "a correct password starts afresh";
}

TEST(GuessThrottle, QuietSourceIsForgotten) {
    GuessThrottle t(policy());
    for (int i = 0; i < 6; ++i) t.failed_check("10.0.0.1", "id", T0);
    t.failed_check("10.0.0.1", "id", T0 + 59s);
    EXPECT_EQ(t.check_wait("10.0.0.1", "id", T0 + 59s), 8s) << "not quiet long enough";
    for (int i = 0; i < 2; ++i) t.failed_check("10.0.0.1", "id", T0 + 120s);
    EXPECT_EQ(t.check_wait("10.0.0.1", "id", T0 + 120s), 0ms) << "counted afresh after a minute";
}

// The attack that defeated a table which dropped its stalest entry to make room: many new
// sources pushed out the guesser's own entry before its delay began.
TEST(GuessThrottle, NewSourcesCannotFlushTheTableTheyShareOneEntryWhenItIsFull) {
    GuessThrottle t(policy());  // room for 3 sources
    for (int i = 0; i < 6; ++i) t.failed_check("10.0.0.1", "id", T0);
    for (int a = 2; a <= 3; ++a) t.failed_check("10.0.0." + std::to_string(a), "id", T0);
    for (int a = 4; a < 1000; ++a) t.failed_check("10.0.0." + std::to_string(a), "id", T0 + 1s);
    EXPECT_EQ(t.tracked_sources(), 3u);
    EXPECT_EQ(t.check_wait("10.0.0.1", "id", T0 + 1s), 3s) << "the guesser's entry was dropped";
    EXPECT_FALSE(t.tracks("10.0.0.999"));
    EXPECT_EQ(t.check_wait("10.0.0.500", "id", T0 + 1s), 8s)
        << "the newcomers share one entry, which their failures together slowed";
    // Waiting checks of the shared entry are limited together.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.begin_wait("10.0.1." + std::to_string(i), T0 + 1s));
    EXPECT_FALSE(t.begin_wait("10.0.1.9", T0 + 1s));
    // Once an entry is stale, a newcomer takes its place.
    EXPECT_EQ(t.check_wait("10.0.0.2", "id", T0 + 2s), 0ms);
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

TEST(GuessThrottle, FailuresAgainstOneIdFromAllSourcesSpaceItsChecks) {
    ThrottlePolicy p = policy();
    p.max_sources = 100000;
    p.free_failures = 1000;  // the sources themselves are never slowed here
    p.id_free_failures = 2;
    p.id_first_delay = 500ms;
    p.id_max_delay = 2s;
    p.id_suspect_horizon = 1h;  // has its own test
    GuessThrottle t(p);
    // Every failure from a fresh source: the per-source rule alone would never slow them.
    int source = 0;
    auto src = [&] { return "10.1.0." + std::to_string(++source); };
    t.failed_check(src(), "target", T0);
    EXPECT_EQ(t.check_wait(src(), "target", T0), 0ms);
    t.failed_check(src(), "target", T0);
    // Now checks of the ID are given slots apart, whoever asks, and none is refused; checks
    // booked and not yet made count as failures, so a burst at once spaces itself out.
    const Clock::duration burst[] = {0ms, 500ms, 1500ms, 3500ms};
    for (auto expected : burst) EXPECT_EQ(t.check_wait(src(), "target", T0), expected);
    EXPECT_EQ(t.check_wait(src(), "other", T0), 0ms) << "another ID is not slowed";
    // The spacing doubles with further failures, up to its cap.
    for (int i = 0; i < 10; ++i) t.failed_check(src(), "target", T0);
    const auto first = t.check_wait(src(), "target", T0 + 10s);
    EXPECT_EQ(t.check_wait(src(), "target", T0 + 10s) - first, 2s);
    // Fifty guessers, each asking again as soon as its last check was made: the checks made
    // stay one per spacing (2 s now), and every guesser's check is made in its turn.
    std::priority_queue<std::pair<Clock::time_point, int>,
                        std::vector<std::pair<Clock::time_point, int>>, std::greater<>>
        events;  // (time, guesser): a check of guesser made at time; negative: it asks
    for (int g = 1; g <= 50; ++g) events.push({T0 + 10s, -g});
    int made = 0;
    std::set<int> served;
    while (!events.empty() && events.top().first < T0 + 70s) {
        auto [now, g] = events.top();
        events.pop();
        const std::string from = "10.2.0." + std::to_string(std::abs(g));
        if (g < 0) {
            events.push({now + t.check_wait(from, "target", now), -g});
            continue;
        }
        if (now >= T0 + 20s) {
            ++made;
            served.insert(g);
        }
        t.failed_check(from, "target", now);
        events.push({now, -g});
    }
    EXPECT_LE(made, 26) << "50 s at one check per 2 s";
    EXPECT_GE(made, 24) << "slowed, never stopped";
    EXPECT_EQ(served.size(), 25u) << "checks are made in the order they were asked for";
}

TEST(GuessThrottle, AnIdsQueueTakesFailedSourcesAShortWayAheadAndKnownOnesNotAtAll) {
    ThrottlePolicy p = policy();
    p.max_sources = 100;
    p.free_failures = 1000;
    p.id_free_failures = 1;
    p.id_first_delay = 1s;
    p.id_max_delay = 1s;
    p.id_suspect_horizon = 3s;
    GuessThrottle t(p);
    t.failed_check("10.0.0.1", "target", T0);
    // The guesser from 10.0.0.1 fills the next three seconds of the ID's schedule...
    for (int i = 0; i < 4; ++i) EXPECT_EQ(t.check_wait("10.0.0.1", "target", T0), i * 1s);
    EXPECT_EQ(t.check_wait("10.0.0.1", "target", T0), GuessThrottle::REFUSE);
    // ...while a source with no failures still gets the next slot, however far it is, but
    // only one at a time.
    EXPECT_EQ(t.check_wait("10.0.0.2", "target", T0), 4s);
    EXPECT_EQ(t.check_wait("10.0.0.2", "target", T0), 5s);
    ASSERT_TRUE(t.begin_wait("10.0.0.2", T0));
    EXPECT_EQ(t.check_wait("10.0.0.2", "target", T0), GuessThrottle::REFUSE);
    // A source that gave the right password before skips the queue altogether.
    t.passed_check("10.0.0.3", "target", T0);
    EXPECT_EQ(t.check_wait("10.0.0.3", "target", T0), 0ms);
    for (int a = 4; a < 8; ++a) t.passed_check("10.0.0." + std::to_string(a), "target", T0);
    EXPECT_GT(t.check_wait("10.0.0.3", "target", T0), 0ms) << "only the last four are kept";
    EXPECT_EQ(t.check_wait("10.0.0.7", "target", T0), 0ms);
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
    EXPECT_EQ(t.check_wait("10.0.0.1", "id", T0), 0ms) << "lookups do not delay password checks";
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

TEST(Takeover, OnlyTheSameSourceWithTheSamePasswordReplacesTheHolder) {
    const Registration held{"pw", "10.0.0.1", 1};
    struct Case {
        const char* what;
        const Registration* held;
        Registration newcomer;
        Takeover expected;
    } cases[] = {
        {"free ID", nullptr, {"x", "10.0.0.9", 2}, Takeover::Register},
        {"same source, same password", &held, {"pw", "10.0.0.1", 2}, Takeover::Replace},
        {"other source, same password", &held, {"pw", "10.0.0.2", 2}, Takeover::Refuse},
        {"same source, other password", &held, {"pw2", "10.0.0.1", 2}, Takeover::Refuse},
        {"same source, no password", &held, {"", "10.0.0.1", 2}, Takeover::Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(takeover_decision(c.held, c.newcomer), c.expected) << c.what;

    const Registration open{"", "10.0.0.1", 1};
    EXPECT_EQ(takeover_decision(&open, {"", "10.0.0.2", 2}), Takeover::Refuse)
        << "a passwordless holder is not taken over from elsewhere";

    LocalDirectory d;
    std::uint64_t replaced = 0;
    EXPECT_EQ(d.claim("id", held, &replaced), Takeover::Register);
    EXPECT_EQ(d.claim("id", {"pw", "10.0.0.2", 2}, &replaced), Takeover::Refuse);
    EXPECT_EQ(d.lookup("id")->holder, 1u);
    EXPECT_EQ(d.claim("id", {"pw", "10.0.0.1", 3}, &replaced), Takeover::Replace);
    EXPECT_EQ(replaced, 1u);
    EXPECT_FALSE(d.remove("id", 1)) << "the replaced holder no longer removes the ID";
    EXPECT_TRUE(d.remove("id", 3));
    EXPECT_EQ(d.size(), 0u);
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
