// Forwarding on Linux: splice(2) moves each direction's bytes from one socket into a pipe and
// from the pipe into the other socket, so they never pass through the relay's own memory, and
// the pairs are spread over forwarding threads, each with an event loop of its own.
//
// A pair with a link to another node (cluster mode) is forwarded the same way: copying its
// bytes through the relay's own buffers costs the node on each end of the link about 1.7 times
// the CPU of a spliced pair and a path across two nodes a third of its rate (relay_fleet_bench).
//
// A socket is waited for only after it refused (EAGAIN): a ready socket costs one call, not a
// trip through the event loop, and no readiness that came before the wait is missed (the
// event loop would report only readiness that comes after). A pair whose pipes cannot be made
// (no descriptors left) is forwarded by copying instead.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "relay/forward/forward.h"
#include "relay/forward/socket_setup.h"

namespace rd {

namespace {

using asio::ip::tcp;

struct Pipe {
    int r = -1, w = -1;
    std::size_t size = 0;  // the bytes the forwarder lets it hold
    bool open(std::size_t want) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        r = fds[0];
        w = fds[1];
        // Best effort: the system's default stays when it refuses.
        ::fcntl(w, F_SETPIPE_SZ, static_cast<int>(want));
        const int got = ::fcntl(w, F_GETPIPE_SZ);
        size = got > 0 ? std::min(want, static_cast<std::size_t>(got)) : 4096;
        return true;
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
};

// Where one direction's bytes wait between the two sockets: a pipe, which splice(2) fills from
// one socket and empties into the other without the bytes passing through the relay's memory,
// or a buffer of the relay's own, which recv(2) and send(2) fill and empty by copying.
class Stage {
public:
    // Nothing to read: the socket has nothing (or, with bytes already held, a pipe may have no
    // slot left: it counts buffers, not bytes, and a few small segments fill it).
    static constexpr ssize_t AGAIN = -2;

    bool open(bool copy, std::size_t size) {
        if (!copy) return pipe_.open(size);
        buf_.resize(size);
        return true;
    }
    std::size_t held() const { return pipe_.r >= 0 ? in_pipe_ : tail_ - head_; }
    // (A buffer refills only once emptied: a read of zero bytes would look like the end.)
    bool has_room() const { return held() < limit() && (pipe_.r >= 0 || tail_ < buf_.size()); }
    // The most bytes it takes in: its direction's budget, within what the pipe or buffer holds.
    std::size_t limit() const { return std::min(budget_, pipe_.r >= 0 ? pipe_.size : buf_.size()); }
    void set_budget(std::size_t bytes) { budget_ = bytes; }

    // Moves bytes from `fd` in: how many, 0 at the end of the stream, AGAIN, or -1 (errno).
    ssize_t fill(int fd) {
        const std::size_t room = limit() - held();
        const ssize_t n = pipe_.r >= 0 ? ::splice(fd, nullptr, pipe_.w, nullptr, room,
                                                  SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                                       : ::recv(fd, buf_.data() + tail_,
                                                std::min(room, buf_.size() - tail_), MSG_DONTWAIT);
        if (n > 0) (pipe_.r >= 0 ? in_pipe_ : tail_) += static_cast<std::size_t>(n);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? AGAIN : n;
    }
    // Moves at most `most` held bytes out to `fd`: how many, AGAIN, or -1 (errno).
    ssize_t drain(int fd, std::size_t most) {
        const ssize_t n = pipe_.r >= 0
                              ? ::splice(pipe_.r, nullptr, fd, nullptr, std::min(in_pipe_, most),
                                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                              : ::send(fd, buf_.data() + head_, std::min(tail_ - head_, most),
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0 && pipe_.r >= 0) in_pipe_ -= static_cast<std::size_t>(n);
        if (n > 0 && pipe_.r < 0 && (head_ += static_cast<std::size_t>(n)) == tail_)
            head_ = tail_ = 0;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? AGAIN : n;
    }

private:
    Pipe pipe_;
    std::size_t in_pipe_ = 0;
    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0, tail_ = 0;  // the buffer's bytes not yet sent
    std::size_t budget_ = SIZE_MAX;
};

struct SpliceSession : std::enable_shared_from_this<SpliceSession> {
    // One direction: bytes go from `from` into the stage while it has room and from the stage
    // into `to` while it holds any, both in the same turn, so the sender is read again while
    // the receiver still takes the bytes before.
    struct Direction {
        tcp::socket* from;
        tcp::socket* to;
        Stage stage;
        bool reading = false, writing = false;  // a wait for the socket is pending
        bool ended = false;                     // the sender closed: drain the rest, then finish
        bool yielded = false;                   // a turn is posted for later
        RelayStats::Counter* counter;
        std::optional<QueueBudget> budget;  // none: the kernel's queues are left alone
        // While the budget is below its cap: the receiving socket's unsent share, which each
        // write tops up to and no further. The kernel's mark only says when a socket takes
        // more, and one write then takes all it is given (a whole stage, in one segment), so
        // behind a slow receiver the unsent bytes would be the mark and a stage more.
        std::optional<std::size_t> unsent_limit;
    };

    // Rounds of moves in one turn of a direction before it yields the thread to the other
    // pairs there.
    static constexpr int ROUNDS_PER_TURN = 16;

    SpliceSession(tcp::socket h, tcp::socket v, RelayStats& stats, std::function<void()> ended,
                  ForwardLegs legs)
        : host(std::move(h)), viewer(std::move(v)), legs(legs), ended(std::move(ended)) {
        down.from = &host;
        down.to = &viewer;
        down.counter = &stats.bytes_host_to_viewer;
        up.from = &viewer;
        up.to = &host;
        up.counter = &stats.bytes_viewer_to_host;
    }

    // Bounds both directions' queues by `rule`, starting at its floor.
    void bound_queues(const QueueRule& rule) {
        const auto now = QueueBudget::Clock::now();
        cap = std::max(rule.floor, rule.cap);
        host_segment = relay_socket::segment_size(host);
        viewer_segment = relay_socket::segment_size(viewer);
        down.budget.emplace(rule, now);
        up.budget.emplace(rule, now);
        apply_budgets();
    }

    // Each socket's receive queue takes from its incoming direction's budget and its unsent
    // queue from its outgoing direction's; each stage holds its own direction's share. A
    // socket whose pair's other socket is a link takes the share of a path across two nodes.
    void apply_budgets() {
        const std::size_t d = down.budget->size(), u = up.budget->size();
        const QueueSizes h =
            queue_sizes(d, u, legs.host_is_link, host_segment, legs.viewer_is_link);
        const QueueSizes v =
            queue_sizes(u, d, legs.viewer_is_link, viewer_segment, legs.host_is_link);
        const bool host_marked = relay_socket::set_queue_sizes(host, h);
        const bool viewer_marked = relay_socket::set_queue_sizes(viewer, v);
        down.stage.set_budget(stage_share(d, h.receive));
        up.stage.set_budget(stage_share(u, v.receive));
        // At the cap the path is fast, and a query before each write would only cost time.
        down.unsent_limit = viewer_marked && d < cap ? std::optional(v.unsent) : std::nullopt;
        up.unsent_limit = host_marked && u < cap ? std::optional(h.unsent) : std::nullopt;
    }

    void go() {
        pump(down);
        pump(up);
    }

    // Ends the direction's measuring window when it is due, and resizes the queues if the
    // budget changed.
    void measure(Direction& d) {
        if (d.budget && d.budget->update(QueueBudget::Clock::now())) apply_budgets();
    }

    // Moves what both sockets allow now; waits for the one that refused.
    void pump(Direction& d) {
        if (d.yielded) return;  // the posted turn moves the bytes
        for (int round = 0; round < ROUNDS_PER_TURN; ++round) {
            bool moved = false;
            if (!d.reading && !d.ended && d.stage.has_room()) {
                const ssize_t n = d.stage.fill(d.from->native_handle());
                if (n > 0) {
                    d.counter->fetch_add(static_cast<std::size_t>(n), std::memory_order_relaxed);
                    moved = true;
                } else if (n == 0) {
                    d.ended = true;  // the sender closed
                } else if (n == Stage::AGAIN) {
                    // With bytes held, the read is tried again once the writes below take
                    // some of them; an empty stage means the socket has nothing.
                    if (d.stage.held() == 0) wait(d, tcp::socket::wait_read);
                } else if (errno != EINTR) {
                    return finish();
                }
            }
            if (!d.writing && d.stage.held() > 0) {
                const std::size_t most = room(d);
                const ssize_t n =
                    most == 0 ? Stage::AGAIN : d.stage.drain(d.to->native_handle(), most);
                if (n > 0) {
                    moved = true;
                    if (d.budget) d.budget->delivered(static_cast<std::size_t>(n));
                } else if (n == Stage::AGAIN) {
                    // The receiver is the slower side. Writable again means its unsent bytes
                    // are below the mark.
                    if (d.budget) d.budget->refused();
                    wait(d, tcp::socket::wait_write);
                } else if (n == 0 || errno != EINTR) {
                    return finish();
                }
            }
            if (d.ended && d.stage.held() == 0) return finish();
            if (!moved) return measure(d);
        }
        measure(d);
        // Still streaming: the other pairs on this thread get their turn first.
        d.yielded = true;
        asio::post(host.get_executor(), [self = shared_from_this(), &d] {
            d.yielded = false;
            if (!self->closed) self->pump(d);
        });
    }

    // What the direction's receiving socket may take now: its unsent limit less what it holds
    // unsent (AGAIN's way of refusing then takes a write of nothing), or anything.
    std::size_t room(Direction& d) {
        if (!d.unsent_limit) return SIZE_MAX;
        const auto unsent = relay_socket::unsent_bytes(*d.to);
        if (!unsent) return SIZE_MAX;
        return *unsent < *d.unsent_limit ? *d.unsent_limit - *unsent : 0;
    }

    // Waits for the socket that refused (EAGAIN), so the readiness it waits for is new.
    void wait(Direction& d, tcp::socket::wait_type what) {
        const bool read = what == tcp::socket::wait_read;
        (read ? d.reading : d.writing) = true;
        (read ? *d.from : *d.to)
            .async_wait(what, [self = shared_from_this(), &d, read](std::error_code ec) {
                (read ? d.reading : d.writing) = false;
                if (self->closed) return;
                if (ec) return self->finish();
                // A receiver waited for is the slower side in the window the wait ends in
                // too, however many windows the wait lasted.
                if (!read && d.budget) d.budget->refused();
                self->pump(d);
            });
    }

    void finish() {
        if (closed) return;
        closed = true;
        end_forwarding(host, viewer, ended);
    }

    tcp::socket host, viewer;
    ForwardLegs legs;
    std::size_t host_segment = 0, viewer_segment = 0;
    std::size_t cap = SIZE_MAX;  // the budgets' cap
    Direction down, up;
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

    void start(tcp::socket host, tcp::socket viewer, std::function<void()> ended,
               ForwardLegs legs) override {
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
        asio::post(w.io,
                   [this, &w, protocol, hfd, vfd, legs, report = std::move(report)]() mutable {
                       tcp::socket h(w.io, protocol, hfd), v(w.io, protocol, vfd);
                       std::error_code ec;
                       h.non_blocking(true, ec);
                       v.non_blocking(true, ec);
                       auto s = std::make_shared<SpliceSession>(std::move(h), std::move(v), stats_,
                                                                std::move(report), legs);
                       if (!s->down.stage.open(false, options_.buffer) ||
                           !s->up.stage.open(false, options_.buffer)) {
                           // No descriptors for the pipes: copy instead, on this thread all the
                           // same.
                           forward_by_copy(std::move(s->host), std::move(s->viewer), options_,
                                           stats_, std::move(s->ended));
                           return;
                       }
                       if (options_.queue_limit > 0) {
                           QueueRule rule = options_.queue;
                           rule.cap = options_.queue_limit;
                           s->bound_queues(rule);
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
