// The PROXY header parser on what a real HAProxy sends (send-proxy-v2 and send-proxy, with
// health checks), read from real sockets in whatever pieces they arrive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/net.h"
#include "relay/intake/proxy_header.h"
#include "support.h"

namespace rd {
namespace {

using namespace std::chrono_literals;

struct Seen {
    ProxyParse parse;
    std::string after;  // the bytes that followed the header
};

// Accepts connections and reads each up to its header (and what follows, until it closes).
class Backend {
public:
    Backend() : listener_(*Listener::bind("127.0.0.1", 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~Backend() {
        stop_ = true;
        (void)connect_tcp("127.0.0.1:" + std::to_string(port()));
        thread_.join();
    }
    std::uint16_t port() const { return listener_.local_port(); }
    std::vector<Seen> seen() {
        std::lock_guard g(mu_);
        return seen_;
    }

private:
    void serve() {
        while (!stop_) {
            auto s = listener_.accept();
            if (!s || stop_) continue;
            std::vector<std::uint8_t> got;
            ProxyParse p;
            std::uint8_t buf[512];
            while (true) {
                auto n = s->read_some(buf, sizeof buf);
                if (!n || *n == 0) break;
                got.insert(got.end(), buf, buf + *n);
                if (p.state == ProxyParse::State::NeedMore) p = parse_proxy_header(got);
            }
            Seen seen{p, {}};
            if (p.state == ProxyParse::State::Done)
                seen.after.assign(got.begin() + std::ptrdiff_t(p.header.length), got.end());
            std::lock_guard g(mu_);
            seen_.push_back(std::move(seen));
        }
    }
    Listener listener_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

std::uint16_t local_port(const Stream& s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(int(s.native()), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

TEST(ProxyHeaderFromHaProxy, CarriesTheClientsAddressAndHealthChecksAreLocal) {
    Backend backend;
    const int v2_port = test::free_port(), v1_port = test::free_port();
    test::HaProxy haproxy(
        "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 10s\n  timeout server 10s\n"
        "frontend v2\n  bind 127.0.0.1:" +
        std::to_string(v2_port) +
        "\n  default_backend b2\n"
        "backend b2\n  server s 127.0.0.1:" +
        std::to_string(backend.port()) +
        " send-proxy-v2 check inter 100ms\n"
        "frontend v1\n  bind 127.0.0.1:" +
        std::to_string(v1_port) +
        "\n  default_backend b1\n"
        "backend b1\n  server s 127.0.0.1:" +
        std::to_string(backend.port()) + " send-proxy\n");

    for (const auto& [port, version] : {std::pair{v2_port, 2}, std::pair{v1_port, 1}}) {
        Result<Stream> c = fail(ErrorKind::Other, "not yet");
        ASSERT_TRUE(test::wait_until(
            [&] { return bool(c = connect_tcp("127.0.0.1:" + std::to_string(port))); }, 10s))
            << haproxy.output();
        const std::string request = "request through v" + std::to_string(version);
        ASSERT_TRUE(c->write_all(request.data(), request.size()));
        const std::uint16_t client_port = local_port(*c);
        c->close();
        // The connection that carried this request, found by its bytes after the header.
        std::optional<Seen> mine;
        ASSERT_TRUE(test::wait_until(
            [&] {
                for (const auto& s : backend.seen())
                    if (s.after == request) mine = s;
                return mine.has_value();
            },
            10s))
            << "version " << version << ": no connection carried the request";
        const auto& h = mine->parse.header;
        EXPECT_EQ(h.version, version);
        ASSERT_TRUE(h.source && h.destination);
        EXPECT_EQ(to_string(h.source->address), "127.0.0.1");
        EXPECT_EQ(h.source->port, client_port);
        EXPECT_EQ(h.destination->port, port);
    }
    // HAProxy's health checks on the v2 server carry a header too, without a client.
    ASSERT_TRUE(test::wait_until(
        [&] {
            for (const auto& s : backend.seen())
                if (s.parse.state == ProxyParse::State::Done && !s.parse.header.source) return true;
            return false;
        },
        10s));
    for (const auto& s : backend.seen())
        EXPECT_NE(s.parse.state, ProxyParse::State::Invalid) << s.parse.reason;
}

}  // namespace
}  // namespace rd
