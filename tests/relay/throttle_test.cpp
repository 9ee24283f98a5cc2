#include "relay/throttle.h"

#include <gtest/gtest.h>

namespace rd {
namespace {

using namespace std::chrono_literals;
using Clock = FailureThrottle::Clock;

ThrottlePolicy policy() {
    ThrottlePolicy p;
    p.free_failures = 3;
    p.first_delay = 500ms;
    p.max_delay = 8s;
    p.forget_after = 60s;
    p.max_addresses = 3;
    p.max_waiting = 2;
    return p;
}

const Clock::time_point T0 = Clock::time_point{} + 1000h;

TEST(FailureThrottle, DelayGrowsAfterTheFreeFailuresAndStopsAtTheCeiling) {
    FailureThrottle t(policy());
    const Clock::duration expected[] = {0ms, 0ms, 500ms, 1s, 2s, 4s, 8s, 8s, 8s};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        t.record_failure("10.0.0.1", T0);
        EXPECT_EQ(t.wait_time("10.0.0.1", T0), expected[i]) << "after failure " << i + 1;
    }
}

TEST(FailureThrottle, WaitCountsFromTheLastFailure) {
    FailureThrottle t(policy());
    for (int i = 0; i < 3; ++i) t.record_failure("10.0.0.1", T0);
    EXPECT_EQ(t.wait_time("10.0.0.1", T0 + 200ms), 300ms);
    EXPECT_EQ(t.wait_time("10.0.0.1", T0 + 500ms), 0ms);
    t.record_failure("10.0.0.1", T0 + 600ms);
    EXPECT_EQ(t.wait_time("10.0.0.1", T0 + 600ms), 1s);
}

TEST(FailureThrottle, AddressesAreKeptApart) {
    FailureThrottle t(policy());
    for (int i = 0; i < 5; ++i) t.record_failure("10.0.0.1", T0);
    EXPECT_GT(t.wait_time("10.0.0.1", T0), 0ms);
    EXPECT_EQ(t.wait_time("10.0.0.2", T0), 0ms);
}

TEST(FailureThrottle, QuietAddressAndCorrectPasswordStartAfresh) {
    FailureThrottle t(policy());
    for (int i = 0; i < 5; ++i) t.record_failure("10.0.0.1", T0);
    t.record_failure("10.0.0.1", T0 + 30s);
    // 55 s of quiet is not enough to forget: the next failure keeps climbing.
    t.record_failure("10.0.0.1", T0 + 85s);
    EXPECT_EQ(t.wait_time("10.0.0.1", T0 + 85s), 8s);
    // A full quiet minute is.
    EXPECT_EQ(t.wait_time("10.0.0.1", T0 + 145s), 0ms);
    EXPECT_EQ(t.tracked(), 0u);
    for (int i = 0; i < 2; ++i) t.record_failure("10.0.0.1", T0 + 146s);
    EXPECT_EQ(t.wait_time("10.0.0.1", T0 + 146s), 0ms) << "counted from the first failure again";

    for (int i = 0; i < 5; ++i) t.record_failure("10.0.0.1", T0 + 150s);
    t.forget("10.0.0.1");
    EXPECT_EQ(t.wait_time("10.0.0.1", T0 + 150s), 0ms);
}

TEST(FailureThrottle, TableStaysBoundedByDroppingTheStalestAddress) {
    FailureThrottle t(policy());  // room for 3 addresses
    for (int a = 1; a <= 4; ++a) {
        for (int i = 0; i < 6; ++i) t.record_failure("10.0.0." + std::to_string(a), T0 + a * 1s);
    }
    EXPECT_EQ(t.tracked(), 3u);
    EXPECT_EQ(t.wait_time("10.0.0.1", T0 + 4s), 0ms) << "the stalest made room";
    EXPECT_GT(t.wait_time("10.0.0.4", T0 + 4s), 0ms);
    EXPECT_GT(t.wait_time("10.0.0.2", T0 + 4s), 0ms);
}

TEST(FailureThrottle, LimitsChecksWaitingAtOnce) {
    FailureThrottle t(policy());  // 2 may wait
    for (int i = 0; i < 5; ++i) t.record_failure("10.0.0.1", T0);
    EXPECT_TRUE(t.begin_wait("10.0.0.1"));
    EXPECT_TRUE(t.begin_wait("10.0.0.1"));
    EXPECT_FALSE(t.begin_wait("10.0.0.1"));
    EXPECT_TRUE(t.begin_wait("10.0.0.2")) << "another address is not affected";
    t.end_wait("10.0.0.1");
    EXPECT_TRUE(t.begin_wait("10.0.0.1"));
}

}  // namespace
}  // namespace rd
