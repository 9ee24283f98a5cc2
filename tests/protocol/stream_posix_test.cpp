// Stream behaviour that only the Linux backend shows: there SO_SNDTIMEO bounds the time one
// call waits in all and then the call returns with the bytes it took, so a write to a slow
// reader is made of partial writes. (On Windows the timeout fails the whole call instead.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/wire.h"
#include "stream_pair.h"

namespace rd {
namespace {

// A gathered write that takes longer than the write timeout to a reader that never stops:
// each call takes part of the bytes, and the next one starts where it stopped, in the middle
// of a part.
TEST(StreamPosix, GatheredWriteGoesOnWherePartialWritesStopped) {
    using namespace std::chrono_literals;
    test::StreamPair p = test::loopback_pair();
    ASSERT_TRUE(p.client.limit_unsent(16 * 1024));
    ASSERT_TRUE(p.client.set_write_timeout(200ms));
    test::expect_gathered_write_arrives(p);
}

// A writer that serves many connections from one thread: try_write takes what the socket
// takes now and never waits, even for a reader that has stopped; later calls go on from
// where the last one stopped, and every byte arrives once, in order.
TEST(StreamPosix, TryWriteTakesWhatFitsAndNeverWaits) {
    using namespace std::chrono_literals;
    test::StreamPair p = test::loopback_pair();
    ASSERT_TRUE(p.client.limit_unsent(16 * 1024));
    // Only so that a call that does wait fails here instead of hanging the test.
    ASSERT_TRUE(p.client.set_write_timeout(2s));
    const auto parts = test::GatheredParts::make();  // megabytes: more than the socket holds

    // Nobody reads yet: the first call takes part, the next ones take nothing, at once.
    auto rest = [&](std::size_t done) {
        std::vector<std::span<const std::uint8_t>> left;
        for (auto part : parts.spans) {
            const std::size_t skip = std::min(done, part.size());
            done -= skip;
            left.push_back(part.subspan(skip));
        }
        return left;
    };
    auto first = p.client.try_write(parts.spans);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_GT(*first, 0u);
    EXPECT_LT(*first, parts.joined.size());
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        auto again = p.client.try_write(rest(*first));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, 0u) << "the socket took more with nobody reading";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "a call waited";

    // A reader drains it; the writer goes on, without waiting, until all is taken.
    auto got = test::read_slowly(p.server, parts.joined.size());
    std::size_t done = *first;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (done < parts.joined.size() && std::chrono::steady_clock::now() < until) {
        auto n = p.client.try_write(rest(done));
        ASSERT_TRUE(n) << n.error().message;
        done += *n;
        if (*n == 0) {
            ASSERT_TRUE(p.client.wait_writable(1s));
        }
    }
    ASSERT_EQ(done, parts.joined.size());
    EXPECT_TRUE(got.get() == parts.joined) << "bytes lost, repeated or out of order";

    // A peer that has gone is an error, not "nothing taken" for ever.
    p.server.close();
    Result<std::size_t> n = std::size_t{0};
    for (int i = 0; i < 100 && n; ++i) {
        n = p.client.try_write(parts.spans);
        if (n && *n == 0) {
            ASSERT_TRUE(p.client.wait_writable(1s));
        }
    }
    EXPECT_FALSE(n) << "writes to a closed peer kept succeeding";
}

// One wait over many connections tells which of them take data now: not the one whose
// reader stopped, and that one only once its reader has drained it.
TEST(StreamPosix, WaitAnyWritableTellsWhichConnectionsTakeData) {
    using namespace std::chrono_literals;
    test::StreamPair full = test::loopback_pair(), idle = test::loopback_pair();
    ASSERT_TRUE(full.client.limit_unsent(16 * 1024));
    const auto block = test::pattern(1 << 20, 4);
    const std::span<const std::uint8_t> parts[] = {block};
    std::size_t queued = 0;
    for (;;) {  // until the socket takes nothing more
        auto n = full.client.try_write(parts);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        queued += *n;
    }
    Stream* both[] = {&full.client, &idle.client};
    auto ready = wait_any_writable(both, 1s);
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, (std::vector<bool>{false, true}));

    Stream* only_full[] = {&full.client};
    const auto started = std::chrono::steady_clock::now();
    ready = wait_any_writable(only_full, 200ms);
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, std::vector<bool>{false});
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms) << "returned before its timeout";

    auto drained = test::read_slowly(full.server, queued);
    ready = wait_any_writable(only_full, 10s);
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, std::vector<bool>{true});
    EXPECT_EQ(drained.get().size(), queued);
}

// A frame written in steps, cut at every kind of point (inside the length, at its end, inside
// the payload, at the end), arrives as the one frame send_frame would have written.
TEST(StreamPosix, AFrameWrittenInStepsArrivesWhole) {
    const auto payload = test::pattern(100000, 9);
    for (std::size_t done : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{5},
                             std::size_t{4 + 77777}, std::size_t{4 + 100000}}) {
        test::StreamPair p = test::loopback_pair();
        // What the first step wrote: the first `done` bytes of the frame, by hand.
        const std::uint32_t len = static_cast<std::uint32_t>(payload.size());
        std::vector<std::uint8_t> frame(reinterpret_cast<const std::uint8_t*>(&len),
                                        reinterpret_cast<const std::uint8_t*>(&len) + 4);
        frame.insert(frame.end(), payload.begin(), payload.end());
        ASSERT_TRUE(p.client.write_all(frame.data(), done));
        // Then as much as goes at once, and the rest waiting.
        auto now = try_send_frame(p.client, payload, done);
        ASSERT_TRUE(now) << done;
        ASSERT_TRUE(send_frame_rest(p.client, payload, done + *now)) << done;
        auto got = recv_frame(p.server, payload.size());
        ASSERT_TRUE(got) << done << ": " << got.error().message;
        EXPECT_TRUE(*got == payload) << done;
        // Nothing more follows.
        ASSERT_TRUE(send_frame(p.client, {}));
        auto empty = recv_frame(p.server, 0);
        ASSERT_TRUE(empty) << done;
        EXPECT_TRUE(empty->empty()) << done;
    }
}

}  // namespace
}  // namespace rd
