#include "slow_link.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace rd::test {

namespace {

using Clock = std::chrono::steady_clock;

// Pieces leave the queue one at a time, so a large read does not leave as one burst.
constexpr std::size_t PIECE = 1500;

void small_receive_buffer(const Stream& s, std::size_t bytes) {
    const int v = static_cast<int>(bytes);
    ::setsockopt(static_cast<int>(s.native()), SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
}

}  // namespace

// One direction: src -> queue -> (rate) -> delay line -> dst.
struct SlowLink::Pipe {
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        Clock::time_point due;  // delivery time (delay line only)
    };

    Pipe(Stream src_, Stream dst_, const SlowLinkOptions& o)
        : src(std::move(src_)), dst(std::move(dst_)), options(o) {
        reader = std::thread([this] { read_loop(); });
        transmitter = std::thread([this] { transmit_loop(); });
        deliverer = std::thread([this] { deliver_loop(); });
    }
    ~Pipe() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        src.shutdown_both();
        dst.shutdown_both();
        reader.join();
        transmitter.join();
        deliverer.join();
    }

    void read_loop() {
        std::vector<std::uint8_t> buf(options.queue_bytes);
        for (;;) {
            std::size_t room = 0;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || queued < options.queue_bytes; });
                if (stopping) return;
                room = options.queue_bytes - queued;
            }
            auto n = src.read_some(buf.data(), std::min(room, buf.size()));
            std::lock_guard lock(mutex);
            if (!n || *n == 0) {
                src_ended = true;
                changed.notify_all();
                return;
            }
            for (std::size_t at = 0; at < *n; at += PIECE) {
                const std::size_t len = std::min(PIECE, *n - at);
                queue.push_back(
                    {std::vector<std::uint8_t>(buf.begin() + at, buf.begin() + at + len), {}});
            }
            queued += *n;
            changed.notify_all();
        }
    }

    void transmit_loop() {
        Clock::time_point free_at = Clock::now();
        for (;;) {
            Chunk c;
            bool idle = false;
            {
                std::unique_lock lock(mutex);
                idle = queue.empty();
                changed.wait(lock, [&] { return stopping || !queue.empty() || src_ended; });
                if (stopping || (queue.empty() && src_ended)) {
                    tx_ended = true;
                    changed.notify_all();
                    return;
                }
                c = std::move(queue.front());
                queue.pop_front();
            }
            // The piece occupies the link for its serialisation time, from when the link is free.
            // While the queue stays full, pieces follow one another on the schedule, so a sleep
            // that wakes late does not lower the rate.
            if (idle) free_at = std::max(free_at, Clock::now());
            free_at += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(c.bytes.size() * 8.0 / options.bits_per_second));
            std::this_thread::sleep_until(free_at);
            c.due = free_at + options.one_way_delay;
            std::lock_guard lock(mutex);
            queued -= c.bytes.size();
            in_flight.push_back(std::move(c));
            changed.notify_all();
        }
    }

    void deliver_loop() {
        for (;;) {
            Chunk c;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || !in_flight.empty() || tx_ended; });
                if (stopping) return;
                if (in_flight.empty()) {
                    dst.shutdown_both();  // the source ended and everything has arrived
                    return;
                }
                c = std::move(in_flight.front());
                in_flight.pop_front();
            }
            std::this_thread::sleep_until(c.due);
            if (!dst.write_all(c.bytes.data(), c.bytes.size())) {
                src.shutdown_both();
                return;
            }
            delivered += c.bytes.size();
        }
    }

    Stream src, dst;
    SlowLinkOptions options;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> queue;      // read, not yet transmitted
    std::size_t queued = 0;       // bytes in `queue`
    std::deque<Chunk> in_flight;  // transmitted, not yet delivered
    bool stopping = false, src_ended = false, tx_ended = false;
    std::atomic<std::uint64_t> delivered{0};
    std::thread reader, transmitter, deliverer;
};

SlowLink::SlowLink(SlowLinkOptions options, std::function<Result<Stream>()> connect_server)
    : options_(options), connect_server_(std::move(connect_server)) {}

SlowLink::~SlowLink() {
    down_.reset();
    up_.reset();
}

Result<Stream> SlowLink::connect() {
    if (auto s = init_sockets(); !s) return fail(s.error());
    auto server = connect_server_();
    if (!server) return fail(server.error());
    auto listener = Listener::bind("127.0.0.1", 0);
    if (!listener) return fail(listener.error());
    auto client = connect_tcp("127.0.0.1:" + std::to_string(listener->local_port()));
    if (!client) return fail(client.error());
    auto near = listener->accept();
    if (!near) return fail(near.error());
    small_receive_buffer(*server, options_.receive_buffer);
    small_receive_buffer(*near, options_.receive_buffer);
    (void)server->set_nodelay(true);
    (void)near->set_nodelay(true);
    auto server_writer = server->duplicate();
    auto near_writer = near->duplicate();
    if (!server_writer) return fail(server_writer.error());
    if (!near_writer) return fail(near_writer.error());
    down_ = std::make_unique<Pipe>(std::move(*server), std::move(*near_writer), options_);
    up_ = std::make_unique<Pipe>(std::move(*near), std::move(*server_writer), options_);
    return client;
}

std::uint64_t SlowLink::bytes_to_client() const { return down_ ? down_->delivered.load() : 0; }
std::uint64_t SlowLink::bytes_to_server() const { return up_ ? up_->delivered.load() : 0; }

}  // namespace rd::test
