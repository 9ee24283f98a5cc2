#include "relay/metrics/metrics.h"

#include <httplib.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "platform/address.h"

namespace rd {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

double value_of(const RelayStats::Counter& c) {
    return static_cast<double>(c.load(std::memory_order_relaxed));
}

ClientMetric with_label(std::string name, std::string value) {
    ClientMetric m;
    m.label.push_back({std::move(name), std::move(value)});
    return m;
}

MetricFamily family(std::string name, std::string help, MetricType type) {
    return MetricFamily{std::move(name), std::move(help), type, {}};
}

MetricFamily gauge(std::string name, std::string help, const RelayStats::Counter& c) {
    auto f = family(std::move(name), std::move(help), MetricType::Gauge);
    f.metric.emplace_back().gauge.value = value_of(c);
    return f;
}

MetricFamily counter(std::string name, std::string help, const RelayStats::Counter& c) {
    auto f = family(std::move(name), std::move(help), MetricType::Counter);
    f.metric.emplace_back().counter.value = value_of(c);
    return f;
}

long count_open_descriptors() {
    std::error_code ec;
    long n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    // The iterator's own descriptor is counted too.
    return ec ? -1 : n - 1;
}

}  // namespace

std::string metrics_text(const RelayStats& s, long descriptors_open) {
    std::vector<MetricFamily> out;
    out.push_back(gauge("relay_hosts_registered", "Hosts registered and waiting for a viewer.",
                        s.hosts_registered));
    auto regs = family("relay_registrations",
                       "Host requests held (registered or being checked), and their budget.",
                       MetricType::Gauge);
    regs.metric.push_back(with_label("kind", "held"));
    regs.metric.back().gauge.value = value_of(s.registrations_held);
    regs.metric.push_back(with_label("kind", "limit"));
    regs.metric.back().gauge.value = value_of(s.registrations_limit);
    out.push_back(std::move(regs));
    out.push_back(gauge("relay_sessions_active", "Pairs forwarding a session.", s.sessions_active));

    auto conns =
        family("relay_connections", "Connections the relay holds, by state.", MetricType::Gauge);
    conns.metric.push_back(with_label("state", "pending"));
    conns.metric.back().gauge.value = value_of(s.connections_pending);
    conns.metric.push_back(with_label("state", "open"));
    conns.metric.back().gauge.value = value_of(s.connections_open);
    out.push_back(std::move(conns));

    out.push_back(counter("relay_connections_accepted_total", "Connections accepted.",
                          s.connections_accepted));
    out.push_back(
        counter("relay_viewers_paired_total", "Viewers paired with a host.", s.viewers_paired));

    auto bytes = family("relay_forwarded_bytes_total", "Session bytes forwarded, by direction.",
                        MetricType::Counter);
    bytes.metric.push_back(with_label("direction", "host_to_viewer"));
    bytes.metric.back().counter.value = value_of(s.bytes_host_to_viewer);
    bytes.metric.push_back(with_label("direction", "viewer_to_host"));
    bytes.metric.back().counter.value = value_of(s.bytes_viewer_to_host);
    out.push_back(std::move(bytes));

    auto refusals = family("relay_refusals_total", "Requests refused or closed, by reason.",
                           MetricType::Counter);
    for (std::size_t i = 0; i < s.refusals.size(); ++i) {
        refusals.metric.push_back(
            with_label("reason", std::string(refusal_text(static_cast<RefusalReason>(i)).label)));
        refusals.metric.back().counter.value = value_of(s.refusals[i]);
    }
    out.push_back(std::move(refusals));

    out.push_back(counter("relay_throttled_checks_total",
                          "Password checks delayed after wrong tries from the same source.",
                          s.throttled_checks));

    auto fds = family("relay_descriptors", "File descriptors: in use, and the limit in force.",
                      MetricType::Gauge);
    if (descriptors_open >= 0) {
        fds.metric.push_back(with_label("kind", "open"));
        fds.metric.back().gauge.value = static_cast<double>(descriptors_open);
    }
    fds.metric.push_back(with_label("kind", "limit"));
    fds.metric.back().gauge.value = value_of(s.descriptors_limit);
    out.push_back(std::move(fds));

    auto pairing = family("relay_pairing_seconds",
                          "Time from a viewer's request to both Paired replies being queued.",
                          MetricType::Histogram);
    auto& h = pairing.metric.emplace_back().histogram;
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < PAIRING_BUCKETS.size(); ++i) {
        cumulative += s.pairing_buckets[i].load(std::memory_order_relaxed);
        h.bucket.push_back({cumulative, PAIRING_BUCKETS[i]});
    }
    cumulative += s.pairing_buckets.back().load(std::memory_order_relaxed);
    h.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
    h.sample_count = cumulative;
    h.sample_sum = value_of(s.pairing_micros_sum) / 1e6;
    out.push_back(std::move(pairing));

    return prometheus::TextSerializer().Serialize(out);
}

struct MetricsServer::Impl {
    httplib::Server http;
    std::thread thread;
    std::atomic<bool> ended{false};
    int port = 0;
};

Result<std::unique_ptr<MetricsServer>> MetricsServer::start(std::string_view address,
                                                            const RelayStats& stats,
                                                            std::function<bool()> healthy) {
    auto hp = parse_host_port(address, PortZero::Allowed);
    if (!hp) {
        return fail(ErrorKind::InvalidInput, "неверный адрес для метрик: " + std::string(address) +
                                                 " (" + hp.error().message + ")");
    }
    auto impl = std::make_unique<Impl>();
    impl->http.Get("/metrics", [&stats](const httplib::Request&, httplib::Response& res) {
        res.set_content(metrics_text(stats, count_open_descriptors()),
                        "text/plain; version=0.0.4; charset=utf-8");
    });
    impl->http.Get("/healthz",
                   [healthy = std::move(healthy)](const httplib::Request&, httplib::Response& res) {
                       const bool ok = healthy();
                       res.status = ok ? 200 : 503;
                       res.set_content(ok ? "ok\n" : "refusing newcomers\n", "text/plain");
                   });
    impl->port = hp->port == 0 ? impl->http.bind_to_any_port(hp->host)
                               : (impl->http.bind_to_port(hp->host, hp->port) ? hp->port : -1);
    if (impl->port <= 0) {
        return fail(ErrorKind::InvalidInput,
                    "не удалось слушать метрики на " + std::string(address));
    }
    impl->thread = std::thread([i = impl.get()] {
        i->http.listen_after_bind();
        i->ended.store(true);
    });
    // stop() only reaches a server that is already in its accept loop: wait until it is.
    while (!impl->http.is_running() && !impl->ended.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

bool MetricsServer::supported() { return true; }

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsServer::~MetricsServer() {
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t MetricsServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

}  // namespace rd
