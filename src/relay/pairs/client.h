#pragma once
// A connection the relay answers: a host or a viewer, straight from intake or, for a viewer,
// over a link from another node (ViewerLink). It lives from its request until it is refused,
// closed, or paired; once paired its socket goes to the forwarder and the object stays for the
// accounting until the session ends.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "protocol/frame.h"
#include "protocol/messages.h"
#include "relay/checks/check_plan.h"

namespace rd {

// The link another node's viewer came over (cluster mode): the viewer proves its password
// instead of carrying it, and the replies are sealed for the link.
struct ViewerLink {
    std::function<bool(std::string_view held)> password_matches;
    std::function<std::vector<std::uint8_t>(const RelayReply&)> seal;
};

struct Client {
    using Clock = std::chrono::steady_clock;
    enum class Phase { Request, Checking, Registered, Paired, Closed };

    Client(asio::ip::tcp::socket s, std::uint64_t serial, std::string addr, std::string key,
           std::function<void(Client&)> on_close);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    asio::ip::tcp::socket sock;
    asio::steady_timer timer;  // the request deadline, then a throttle delay
    const std::uint64_t serial;
    const std::string addr;                 // "ip:port", for the console
    const std::string key;                  // the source key the caps count it under
    std::function<void(Client&)> on_close;  // runs once, when the connection closes
    Phase phase = Phase::Request;
    bool pending = true;  // still counted among the connections without a request

    // The request, its arrival and the plan of its checks.
    FrameHeader header{};
    std::vector<std::uint8_t> payload;
    std::optional<RelayRequest> request;
    Clock::time_point requested{};
    std::optional<CheckPlan> plan;
    bool holds_turn = false;  // the ID's throttle gave this check its turn
    // While the check waits (a delay, or its turn in an ID's queue): what to give back to the
    // throttle should the client leave. One watch for the client leaving serves every wait.
    std::function<void()> unbook;
    bool watched = false;

    // Cluster mode: the registration's generation in the fleet's directory (0: none).
    std::uint64_t fleet_gen = 0;
    std::optional<ViewerLink> link;  // none: the client's own connection

    // Replies go out one after another; a host's Paired reply may be queued behind its
    // Accepted reply when a viewer comes at once. A completion gets its connection passed in
    // rather than holding a reference to it, so a queued reply never keeps its own connection
    // (or a pair holding it) alive in a cycle.
    using Sent = std::function<void(const std::shared_ptr<Client>&, std::error_code)>;
    struct Outgoing {
        std::vector<std::uint8_t> frame;
        Sent done;
    };
    std::deque<Outgoing> outbox;

    const std::string& id() const;
    bool is_host() const;
    // Closes the socket and settles the accounting (once).
    void close();
};

// Queues one reply frame on `c`; `done` runs once it is written or the write failed (then
// every reply queued behind it fails too).
void send_reply(const std::shared_ptr<Client>& c, const RelayReply& reply, Client::Sent done);

}  // namespace rd
