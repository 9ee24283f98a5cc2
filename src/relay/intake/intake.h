#pragma once
// The relay's intake: accepting connections, reading a trusted balancer's PROXY header, and
// the connection caps. What it hands on is a connection whose source is known and admitted:
// its socket (no delay, keepalive on), its console address, the source key the caps count it
// under, and the deadline of its whole request, which runs from the accept across any PROXY
// header.
//
// A handed-on connection counts in the caps and among the open and pending connections; the
// receiver gives those back when it closes.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "platform/net.h"
#include "relay/checks/policy.h"
#include "relay/checks/refusal.h"
#include "relay/intake/proxy_header.h"
#include "relay/metrics/stats.h"

namespace rd {

struct Admitted {
    asio::ip::tcp::socket sock;
    std::string addr;  // "ip:port", for the console
    std::string key;   // the source key the caps count the connection under
    std::chrono::steady_clock::time_point deadline;  // for the whole request
};

struct IntakeOptions {
    std::chrono::milliseconds handshake_timeout;
    KeepaliveTimes keepalive;
    TrustedProxies trusted_proxies;
    std::chrono::milliseconds accept_backoff;  // after accept fails for lack of resources
};

class Intake {
public:
    struct Hooks {
        std::function<void(std::string line)> print;
        // A connection closed before its request: counted under `reason`; `line` is for the
        // console, which may summarise it with the source's other refusals.
        std::function<void(const std::string& key, RefusalReason reason, std::string line)> refused;
        std::function<void(Admitted)> admitted;
    };

    Intake(asio::ip::tcp::acceptor& acceptor, IntakeOptions options, ConnectionCaps& caps,
           RelayStats& stats, Hooks hooks);
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    // Accepts until the acceptor closes or its loop stops.
    void start();
    // True while the listener is open and its last accept succeeded; readable from any thread.
    bool accepting() const { return accepting_.load(std::memory_order_relaxed); }
    // The loop no longer runs: nothing is accepted.
    void stopped() { accepting_.store(false, std::memory_order_relaxed); }

private:
    struct ProxyIntake;
    using Clock = std::chrono::steady_clock;

    void accept();
    void accepted(asio::ip::tcp::socket s);
    void read_proxy_header(const std::shared_ptr<ProxyIntake>& in, std::size_t n);
    void proxy_refused(ProxyIntake& in, const std::string& why);
    void admit(asio::ip::tcp::socket s, std::string addr, std::string key,
               Clock::time_point deadline);

    asio::ip::tcp::acceptor& acceptor_;
    const IntakeOptions options_;
    ConnectionCaps& caps_;
    RelayStats& stats_;
    const Hooks hooks_;
    asio::steady_timer backoff_;
    bool accept_failing_ = false;
    std::atomic<bool> accepting_{false};
};

}  // namespace rd
