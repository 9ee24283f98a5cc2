// Forwarding on Linux: splice(2) moves each direction's bytes from one socket into a pipe and
// from the pipe into the other socket, so they never pass through the relay's own memory, and
// the pairs are spread over forwarding threads, each with an event loop of its own. A pair
// whose pipes cannot be made (no descriptors left) is forwarded by copying instead.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "relay/forward.h"
#include "relay/socket_setup.h"

namespace rd {

namespace {

using asio::ip::tcp;

struct Pipe {
    int r = -1, w = -1;
    bool open(std::size_t size) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        r = fds[0];
        w = fds[1];
        // Best effort: the default 64 KiB stays when the system refuses.
        ::fcntl(w, F_SETPIPE_SZ, static_cast<int>(size));
        return true;
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
};

struct SpliceSession : std::enable_shared_from_this<SpliceSession> {
    struct Direction {
        tcp::socket* from;
        tcp::socket* to;
        Pipe pipe;
        std::size_t in_pipe = 0;
        RelayStats::Counter* counter;
    };

    SpliceSession(tcp::socket h, tcp::socket v, std::size_t chunk, RelayStats& stats,
                  std::function<void()> ended)
        : host(std::move(h)), viewer(std::move(v)), chunk(chunk), ended(std::move(ended)) {
        down.from = &host;
        down.to = &viewer;
        down.counter = &stats.bytes_host_to_viewer;
        up.from = &viewer;
        up.to = &host;
        up.counter = &stats.bytes_viewer_to_host;
    }

    void go() {
        read(down);
        read(up);
    }

    // The pipe is empty: wait for bytes, and move what came into the pipe.
    void read(Direction& d) {
        d.from->async_wait(
            tcp::socket::wait_read, [self = shared_from_this(), &d](std::error_code ec) {
                if (self->closed) return;
                if (ec) return self->finish();
                const ssize_t n = ::splice(d.from->native_handle(), nullptr, d.pipe.w, nullptr,
                                           self->chunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (n == 0) return self->finish();  // the sender closed
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR) return self->read(d);
                    return self->finish();
                }
                d.in_pipe = static_cast<std::size_t>(n);
                d.counter->fetch_add(d.in_pipe, std::memory_order_relaxed);
                self->write(d);
            });
    }

    // Waits until the far side takes more (writable: unsent bytes below the mark), and moves
    // the pipe's bytes on; reads again once the pipe is empty.
    void write(Direction& d) {
        d.to->async_wait(
            tcp::socket::wait_write, [self = shared_from_this(), &d](std::error_code ec) {
                if (self->closed) return;
                if (ec) return self->finish();
                const ssize_t n = ::splice(d.pipe.r, nullptr, d.to->native_handle(), nullptr,
                                           d.in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR) return self->write(d);
                    return self->finish();
                }
                d.in_pipe -= static_cast<std::size_t>(n);
                if (d.in_pipe > 0) return self->write(d);
                self->read(d);
            });
    }

    void finish() {
        closed = true;
        end_forwarding(host, viewer, ended);
    }

    tcp::socket host, viewer;
    Direction down, up;
    const std::size_t chunk;
    std::function<void()> ended;
    bool closed = false;
};

class SpliceForwarder final : public Forwarder {
public:
    SpliceForwarder(asio::io_context& main, const ForwardOptions& o, RelayStats& stats)
        : main_(main), options_(o), stats_(stats) {
        unsigned n = o.threads;
        if (n == 0) {
            const unsigned cores = std::thread::hardware_concurrency();
            n = cores > 1 ? cores - 1 : 1;
        }
        for (unsigned i = 0; i < n; ++i) {
            auto w = std::make_unique<Worker>();
            Worker* raw = w.get();
            w->thread = std::thread([raw] { raw->io.run(); });
            workers_.push_back(std::move(w));
        }
    }

    ~SpliceForwarder() override {
        for (auto& w : workers_) {
            w->guard.reset();
            w->io.stop();
        }
        for (auto& w : workers_) w->thread.join();
    }

    void start(tcp::socket host, tcp::socket viewer, std::function<void()> ended) override {
        Worker& w = *workers_[next_++ % workers_.size()];
        // Ends are reported on the relay's event loop, which owns the pair's bookkeeping.
        auto report = [&main = main_, ended = std::move(ended)]() mutable {
            asio::post(main, std::move(ended));
        };
        std::error_code ec;
        const auto protocol = host.local_endpoint(ec).protocol();
        if (ec) {
            report();
            return;
        }
        // Re-homed on the worker's event loop (any pending wait on the old one is cancelled).
        const int hfd = host.release(ec);
        const int vfd = ec ? -1 : viewer.release(ec);
        if (ec) {
            if (hfd >= 0) ::close(hfd);
            report();
            return;
        }
        asio::post(w.io, [this, &w, protocol, hfd, vfd, report = std::move(report)]() mutable {
            tcp::socket h(w.io, protocol, hfd), v(w.io, protocol, vfd);
            std::error_code ec;
            h.non_blocking(true, ec);
            v.non_blocking(true, ec);
            if (options_.queue_limit > 0) {
                relay_socket::limit_queues(h, options_.queue_limit);
                relay_socket::limit_queues(v, options_.queue_limit);
            }
            auto s = std::make_shared<SpliceSession>(std::move(h), std::move(v), options_.buffer,
                                                     stats_, std::move(report));
            if (!s->down.pipe.open(options_.buffer) || !s->up.pipe.open(options_.buffer)) {
                // No descriptors for the pipes: copy instead, on this thread all the same.
                forward_by_copy(std::move(s->host), std::move(s->viewer), options_, stats_,
                                std::move(s->ended));
                return;
            }
            s->go();
        });
    }

private:
    struct Worker {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
        std::thread thread;
    };
    asio::io_context& main_;
    ForwardOptions options_;
    RelayStats& stats_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace

std::unique_ptr<Forwarder> make_forwarder(asio::io_context& main, const ForwardOptions& options,
                                          RelayStats& stats) {
    return std::make_unique<SpliceForwarder>(main, options, stats);
}

}  // namespace rd
