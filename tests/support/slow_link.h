#pragma once
// A slow network link for tests and benchmarks, as a user-space TCP proxy between a client and
// a server on loopback: in each direction the bytes pass a small queue (a router that manages
// its queue), leave it at a fixed rate, and arrive after a fixed one-way delay.
//
// What the proxy has read is acknowledged to the sender by the kernel, so the proxy's own
// receive buffers and its queue are buffers no sender can see: all of them are kept small
// (the queue and SO_RCVBUF), or the link would hide queues of its own. The bytes in flight
// (rate x delay) are the network itself.
//
// Threads: three per direction (read into the queue, transmit at the rate, deliver after the
// delay). Stopped and joined on destruction. Linux only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/net.h"

namespace rd::test {

struct SlowLinkOptions {
    double bits_per_second = 10e6;
    std::chrono::microseconds one_way_delay{20000};
    std::size_t queue_bytes = 16 * 1024;
    std::size_t receive_buffer = 32 * 1024;  // SO_RCVBUF of the proxy's two sockets (16 KiB stalls
                                             // loopback's window updates)
};

class SlowLink {
public:
    // `connect_server` opens the proxy's connection to the server; called once, by connect().
    SlowLink(SlowLinkOptions options, std::function<Result<Stream>()> connect_server);
    ~SlowLink();
    SlowLink(const SlowLink&) = delete;
    SlowLink& operator=(const SlowLink&) = delete;

    // The client's end of a new link to the server (one link per SlowLink).
    Result<Stream> connect();

    // Bytes delivered so far from the server to the client, and from the client to the server.
    std::uint64_t bytes_to_client() const;
    std::uint64_t bytes_to_server() const;

private:
    struct Pipe;
    SlowLinkOptions options_;
    std::function<Result<Stream>()> connect_server_;
    std::unique_ptr<Pipe> down_, up_;
};

}  // namespace rd::test
