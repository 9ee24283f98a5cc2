#pragma once
// The relay server: pairs a host that registered under a device ID with a viewer that asks for
// that ID, then passes the bytes of their session each way unchanged.
//
// Exchange, each message framed as a 4-byte little-endian length and a payload:
//   host   -> RelayRequest::Host     relay -> host: Accepted (registered), later Paired
//   viewer -> RelayRequest::Viewer   relay -> viewer: Paired, or Refused with a reason
// After the Paired replies both connections carry the session, byte for byte.
//
// One event loop on one thread (standalone Asio) accepts, checks and pairs; paired sessions
// are forwarded as forward.h says (on Linux with splice, on threads of their own). Memory per
// connection is bounded: a request is at most `max_request` bytes, and a pair holds at most
// `forward_buffer` per direction, reading from one side only as fast as the other side takes
// the bytes, with the queues on the way bounded in time (about 10 ms of what the slower side
// takes, at most `queue_limit`), so a slow viewer is felt by its host.
// The server works by stages, a folder each: intake (accepting, PROXY header, caps), checks
// (the stages of a request; the rules of policy.h: guessing throttles, connection caps), pairs
// (registered hosts, directory.h's rule of who may take over a held ID, pairing) and forward.
// Console lines go through a writer thread, with repeated refusals summarised (event_log.h).
// Passwords stay in memory for the comparison only; no line the server prints contains one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/net.h"
#include "protocol/defaults.h"
#include "protocol/messages.h"
#include "relay/checks/policy.h"
#include "relay/fleet/fleet.h"
#include "relay/intake/proxy_header.h"
#include "relay/limits.h"
#include "relay/metrics/stats.h"
#include "relay/pairs/reply.h"

namespace rd {

// Refusal reasons sent to clients; the host and viewer show them verbatim.
inline constexpr std::string_view REASON_NOT_ONLINE = refusal_text(RefusalReason::NotOnline).reply;
inline constexpr std::string_view REASON_WRONG_PASSWORD =
    refusal_text(RefusalReason::WrongPassword).reply;
inline constexpr std::string_view REASON_ID_TAKEN = refusal_text(RefusalReason::IdTaken).reply;
inline constexpr std::string_view REASON_TOO_MANY_TRIES =
    refusal_text(RefusalReason::TooManyTries).reply;

struct RelayOptions {
    // IPv4 "a.b.c.d:port" or IPv6 "[addr]:port"; port 0 picks one
    std::string listen = "0.0.0.0:" + std::to_string(RELAY_PORT);
    // A connection that has not sent its whole request by then is closed.
    std::chrono::milliseconds handshake_timeout{5000};
    // Largest request payload accepted; a longer announced length closes the connection
    // before any payload byte is read. A real request is well under 1 KiB.
    std::uint32_t max_request = MAX_RELAY_REQUEST;
    // Dead peers (a host waiting for days, a vanished viewer) are found by TCP keepalive.
    KeepaliveTimes keepalive = RELAY_KEEPALIVE;
    ThrottlePolicy throttle;
    // Concurrent connections of every kind from one source (an IPv4 address, an IPv6 /64):
    // enough for a large office behind one NAT address ("--max-per-source"); 0: no cap.
    std::size_t max_per_source = DEFAULT_MAX_PER_SOURCE;
    // Connections in total; 0: the descriptor limit less a reserve for the listener, the
    // console and accepting (an over-cap connection still needs a descriptor to be closed).
    std::size_t max_connections = 0;
    // A host keeps its claim on its ID through its session and this long after it: nobody
    // else registers the ID meanwhile, while the owner's own host may at once.
    std::chrono::milliseconds session_grace{10000};
    // Host requests held at once (registered, or being checked): a budget below the
    // connection cap, so that viewers always find room to pair; a host beyond it is refused
    // "too many tries" and retries. 0: three quarters of max_connections.
    std::size_t max_registrations = 0;
    // Repeated refusals from one source are summarised once per interval.
    std::chrono::milliseconds log_interval{10000};
    std::size_t log_queue = 4096;  // console lines waiting for the writer; beyond it, dropped
    // The most one direction of a forwarded pair holds in the kernel's queues and the relay's
    // own stage, reached only on a fast path; 0: the kernel's queues are left to the kernel.
    std::size_t queue_limit = 512 * 1024;
    // Pause before accepting again when accept fails for lack of descriptors or memory.
    std::chrono::milliseconds accept_backoff{100};
    std::size_t forward_buffer = 256 * 1024;  // per direction of a pair
    // Threads that forward the pairs' bytes where the platform's forwarder has them (Linux);
    // 0: one per core beyond the first.
    unsigned forward_threads = 0;
    // Load balancers whose connections start with a PROXY header (v2 or v1) naming the client:
    // the client's address then stands for the connection in every cap, throttle and line. A
    // connection from one of them without a valid header is closed; a header from any other
    // address is read as the client's own bytes. Empty: no connection carries a header.
    TrustedProxies trusted_proxies;
    // Cluster mode: the fleet this relay is a node of (cluster.h); none for a single relay.
    std::shared_ptr<Fleet> fleet;
    // Where event lines go; print_line (standard output) by default.
    std::function<void(std::string_view)> print;
};

class RelayServer {
public:
    // Binds and listens, then prints "RELAY: слушаю {addr}:{port}" with the port bound.
    static Result<std::unique_ptr<RelayServer>> start(RelayOptions options);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    std::uint16_t port() const;
    // The counters and gauges the server keeps; readable from any thread.
    RelayStats& stats();
    // True while the listener is open and its last accept succeeded; readable from any thread.
    bool accepting() const;
    // Accepting, with room for newcomers: the registration budget and the connection cap are
    // not used up. Readable from any thread.
    bool healthy() const;
    // Serves on the calling thread until stop(). Call from one thread only.
    void run();
    // Makes run() return soon; callable from any thread. Connections close when the server is
    // destroyed.
    void stop();

    struct Impl;

private:
    explicit RelayServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace rd
