// The relay's forwarding queues bounded in time: the budget rule with the clock passed in, how
// a budget is shared out over a socket's queues, and that a socket's queues read back as set.
#include "relay/forward/queue_rule.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "relay/forward/socket_setup.h"

namespace rd {
namespace {

using namespace std::chrono_literals;
using Clock = QueueBudget::Clock;

const Clock::time_point T0 = Clock::time_point{} + 1000h;
constexpr std::size_t KiB = 1024;

QueueRule rule() {
    QueueRule r;
    r.horizon = 20ms;
    r.window = 10ms;
    r.floor = 32 * KiB;
    r.cap = 512 * KiB;
    return r;
}

// One measuring window: what the receiving side took in it, whether it refused any, and how
// long the window lasted before update() was asked.
struct Window {
    std::size_t delivered;
    bool refused;
    std::chrono::milliseconds lasted = 10ms;
};

TEST(QueueBudget, FollowsTheSlowerSidesRateBetweenTheFloorAndTheCap) {
    struct Case {
        const char* what;
        std::vector<Window> windows;
        std::size_t size;  // after the last window
    } cases[] = {
        {"a new direction starts at the floor", {}, 32 * KiB},
        // 10 Mbit/s is 12,500 bytes in 10 ms: 20 ms of it is 25,000 bytes, under the floor.
        {"a slow receiver keeps the floor", {{12'500, true}}, 32 * KiB},
        // 10 MB/s: 20 ms of it is 200,000 bytes, rounded up to whole pages.
        {"a receiver of moderate speed gets 20 ms of its rate", {{100'000, true}}, 200'704},
        {"the rate is per second of the window, however long it lasted",
         {{200'000, true, 20ms}},
         200'704},
        {"a fast receiver is held to the cap", {{10'000'000, true}}, 512 * KiB},
        {"a receiver that never refused lets the queue double per window",
         {{1'000, false}, {1'000, false}},
         128 * KiB},
        {"doubling stops at the cap",
         {{1'000, false}, {1'000, false}, {1'000, false}, {1'000, false}, {1'000, false}},
         512 * KiB},
        {"a receiver that stopped taking bytes halves the queue per window",
         {{10'000'000, true}, {0, true}},
         256 * KiB},
        {"and so brings it back to the floor",
         {{10'000'000, true}, {0, true}, {0, true}, {0, true}, {0, true}, {0, true}},
         32 * KiB},
        {"a window in which nothing moved leaves the size", {{100'000, true}, {0, false}}, 200'704},
        {"a receiver that slows down shrinks the queue to its new rate",
         {{10'000'000, true}, {100'000, true}, {100'000, true}},
         200'704},
    };
    for (const auto& c : cases) {
        QueueBudget b(rule(), T0);
        auto now = T0;
        for (const auto& w : c.windows) {
            b.delivered(w.delivered);
            if (w.refused) b.refused();
            now += w.lasted;
            b.update(now);
        }
        EXPECT_EQ(b.size(), c.size) << c.what;
    }
}

TEST(QueueBudget, ReportsAChangeOnlyWhenAWindowEndsAndTheSizeMoved) {
    QueueBudget b(rule(), T0);
    b.delivered(100'000);
    b.refused();
    EXPECT_EQ(b.update(T0 + 9ms), std::nullopt) << "the window has not lasted 10 ms yet";
    EXPECT_EQ(b.size(), 32 * KiB);
    EXPECT_EQ(b.update(T0 + 10ms), std::optional<std::size_t>(200'704))
        << "the bytes of the early call still count";
    EXPECT_DOUBLE_EQ(b.rate(), 10'000'000.0);
    b.delivered(100'000);
    b.refused();
    EXPECT_EQ(b.update(T0 + 20ms), std::nullopt) << "same rate, same size";
    b.delivered(100);
    b.refused();
    EXPECT_EQ(b.update(T0 + 30ms), std::optional<std::size_t>(100 * KiB))
        << "half the size, in whole pages";
}

TEST(QueueSizes, ShareTheBudgetsOverTheSocketsQueues) {
    struct Case {
        const char* what;
        std::size_t receiving, sending;
        bool link;
        std::size_t segment;
        bool beside_link;
        QueueSizes want;
    } cases[] = {
        {"a client's leg: a quarter of what it receives and of what it sends",
         256 * KiB,
         128 * KiB,
         false,
         0,
         false,
         {64 * KiB, 32 * KiB}},
        {"the receive queue never under two segments",
         32 * KiB,
         32 * KiB,
         false,
         32 * KiB,
         false,
         {64 * KiB, 8 * KiB}},
        {"a link: three quarters of a client's receive queue, an eighth unsent",
         512 * KiB,
         512 * KiB,
         true,
         0,
         false,
         {96 * KiB, 16 * KiB}},
        {"a link at the floor of two segments: three quarters of it",
         32 * KiB,
         32 * KiB,
         true,
         64 * KiB,
         false,
         {96 * KiB, 4 * KiB}},
        {"a link's queues never under a page",
         16 * KiB,
         16 * KiB,
         true,
         0,
         false,
         {4 * KiB, 4 * KiB}},
        {"a client's leg beside a link: a client's receive queue, an eighth unsent",
         512 * KiB,
         512 * KiB,
         false,
         0,
         true,
         {128 * KiB, 16 * KiB}},
        {"beside a link, the receive queue still never under two segments",
         32 * KiB,
         32 * KiB,
         false,
         64 * KiB,
         true,
         {128 * KiB, 4 * KiB}},
    };
    for (const auto& c : cases) {
        const QueueSizes got =
            queue_sizes(c.receiving, c.sending, c.link, c.segment, c.beside_link);
        EXPECT_EQ(got.receive, c.want.receive) << c.what;
        EXPECT_EQ(got.unsent, c.want.unsent) << c.what;
    }
    const struct {
        const char* what;
        std::size_t budget, receive, want;
    } stages[] = {
        {"half the budget", 256 * KiB, 64 * KiB, 128 * KiB},
        {"at least a page", 4 * KiB, 0, 4 * KiB},
        {"less what the receive queue's minimum takes beyond its quarter", 32 * KiB, 16 * KiB,
         8 * KiB},
        {"a minimum of two 32 KiB segments leaves a page", 32 * KiB, 64 * KiB, 4 * KiB},
        {"a receive queue within its quarter leaves the half", 512 * KiB, 128 * KiB, 256 * KiB},
    };
    for (const auto& c : stages) EXPECT_EQ(stage_share(c.budget, c.receive), c.want) << c.what;
}

TEST(QueueSizes, ASocketsQueuesReadBackAsSet) {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io), served(io);
    client.connect(listener.local_endpoint());
    listener.accept(served);
    const QueueRule r = rule();
    // The floor and the cap of a client's leg and of a link, on both ends of a connection.
    for (const bool link : {false, true}) {
        for (const std::size_t budget : {r.floor, r.cap}) {
            const QueueSizes want = queue_sizes(budget, budget, link);
            for (asio::ip::tcp::socket* s : {&client, &served}) {
                relay_socket::set_queue_sizes(*s, want);
                const QueueSizes got = relay_socket::queue_sizes_of(*s);
                EXPECT_EQ(got.receive, want.receive) << (link ? "link" : "client") << " " << budget;
                EXPECT_EQ(got.unsent, want.unsent) << (link ? "link" : "client") << " " << budget;
            }
        }
    }
}

}  // namespace
}  // namespace rd
