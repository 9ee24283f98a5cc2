// The splice forwarder behind a receiver that has stopped reading: its unsent bytes stay within
// the share its budget gives them. The kernel's mark (TCP_NOTSENT_LOWAT) only says when a socket
// takes more, and one write then takes all it is given, so without a limit of the forwarder's
// own a whole stage would sit unsent on top of the mark.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "relay/forward/forward.h"
#include "relay/forward/queue_rule.h"
#include "support.h"

namespace rd {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

struct Leg {
    tcp::socket outside, relay_side;  // the test's end and the end the forwarder takes over
};

Leg connected(asio::io_context& io, tcp::acceptor& listener) {
    Leg leg{tcp::socket(io), tcp::socket(io)};
    leg.outside.connect(listener.local_endpoint());
    listener.accept(leg.relay_side);
    return leg;
}

std::size_t unsent_of(int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCOUTQNSD, &n) == 0 ? static_cast<std::size_t>(n) : SIZE_MAX;
}

TEST(SpliceForwarder, AStalledReceiversUnsentBytesStayWithinTheirShare) {
    asio::io_context main, io;
    tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    Leg host = connected(io, listener), viewer = connected(io, listener);
    // The viewer's side takes little and never reads: the forwarder's budget for the direction
    // stays at its floor from the start.
    const int small = 16 * 1024;
    ::setsockopt(viewer.outside.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Kept open by the test, to look at the forwarder's socket from outside.
    const int probe = ::dup(viewer.relay_side.native_handle());
    ASSERT_GE(probe, 0);

    ForwardOptions options;
    options.threads = 1;
    RelayStats stats;
    std::atomic<bool> ended{false};
    auto forwarder = make_forwarder(main, options, stats);
    forwarder->start(std::move(host.relay_side), std::move(viewer.relay_side),
                     [&] { ended = true; });

    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        std::vector<std::uint8_t> chunk(16 * 1024, 0x5A);
        std::error_code ec;
        while (asio::write(host.outside, asio::buffer(chunk), ec) == chunk.size())
            written += chunk.size();
    });
    std::size_t last = 0;
    auto still = std::chrono::steady_clock::now();
    const bool stalled = test::wait_until(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (const std::size_t w = written; w != last) {
                last = w;
                still = now;
            }
            return now - still > 300ms;
        },
        10s);
    const std::size_t unsent = unsent_of(probe);
    const std::size_t share = queue_sizes(options.queue.floor, options.queue.floor, false).unsent;

    std::error_code ec;
    host.outside.shutdown(tcp::socket::shutdown_both, ec);
    viewer.outside.close(ec);
    writer.join();
    ::close(probe);
    // The end is reported on `main`, which must not stop for lack of work before it comes.
    auto work = asio::make_work_guard(main);
    ASSERT_TRUE(test::wait_until(
        [&] {
            main.run_for(10ms);
            return ended.load();
        },
        10s))
        << "the forwarding never ended";

    ASSERT_TRUE(stalled) << "the host's writes never stopped";
    EXPECT_GT(written.load(), 0u);
    EXPECT_LE(unsent, share) << "unsent in the socket to the stalled viewer";
}

}  // namespace
}  // namespace rd
