// The slow-link policy as logic: the link meter on a fake clock, and the Frame planner over
// synthetic steps. No sockets and no sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session/link_meter.h"
#include "session/planner.h"
#include "session/tile_history.h"

namespace rd {
namespace {

using namespace std::chrono_literals;

class FakeClock : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return t; }
    void sleep_for(std::chrono::nanoseconds d) override { t += d; }
    std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
};

// ---- the link meter -------------------------------------------------------------------------

// One thing the session does, as the meter hears of it.
struct MeterOp {
    enum Kind {
        Frame,      // a whole Frame of `bytes` that took `ms` to write
        Part,       // a small Frame of `bytes` (ahead or a part), at once
        Drain,      // the first wait of a poll: `ms` for the link (0: it was not busy)
        FirstPoll,  // the same, before any Frame
        Restart,    // measured afresh from a write begun `ms` ago
        Pass,       // `ms` pass
    } kind;
    int ms = 0;
    std::size_t bytes = 0;
};

struct MeterCase {
    const char* name;
    std::vector<MeterOp> ops;
    double rate;  // bytes a second
    bool bound;
};

// Tells `meter` of `ops` in order, on `clock`.
void replay(FakeClock& clock, LinkMeter& meter, const std::vector<MeterOp>& ops) {
    for (const MeterOp& op : ops) {
        const auto start = clock.now();
        clock.t += std::chrono::milliseconds(op.ms);
        switch (op.kind) {
            case MeterOp::Frame:
                meter.wrote_frame(op.bytes, start);
                break;
            case MeterOp::Part:
                meter.wrote_part(op.bytes);
                break;
            case MeterOp::Drain:
                meter.drained(start, op.ms > 0, true);
                break;
            case MeterOp::FirstPoll:
                meter.drained(start, op.ms > 0, false);
                break;
            case MeterOp::Restart:
                clock.t = start;
                meter.restart(start - std::chrono::milliseconds(op.ms));
                break;
            case MeterOp::Pass:
                break;
        }
    }
}

class LinkMeterTest : public ::testing::TestWithParam<MeterCase> {};

TEST_P(LinkMeterTest, RateAndBoundFollowWhatTheLinkTook) {
    FakeClock clock;
    LinkMeter meter(clock);
    replay(clock, meter, GetParam().ops);
    EXPECT_DOUBLE_EQ(meter.rate(), GetParam().rate);
    EXPECT_EQ(meter.bound(), GetParam().bound);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkMeterTest,
    ::testing::Values(
        MeterCase{"unmeasured_at_first", {}, 0, false},
        // 50 000 bytes over a window of 250 ms: 200 000 bytes a second.
        MeterCase{"a_window_of_a_bound_link_gives_the_rate",
                  {{MeterOp::Frame, 40, 50'000}, {MeterOp::Drain, 210}},
                  200'000,
                  true},
        MeterCase{"a_window_shorter_than_the_least_gives_no_rate",
                  {{MeterOp::Frame, 40, 50'000}, {MeterOp::Drain, 100}},
                  0,
                  true},
        // Windows follow each other: the second counts only its own bytes and time.
        MeterCase{"each_window_is_measured_on_its_own",
                  {{MeterOp::Frame, 40, 50'000},
                   {MeterOp::Drain, 210},
                   {MeterOp::Frame, 40, 10'000},
                   {MeterOp::Drain, 460}},
                  20'000,
                  true},
        // A link that took the Frame in good time and was not busy: what it takes is
        // measured afresh, so an earlier slow window never gives a rate.
        MeterCase{"a_link_that_keeps_up_is_measured_afresh",
                  {{MeterOp::Frame, 5, 50'000}, {MeterOp::Pass, 300}, {MeterOp::Drain, 0}},
                  0,
                  false},
        MeterCase{"small_frames_count_towards_the_rate_but_leave_bound_alone",
                  {{MeterOp::Frame, 40, 10'000}, {MeterOp::Part, 0, 40'000}, {MeterOp::Drain, 210}},
                  200'000,
                  true},
        MeterCase{"a_small_frame_does_not_make_a_link_bound",
                  {{MeterOp::Frame, 5, 10'000}, {MeterOp::Part, 0, 400'000}},
                  0,
                  false},
        MeterCase{"the_last_whole_frame_decides_bound",
                  {{MeterOp::Frame, 40, 1'000}, {MeterOp::Frame, 5, 1'000}},
                  0,
                  false},
        MeterCase{"a_long_wait_for_the_link_makes_it_bound",
                  {{MeterOp::Frame, 1, 1'000}, {MeterOp::Drain, 40}},
                  0,
                  true},
        MeterCase{"a_wait_before_the_first_frame_does_not", {{MeterOp::FirstPoll, 40}}, 0, false},
        // Restarted from a write begun 100 ms before: 25 000 bytes over 100 + 40 + 110 ms,
        // not over the second that passed before.
        MeterCase{"restart_measures_from_the_write_begun_elsewhere",
                  {{MeterOp::Pass, 1000},
                   {MeterOp::Restart, 100},
                   {MeterOp::Frame, 40, 25'000},
                   {MeterOp::Drain, 110}},
                  100'000,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// What may wait unsent in the socket after the same things: UNSENT_TIME of the rate while
// the link holds the session back, within its floor and cap; the cap otherwise.
struct UnsentCase {
    const char* name;
    std::vector<MeterOp> ops;
    std::size_t limit;
};

class UnsentLimitTest : public ::testing::TestWithParam<UnsentCase> {};

TEST_P(UnsentLimitTest, FollowsTheRateOfABoundLink) {
    FakeClock clock;
    LinkMeter meter(clock);
    replay(clock, meter, GetParam().ops);
    EXPECT_EQ(meter.unsent_limit(), GetParam().limit);
}

// A bound link whose window of 250 ms took `bytes`, then a wait of `last_ms` for it.
std::vector<MeterOp> bound_at(std::size_t bytes, int last_ms = 1) {
    return {{MeterOp::Frame, 40, bytes}, {MeterOp::Drain, 210}, {MeterOp::Drain, last_ms}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsentLimitTest,
    ::testing::Values(UnsentCase{"unmeasured_gets_the_cap", {}, UNSENT_MAX},
                      // 312 500 bytes in 250 ms: 1.25 MB a second (10 Mbit/s), of which 10 ms.
                      UnsentCase{"a_bound_link_gets_ten_ms_of_its_rate", bound_at(312'500), 12'500},
                      // 20 000 bytes a second: 200 bytes in 10 ms, below a few segments.
                      UnsentCase{"a_very_slow_link_gets_the_floor", bound_at(5'000), UNSENT_MIN},
                      // 100 MB a second: a megabyte in 10 ms.
                      UnsentCase{"a_fast_bound_link_gets_the_cap", bound_at(25'000'000),
                                 UNSENT_MAX},
                      UnsentCase{"bound_but_not_measured_yet_gets_the_cap",
                                 {{MeterOp::Frame, 40, 50'000}, {MeterOp::Drain, 100}},
                                 UNSENT_MAX},
                      // Measured slow, then a whole Frame taken in good time: the link keeps up
                      // now, and its old rate says nothing of the queue it needs.
                      UnsentCase{"a_link_that_keeps_up_again_gets_the_cap",
                                 [] {
                                     auto ops = bound_at(312'500);
                                     ops.push_back({MeterOp::Frame, 5, 10'000});
                                     return ops;
                                 }(),
                                 UNSENT_MAX}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the Frame planner ----------------------------------------------------------------------

constexpr std::uint64_t PW = 4 * TILE_SIZE;  // a screen four tiles wide

// A tile at grid position `at` (row-major on the 4-wide grid) whose data is `bytes` long.
Tile tile_at(std::size_t at, std::size_t bytes) {
    Tile t;
    t.x = static_cast<std::uint32_t>(at % 4 * TILE_SIZE);
    t.y = static_cast<std::uint32_t>(at / 4 * TILE_SIZE);
    t.w = t.h = TILE_SIZE;
    t.data.assign(bytes, 0);
    return t;
}

// One step handed to the planner and what it must plan. Tiles are given by grid position,
// with their data's size and whether they are busy.
struct PlanCall {
    std::vector<std::size_t> at;
    std::vector<std::size_t> bytes;
    std::vector<bool> busy;
    bool bound = true;
    double rate = 0;
    bool has_screen = true;
    FramePlan::Kind kind;
    std::vector<std::size_t> sent;  // grid positions planned (Ahead and Part)
};

struct PlanCase {
    const char* name;
    std::vector<PlanCall> calls;  // to one planner, in order
};

class FramePlannerTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(FramePlannerTest, PlansFollowTheLinkAndTheBusyArea) {
    FramePlanner planner(PW);
    std::size_t n = 0;
    for (const PlanCall& c : GetParam().calls) {
        std::vector<Tile> tiles;
        std::size_t payload = 0;
        for (std::size_t i = 0; i < c.at.size(); ++i) {
            tiles.push_back(tile_at(c.at[i], c.bytes[i]));
            payload += tile_wire_size(c.bytes[i]);
        }
        const FramePlan plan = planner.plan(tiles, c.busy, payload, c.bound, c.rate, c.has_screen);
        EXPECT_EQ(plan.kind, c.kind) << "call " << n;
        std::vector<std::size_t> sent;
        std::size_t bytes = 0;
        for (std::size_t i : plan.tiles) {
            sent.push_back(c.at[i]);
            bytes += tile_wire_size(c.bytes[i]);
        }
        EXPECT_EQ(sent, c.sent) << "call " << n;
        EXPECT_EQ(plan.bytes, bytes) << "call " << n;
        ++n;
    }
}

using K = FramePlan::Kind;
constexpr std::size_t BIG = 10'000;   // two of these exceed the least part (16 KiB)
constexpr std::size_t HUGE = 30'000;  // one of these alone exceeds it
constexpr double SLOW = 100'000;      // ~0.8 Mbit/s: the least part is the budget
constexpr double FAST = 1'000'000;    // 66 000 bytes a part
const std::vector<std::size_t> FOUR = {0, 1, 2, 3};
const std::vector<bool> ALL_BUSY(4, true);

INSTANTIATE_TEST_SUITE_P(
    Cases, FramePlannerTest,
    ::testing::Values(
        PlanCase{"a_link_that_keeps_up_gets_whole_frames",
                 {{{0, 5}, {BIG, 100}, {true, false}, false, SLOW, true, K::Whole, {}}}},
        PlanCase{"the_first_frame_is_whole",
                 {{{0, 5}, {BIG, 100}, {true, false}, true, SLOW, false, K::Whole, {}}}},
        // Rare tiles go ahead, then the busy area; ahead never twice in a row, even though
        // the next step again holds both.
        PlanCase{
            "rare_tiles_go_ahead_but_never_twice_in_a_row",
            {{{0, 5, 7}, {100, 100, 100}, {true, false, false}, true, 0, true, K::Ahead, {5, 7}},
             {{0, 6}, {100, 100}, {true, false}, true, 0, true, K::Whole, {}},
             {{0, 6}, {100, 100}, {true, false}, true, 0, true, K::Ahead, {6}}}},
        PlanCase{"nothing_goes_ahead_of_an_area_that_is_all_busy_or_all_rare",
                 {{FOUR, {100, 100, 100, 100}, ALL_BUSY, true, 0, true, K::Whole, {}},
                  {FOUR,
                   {100, 100, 100, 100},
                   std::vector<bool>(4, false),
                   true,
                   0,
                   true,
                   K::Whole,
                   {}}}},
        PlanCase{"an_unmeasured_link_gets_no_parts",
                 {{FOUR, {BIG, BIG, BIG, BIG}, ALL_BUSY, true, 0, true, K::Whole, {}}}},
        PlanCase{"a_step_that_fits_its_budget_is_whole",
                 {{FOUR, {BIG, BIG, BIG, BIG}, ALL_BUSY, true, FAST, true, K::Whole, {}}}},
        // One part after another from where the last ended, round to the start again.
        PlanCase{"parts_go_round_the_busy_area",
                 {{FOUR, {BIG, BIG, BIG, BIG}, ALL_BUSY, true, SLOW, true, K::Part, {0}},
                  {FOUR, {BIG, BIG, BIG, BIG}, ALL_BUSY, true, SLOW, true, K::Part, {1}},
                  {FOUR, {BIG, BIG, BIG, BIG}, ALL_BUSY, true, SLOW, true, K::Part, {2}},
                  {FOUR, {BIG, BIG, BIG, BIG}, ALL_BUSY, true, SLOW, true, K::Part, {3}},
                  {FOUR, {BIG, BIG, BIG, BIG}, ALL_BUSY, true, SLOW, true, K::Part, {0}}}},
        // The cursor is a grid position: a later step with other busy tiles starts at the
        // first of them past it, and wraps round to those before it.
        PlanCase{
            "a_part_starts_past_the_last_one_on_the_screen_not_in_the_list",
            {{{0, 1, 2}, {BIG, 1, BIG}, {true, true, true}, true, SLOW, true, K::Part, {0, 1}},
             {{1, 9, 10}, {BIG, BIG, BIG}, {true, true, true}, true, SLOW, true, K::Part, {9}},
             {{1, 9, 10}, {BIG, BIG, BIG}, {true, true, true}, true, SLOW, true, K::Part, {10}},
             {{1, 9, 10}, {BIG, BIG, BIG}, {true, true, true}, true, SLOW, true, K::Part, {1}}}},
        // Incompressible content on a very slow link: one tile is more than a part's budget,
        // and each part still carries one busy tile, never none.
        PlanCase{"each_part_carries_a_busy_tile_when_one_exceeds_the_budget",
                 {{FOUR, {HUGE, HUGE, HUGE, HUGE}, ALL_BUSY, true, SLOW, true, K::Part, {0}},
                  {FOUR, {HUGE, HUGE, HUGE, HUGE}, ALL_BUSY, true, SLOW, true, K::Part, {1}}}},
        // A change made meanwhile waits for one part: every rare tile rides with each part,
        // whatever the busy area costs.
        PlanCase{
            "a_change_made_meanwhile_rides_with_the_next_part",
            {{{0, 1, 15}, {HUGE, HUGE, 50}, {true, true, false}, true, SLOW, true, K::Ahead, {15}},
             {{0, 1, 14},
              {HUGE, HUGE, 50},
              {true, true, false},
              true,
              SLOW,
              true,
              K::Part,
              {0, 14}},
             {{0, 1}, {HUGE, HUGE}, {true, true}, true, SLOW, true, K::Part, {1}}}},
        // On a link that keeps up, rare tiles lead a large busy area in a Frame of their own,
        // at every step (the busy area still goes at once, in the step's whole Frame).
        PlanCase{"rare_tiles_lead_a_large_busy_area_at_every_step",
                 {{{0, 1, 5, 7},
                   {BIG, BIG, 100, 50},
                   {true, true, false, false},
                   false,
                   0,
                   true,
                   K::Lead,
                   {5, 7}},
                  {{0, 1, 6}, {BIG, BIG, 100}, {true, true, false}, false, 0, true, K::Lead, {6}}}},
        PlanCase{
            "nothing_leads_a_small_busy_area_or_the_first_frame",
            {{{0, 5}, {BIG, 100}, {true, false}, false, 0, true, K::Whole, {}},
             {{0, 1, 5}, {BIG, BIG, 100}, {true, true, false}, false, 0, false, K::Whole, {}}}},
        // The rare tiles go twice (ahead and in the whole Frame): only while they are a small
        // share of the busy bytes. 2 508 + 1 008 bytes are more than an eighth of 20 008.
        PlanCase{
            "rare_tiles_too_large_a_share_do_not_lead",
            {{{0, 1, 5, 6},
              {BIG, BIG, 2'500, 1'000},
              {true, true, false, false},
              false,
              0,
              true,
              K::Whole,
              {}},
             {{0, 1, 5}, {BIG, BIG, 2'000}, {true, true, false}, false, 0, true, K::Lead, {5}}}},
        // Leading does not count as going ahead: on a link bound again, rare tiles go ahead.
        PlanCase{
            "a_lead_leaves_going_ahead_to_the_bound_link",
            {{{0, 1, 5}, {BIG, BIG, 100}, {true, true, false}, true, 0, true, K::Ahead, {5}},
             {{0, 1, 5}, {BIG, BIG, 100}, {true, true, false}, false, 0, true, K::Lead, {5}},
             {{0, 1, 5}, {BIG, BIG, 100}, {true, true, false}, true, 0, true, K::Ahead, {5}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the meter and the planner together on a bound link ----------------------------------

// A link of `rate` bytes a second behind the session, and a busy area far larger than a part:
// pass after pass, the session waits until the link holds no more than a few KiB, keeps
// FRAME_INTERVAL, and writes the part the planner gives. Parts must stay large enough that the
// link, not the spacing, holds the session back: otherwise the meter measures the session's own
// pace, each part is planned from a lower rate than the last, and the link goes idle.
class BoundLinkTest : public ::testing::TestWithParam<double> {};

TEST_P(BoundLinkTest, PartsKeepTheLinkBusyAndItsRateMeasured) {
    const double rate = GetParam();
    FakeClock clock;
    LinkMeter meter(clock);
    // Measured first from a whole Frame that took the link 300 ms.
    const auto first = static_cast<std::size_t>(rate * 0.3);
    clock.t += 300ms;
    meter.wrote_frame(first, clock.t - 300ms);
    meter.drained(clock.t, true, true);
    ASSERT_TRUE(meter.bound());
    ASSERT_NEAR(meter.rate(), rate, rate * 0.01);

    std::vector<Tile> tiles;
    std::size_t payload = 0;
    for (std::size_t at = 0; at < 64; ++at) {
        tiles.push_back(tile_at(at, 4'000));
        payload += tile_wire_size(4'000);
    }
    const std::vector<bool> busy(tiles.size(), true);
    FramePlanner planner(PW);
    double queued = 0;  // bytes the link has still to take
    auto pass_time = [&](std::chrono::nanoseconds d) {
        clock.t += d;
        queued = std::max(0.0, queued - rate * std::chrono::duration<double>(d).count());
    };
    constexpr double DRAINED = 4'096;
    auto last_poll = clock.t;
    std::size_t sent = 0;
    const auto start = clock.t;
    while (clock.t - start < 10s) {
        const auto drain_start = clock.t;
        const bool waited = queued > DRAINED;
        if (waited)
            pass_time(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>((queued - DRAINED) / rate)));
        meter.drained(drain_start, waited, true);
        if (clock.t < last_poll + FRAME_INTERVAL) pass_time(last_poll + FRAME_INTERVAL - clock.t);
        last_poll = clock.t;
        const FramePlan plan =
            planner.plan(tiles, busy, payload, meter.bound(), meter.rate(), true);
        ASSERT_EQ(plan.kind, FramePlan::Kind::Part);
        queued += double(plan.bytes);
        sent += plan.bytes;
        meter.wrote_part(plan.bytes);
    }
    EXPECT_TRUE(meter.bound());
    EXPECT_GT(meter.rate(), rate * 0.9);
    // What the session wrote over the ten seconds is what the link took, give or take a part.
    EXPECT_GT(double(sent), rate * 10 * 0.95);
}

// 10 and 30 Mbit/s: parts of more than the least part's bytes.
INSTANTIATE_TEST_SUITE_P(Rates, BoundLinkTest, ::testing::Values(1.25e6, 3.75e6));

// ---- which tiles are busy -------------------------------------------------------------------

// One tile's encodes: `changes` has X where an encode changed the tile and . where it did not;
// `busy` has, at each X, B where the tile must count as busy and r where as a rare change.
struct HistoryCase {
    const char* name;
    const char* changes;
    const char* busy;
};

class TileHistoryTest : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(TileHistoryTest, BusyIsTwoChangesInTheThreeEncodesBefore) {
    TileHistory history(PW, PW);
    const Tile watched = tile_at(5, 10);
    const Tile other = tile_at(0, 10);  // changes at every encode, apart from the watched one
    std::string got;
    for (const char* c = GetParam().changes; *c != 0; ++c) {
        std::vector<Tile> tiles = {other};
        if (*c == 'X') tiles.push_back(watched);
        const std::vector<bool> busy = history.record(tiles);
        got += *c == 'X' ? (busy.at(1) ? 'B' : 'r') : '.';
    }
    EXPECT_EQ(got, GetParam().busy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TileHistoryTest,
    ::testing::Values(
        HistoryCase{"an_animation_is_busy_from_its_third_change", "XXXXX", "rrBBB"},
        // The capture took the area half redrawn: one encode missed the tile.
        HistoryCase{"a_gap_of_one_encode_keeps_an_animation_busy", "XXX.XX.XX", "rrB.BB.BB"},
        // A small change made now and then, twice falling into two polls in a row.
        HistoryCase{"a_change_now_and_then_stays_rare", "XX...XX...X..X", "rr...rr...r..r"},
        HistoryCase{"a_change_every_other_encode_is_rare", "X.X.X.X", "r.r.r.r"},
        HistoryCase{"an_animation_that_stopped_long_ago_starts_afresh",
                    "XXX"
                    "........."
                    "XX",
                    "rrB.........rr"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rd
