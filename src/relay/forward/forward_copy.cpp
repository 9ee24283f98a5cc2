#include <algorithm>
#include <optional>
#include <vector>

#include <asio/write.hpp>

#include "relay/forward/forward.h"
#include "relay/forward/socket_setup.h"

namespace rd {

namespace {

using asio::ip::tcp;

constexpr std::size_t UNKNOWN_SEGMENT_FLOOR = 32 * 1024;

// Both directions of one pair; the handlers hold it.
struct CopySession : std::enable_shared_from_this<CopySession> {
    struct Direction {
        tcp::socket* from;
        tcp::socket* to;
        std::vector<std::uint8_t> buf;
        RelayStats::Counter* counter;
        std::optional<QueueBudget> budget;  // none: the kernel's queues are left alone
        // The most bytes one read takes: the direction's share, within the buffer.
        std::size_t limit() const {
            return budget ? std::min(stage_share(budget->size()), buf.size()) : buf.size();
        }
    };

    CopySession(tcp::socket h, tcp::socket v, const ForwardOptions& o, RelayStats& stats,
                std::function<void()> ended)
        : host(std::move(h)), viewer(std::move(v)), ended(std::move(ended)) {
        down = {&host, &viewer, std::vector<std::uint8_t>(o.buffer), &stats.bytes_host_to_viewer};
        up = {&viewer, &host, std::vector<std::uint8_t>(o.buffer), &stats.bytes_viewer_to_host};
        std::error_code ec;
        host.non_blocking(true, ec);
        viewer.non_blocking(true, ec);
        if (o.queue_limit > 0) {
            const auto now = QueueBudget::Clock::now();
            host_segment = relay_socket::segment_size(host);
            viewer_segment = relay_socket::segment_size(viewer);
            QueueRule rule = o.queue;
            rule.cap = o.queue_limit;
            // Where the segment size is not known (Windows does not always report it), a receive
            // queue has no two-segment minimum, and one far below a segment stalls the sender at
            // every delayed acknowledgement (loopback's segments are 64 KiB): the floor is then
            // one whose quarter is a few pages.
            if (host_segment == 0 || viewer_segment == 0)
                rule.floor = std::max(rule.floor, UNKNOWN_SEGMENT_FLOOR);
            down.budget.emplace(rule, now);
            up.budget.emplace(rule, now);
            apply_budgets();
        }
    }

    // Each socket's receive queue takes from its incoming direction's budget, its unsent queue
    // from its outgoing direction's.
    void apply_budgets() {
        const std::size_t d = down.budget->size(), u = up.budget->size();
        wait_writable = relay_socket::set_queue_sizes(host, queue_sizes(d, u, false, host_segment));
        relay_socket::set_queue_sizes(viewer, queue_sizes(u, d, false, viewer_segment));
    }

    void go() {
        read(down);
        read(up);
    }

    void read(Direction& d) {
        d.from->async_read_some(asio::buffer(d.buf.data(), d.limit()),
                                [self = shared_from_this(), &d](std::error_code ec, std::size_t n) {
                                    if (self->closed) return;
                                    if (ec) return self->finish();
                                    d.counter->fetch_add(n, std::memory_order_relaxed);
                                    if (!self->wait_writable) return self->write(d, n);
                                    // Writable here means the unsent bytes are below the mark: the
                                    // bytes go on only as fast as the far side takes them.
                                    d.to->async_wait(tcp::socket::wait_write,
                                                     [self, &d, n](std::error_code ec) {
                                                         if (self->closed) return;
                                                         if (ec) return self->finish();
                                                         self->write(d, n);
                                                     });
                                });
    }

    // Tries the write at once; what the receiver refuses (it is the slower side) waits for
    // its room.
    void write(Direction& d, std::size_t n) {
        std::error_code ec;
        const std::size_t now = d.to->write_some(asio::buffer(d.buf.data(), n), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return finish();
        const std::size_t done = ec ? 0 : now;
        if (d.budget) d.budget->delivered(done);
        if (done == n) return written(d);
        if (d.budget) d.budget->refused();
        asio::async_write(*d.to, asio::buffer(d.buf.data() + done, n - done),
                          [self = shared_from_this(), &d](std::error_code ec, std::size_t k) {
                              if (self->closed) return;
                              if (ec) return self->finish();
                              if (d.budget) d.budget->delivered(k);
                              self->written(d);
                          });
    }

    // Ends the direction's measuring window when it is due, then reads on.
    void written(Direction& d) {
        if (d.budget && d.budget->update(QueueBudget::Clock::now())) apply_budgets();
        read(d);
    }

    void finish() {
        closed = true;
        end_forwarding(host, viewer, ended);
    }

    tcp::socket host, viewer;
    Direction down, up;
    std::size_t host_segment = 0, viewer_segment = 0;
    std::function<void()> ended;
    bool wait_writable = false;
    bool closed = false;
};

}  // namespace

void end_forwarding(tcp::socket& host, tcp::socket& viewer, std::function<void()>& ended) {
    std::error_code ec;
    for (tcp::socket* s : {&host, &viewer}) {
        s->shutdown(tcp::socket::shutdown_both, ec);
        s->close(ec);
    }
    if (ended) std::exchange(ended, nullptr)();
}

void forward_by_copy(tcp::socket host, tcp::socket viewer, const ForwardOptions& options,
                     RelayStats& stats, std::function<void()> ended) {
    std::make_shared<CopySession>(std::move(host), std::move(viewer), options, stats,
                                  std::move(ended))
        ->go();
}

}  // namespace rd
