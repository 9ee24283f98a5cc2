#include <vector>

#include <asio/write.hpp>

#include "relay/forward/forward.h"
#include "relay/forward/socket_setup.h"

namespace rd {

namespace {

using asio::ip::tcp;

// Both directions of one pair; the handlers hold it.
struct CopySession : std::enable_shared_from_this<CopySession> {
    struct Direction {
        tcp::socket* from;
        tcp::socket* to;
        std::vector<std::uint8_t> buf;
        RelayStats::Counter* counter;
    };

    CopySession(tcp::socket h, tcp::socket v, const ForwardOptions& o, RelayStats& stats,
                std::function<void()> ended)
        : host(std::move(h)), viewer(std::move(v)), ended(std::move(ended)) {
        down = {&host, &viewer, std::vector<std::uint8_t>(o.buffer), &stats.bytes_host_to_viewer};
        up = {&viewer, &host, std::vector<std::uint8_t>(o.buffer), &stats.bytes_viewer_to_host};
        if (o.queue_limit > 0) {
            wait_writable = relay_socket::limit_queues(host, o.queue_limit);
            relay_socket::limit_queues(viewer, o.queue_limit);
        }
    }

    void go() {
        read(down);
        read(up);
    }

    void read(Direction& d) {
        d.from->async_read_some(asio::buffer(d.buf), [self = shared_from_this(), &d](
                                                         std::error_code ec, std::size_t n) {
            if (self->closed) return;
            if (ec) return self->finish();
            d.counter->fetch_add(n, std::memory_order_relaxed);
            if (!self->wait_writable) return self->write(d, n);
            // Writable here means the unsent bytes are below the mark: the bytes go on only
            // as fast as the far side takes them.
            d.to->async_wait(tcp::socket::wait_write, [self, &d, n](std::error_code ec) {
                if (self->closed) return;
                if (ec) return self->finish();
                self->write(d, n);
            });
        });
    }

    void write(Direction& d, std::size_t n) {
        asio::async_write(*d.to, asio::buffer(d.buf.data(), n),
                          [self = shared_from_this(), &d](std::error_code ec, std::size_t) {
                              if (self->closed) return;
                              if (ec) return self->finish();
                              self->read(d);
                          });
    }

    void finish() {
        closed = true;
        end_forwarding(host, viewer, ended);
    }

    tcp::socket host, viewer;
    Direction down, up;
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
