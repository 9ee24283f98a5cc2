#pragma once
// Forwarding a paired host and viewer: every byte each way, unchanged and in order, reading
// from one side only as fast as the other side takes the bytes, with the kernel's queues and
// the relay's own share bounded in time (queue_rule.h): about 10 ms of what the slower side
// takes, so a slow viewer is felt by its host within that, while a fast path is not held back.
//
// Backends, picked by CMake: forward_splice_linux.cpp moves the bytes with splice(2) through a
// pipe per direction (links to other nodes too), on forwarding threads of their own (one per
// core beyond the first); forward_main_loop.cpp forwards by copying on the relay's own event
// loop.
#include <cstddef>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "relay/forward/queue_rule.h"
#include "relay/metrics/stats.h"

namespace rd {

struct ForwardOptions {
    std::size_t buffer = 64 * 1024;  // the most bytes held per direction by the relay itself
    // The cap of each direction's budget (`queue` says the rest); 0: the kernel's queues are
    // left to the kernel.
    std::size_t queue_limit = 512 * 1024;
    unsigned threads = 0;  // forwarding threads; 0: one per core beyond the first
    QueueRule queue;       // each direction's budget, for its sockets and the relay's share
};

// Which sockets of a pair are links to another node (cluster mode) rather than the host's or
// the viewer's own connection.
struct ForwardLegs {
    bool host_is_link = false;
    bool viewer_is_link = false;
};

class Forwarder {
public:
    virtual ~Forwarder() = default;
    // Takes over both sockets and forwards until either side ends or fails; then closes both
    // and runs `ended` on the thread that runs the relay's event loop. Bytes a side sent before
    // it closed are delivered first. The byte counters of `stats` grow as bytes pass.
    virtual void start(asio::ip::tcp::socket host, asio::ip::tcp::socket viewer,
                       std::function<void()> ended, ForwardLegs legs = {}) = 0;
};

std::unique_ptr<Forwarder> make_forwarder(asio::io_context& main, const ForwardOptions& options,
                                          RelayStats& stats);

// Forwarding by copying through two buffers, on the sockets' own executor; `ended` runs there.
// Every backend can fall back on it.
void forward_by_copy(asio::ip::tcp::socket host, asio::ip::tcp::socket viewer,
                     const ForwardOptions& options, RelayStats& stats, std::function<void()> ended);

// The end of a forwarded session, for every backend: shuts down and closes both sockets,
// then runs `ended` once.
void end_forwarding(asio::ip::tcp::socket& host, asio::ip::tcp::socket& viewer,
                    std::function<void()>& ended);

}  // namespace rd
