// The relay's operator endpoint against a real relay in this process: the scrape follows what
// the relay does, and /healthz says whether it accepts.
#include "relay/metrics/metrics.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/args.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/net.h"
#include "protocol/wire.h"
#include "relay/relay_server.h"
#include "support/support.h"

namespace rd {
namespace {

using namespace std::chrono_literals;

// The value of the sample `series` (the name with its labels, as exposed) in `text`.
std::optional<double> sample(const std::string& text, const std::string& series) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    }
    return std::nullopt;
}

class RelayMetrics : public ::testing::Test {
protected:
    void SetUp() override {
        RelayOptions o;
        o.listen = "127.0.0.1:0";
        o.throttle.free_failures = 1000;  // no delay for the right password after a wrong one
        o.throttle.id_free_failures = 1000;
        o.print = [](std::string_view) {};
        auto s = RelayServer::start(std::move(o));
        ASSERT_TRUE(s) << describe(s.error());
        relay_ = std::move(*s);
        thread_ = std::thread([this] { relay_->run(); });
        auto m = MetricsServer::start("127.0.0.1:0", relay_->stats(),
                                      [this] { return relay_->accepting(); });
        ASSERT_TRUE(m) << describe(m.error());
        metrics_ = std::move(*m);
        http_ = std::make_unique<httplib::Client>("127.0.0.1", metrics_->port());
        http_->set_read_timeout(5, 0);
    }
    void TearDown() override {
        metrics_.reset();
        stop_relay();
    }
    void stop_relay() {
        if (thread_.joinable()) {
            relay_->stop();
            thread_.join();
        }
    }

    std::string scrape() {
        auto r = http_->Get("/metrics");
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
        return r->body;
    }
    // Waits until the sample reads `value`; the relay counts on its own thread.
    bool reaches(const std::string& series, double value) {
        return test::wait_until([&] { return sample(scrape(), series) == value; }, 5s);
    }
    Stream client(const RelayRequest& request) {
        auto s = connect_tcp("127.0.0.1:" + std::to_string(relay_->port()));
        EXPECT_TRUE(s);
        EXPECT_TRUE(send_msg(*s, request));
        return std::move(*s);
    }

    std::unique_ptr<RelayServer> relay_;
    std::thread thread_;
    std::unique_ptr<MetricsServer> metrics_;
    std::unique_ptr<httplib::Client> http_;
};

TEST_F(RelayMetrics, CountersFollowRegistrationRefusalAndPairing) {
    const std::string text = scrape();
    for (const char* series :
         {"relay_hosts_registered", "relay_viewers_paired_total", "relay_sessions_active",
          "relay_refusals_total{reason=\"wrong_password\"}",
          "relay_refusals_total{reason=\"over_cap\"}", "relay_connections{state=\"pending\"}",
          "relay_forwarded_bytes_total{direction=\"host_to_viewer\"}",
          "relay_throttled_checks_total", "relay_pairing_seconds_count",
          "relay_pairing_seconds_bucket{le=\"+Inf\"}"}) {
        EXPECT_EQ(sample(text, series), 0.0) << series << "\n" << text;
    }
    EXPECT_GT(sample(text, "relay_descriptors_open").value_or(0), 0.0) << text;
    EXPECT_NE(text.find("# TYPE relay_viewers_paired_total counter"), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE relay_pairing_seconds histogram"), std::string::npos) << text;

    Stream host =
        client(RelayRequest{RelayRequest::Host{"42", "pw", "ПК", "windows x86_64", "0.2.0"}});
    auto accepted = recv_relay_reply(host);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(reaches("relay_hosts_registered", 1));

    Stream wrong = client(RelayRequest{RelayRequest::Viewer{"42", "nope"}});
    auto refused = recv_relay_reply(wrong);
    ASSERT_TRUE(refused && !refused->positive());
    EXPECT_TRUE(reaches("relay_refusals_total{reason=\"wrong_password\"}", 1));

    Stream viewer = client(RelayRequest{RelayRequest::Viewer{"42", "pw"}});
    auto paired = recv_relay_reply(viewer);
    ASSERT_TRUE(paired && paired->positive());
    EXPECT_TRUE(reaches("relay_viewers_paired_total", 1));
    EXPECT_TRUE(reaches("relay_hosts_registered", 0));
    EXPECT_EQ(sample(scrape(), "relay_connections_accepted_total"), 3.0);
}

// By Prometheus' conventions: the version as a label of a gauge 1, use and limit in families
// of their own, the process's figures under the names every client library gives them, and
// no fleet families on a relay of its own.
TEST_F(RelayMetrics, FollowPrometheusConventions) {
    const std::string text = scrape();
    EXPECT_EQ(sample(text, "relay_build_info{version=\"" + std::string(PROGRAM_VERSION) + "\"}"),
              1.0)
        << text;
    for (const char* limit :
         {"relay_descriptors_limit", "relay_connections_limit", "relay_registrations_limit",
          "process_max_fds", "process_open_fds", "process_resident_memory_bytes"})
        EXPECT_GT(sample(text, limit).value_or(0), 0.0) << limit << "\n" << text;
    EXPECT_GE(sample(text, "process_cpu_seconds_total").value_or(-1), 0.0) << text;
    EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter"), std::string::npos);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double started = sample(text, "process_start_time_seconds").value_or(0);
    EXPECT_GT(started, now - 3600) << text;
    EXPECT_LE(started, now + 1) << text;
    EXPECT_EQ(sample(text, "relay_registrations_held"), 0.0) << text;
    for (const char* mixed :
         {"kind=\"limit\"", "kind=\"held\"", "relay_redis_up", "relay_node_links"})
        EXPECT_EQ(text.find(mixed), std::string::npos) << mixed << "\n" << text;
}

TEST_F(RelayMetrics, HealthIsOkWhileTheRelayAcceptsAndNotAfter) {
    auto r = http_->Get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok\n");

    stop_relay();
    r = http_->Get("/healthz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);

    EXPECT_EQ(http_->Get("/other")->status, 404);
}

// A raw connection to the endpoint from a chosen loopback address.
class RawClient {
public:
    RawClient(const std::string& source, std::uint16_t port) : sock_(io_) {
        std::error_code ec;
        sock_.open(asio::ip::tcp::v4(), ec);
        if (!ec) sock_.bind({asio::ip::make_address(source), 0}, ec);
        if (!ec) sock_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) ADD_FAILURE() << "connect from " << source << ": " << ec.message();
    }
    bool send(std::string_view bytes) {
        std::error_code ec;
        asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }
    // True once the endpoint has closed the connection (without waiting when it has not).
    bool closed() {
        std::error_code ec;
        sock_.non_blocking(true, ec);
        char buf[512];
        for (;;) {
            sock_.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block) return false;
            if (ec) return true;
        }
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket sock_;
};

// Idle connections from one address, slow drippers from many and more connections than the
// endpoint holds in all: /healthz still answers. With a short request deadline the drippers
// are closed by it however often they send; with a long one, newcomers push out the oldest.
TEST(RelayMetricsLimits, IdleAndDrippingClientsDoNotKeepHealthFromAnswering) {
    struct Case {
        const char* what;
        std::chrono::milliseconds request_timeout;
        bool drippers_closed;  // by their deadline
    } cases[] = {
        {"a deadline for the whole request", 1s, true},
        {"the oldest make room", 600s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RelayStats stats;
        MetricsLimits limits;
        limits.max_per_source = 4;
        limits.max_connections = 24;
        limits.request_timeout = c.request_timeout;
        auto m = MetricsServer::start(
            "127.0.0.1:0", stats, [] { return true; }, limits);
        ASSERT_TRUE(m) << describe(m.error());
        const std::uint16_t port = (*m)->port();

        std::vector<std::unique_ptr<RawClient>> idle, drippers;
        for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawClient>("127.0.0.5", port));
        // Beyond its address's cap a connection is closed at once.
        auto idle_closed = [&] {
            std::size_t closed = 0;
            for (auto& i : idle) closed += i->closed();
            return closed;
        };
        EXPECT_TRUE(test::wait_until([&] { return idle_closed() >= 36; }, 10s));
        // Six addresses with four each: every place the endpoint has.
        for (int a = 1; a <= 6; ++a) {
            for (int i = 0; i < 4; ++i) {
                drippers.push_back(
                    std::make_unique<RawClient>("127.0.1." + std::to_string(a), port));
                drippers.back()->send("G");
            }
        }
        EXPECT_TRUE(test::wait_until([&] { return idle_closed() == idle.size(); }, 10s))
            << "the idle connections outlived the newcomers";
        httplib::Client http("127.0.0.1", port);
        http.set_read_timeout(5, 0);
        bool answered = false;
        bool all_closed = false;
        // Each dripper sends a byte now and then.
        test::wait_until(
            [&] {
                all_closed = true;
                for (auto& d : drippers) {
                    d->send("E");
                    all_closed = d->closed() && all_closed;
                }
                if (!answered) {
                    auto r = http.Get("/healthz");
                    answered = r && r->status == 200 && r->body == "ok\n";
                }
                return answered && (all_closed || !c.drippers_closed);
            },
            15s);
        EXPECT_TRUE(answered) << "/healthz under idle and dripping clients";
        if (c.drippers_closed) {
            EXPECT_TRUE(all_closed) << "drippers outlived the request deadline";
        }
    }
}

TEST(RelayMetricsStart, RefusesAnAddressItCannotUse) {
    RelayStats stats;
    for (const char* bad : {"nowhere", "127.0.0.1:x", "203.0.113.1:0"}) {
        auto m = MetricsServer::start(bad, stats, [] { return true; });
        EXPECT_FALSE(m) << bad;
    }
}

}  // namespace
}  // namespace rd
