#include "relay/metrics/metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <sys/resource.h>
#include <unistd.h>
#include <chrono>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "platform/address.h"
#include "platform/args.h"

namespace rd {
namespace {

using asio::ip::tcp;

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

// One family of gauges or counters told apart by one label: a (label value, value) pair each.
MetricFamily by_label(std::string name, std::string help, MetricType type, const std::string& label,
                      const std::vector<std::pair<std::string, double>>& values) {
    auto f = family(std::move(name), std::move(help), type);
    for (const auto& [which, value] : values) {
        f.metric.push_back(with_label(label, which));
        if (type == MetricType::Counter)
            f.metric.back().counter.value = value;
        else
            f.metric.back().gauge.value = value;
    }
    return f;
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

MetricFamily gauge_of(std::string name, std::string help, double value) {
    auto f = family(std::move(name), std::move(help), MetricType::Gauge);
    f.metric.emplace_back().gauge.value = value;
    return f;
}

}  // namespace

ProcessSample sample_process() {
    ProcessSample p;
    p.open_fds = static_cast<double>(count_open_descriptors());
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        p.max_fds = static_cast<double>(lim.rlim_cur);
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // /proc/self/stat: "pid (comm) state ..."; comm may hold spaces and parentheses, so the
    // fields are counted from the last ')'. utime and stime are fields 14 and 15, starttime
    // 22 and rss 24.
    std::ifstream stat_file("/proc/self/stat");
    std::string line;
    if (ticks > 0 && std::getline(stat_file, line)) {
        const auto close = line.rfind(')');
        if (close != std::string::npos) {
            std::istringstream rest(line.substr(close + 1));
            std::vector<std::string> f;  // f[0] is field 3
            for (std::string w; rest >> w;) f.push_back(w);
            if (f.size() > 21) {
                p.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
                p.resident_bytes = std::stod(f[21]) * page;
                std::ifstream boot("/proc/stat");
                for (std::string k; boot >> k;) {
                    if (k == "btime") {
                        double btime = 0;
                        if (boot >> btime) p.start_time = btime + std::stod(f[19]) / ticks;
                        break;
                    }
                    std::getline(boot, k);
                }
            }
        }
    }
    return p;
}

std::string metrics_text(const RelayStats& s, const ProcessSample& process) {
    std::vector<MetricFamily> out;
    out.push_back(by_label("relay_build_info", "The relay's version; always 1.", MetricType::Gauge,
                           "version", {{std::string(PROGRAM_VERSION), 1}}));

    out.push_back(gauge("relay_hosts_registered", "Hosts registered and waiting for a viewer.",
                        s.hosts_registered));
    out.push_back(gauge("relay_registrations_held",
                        "Host requests held (registered or being checked).", s.registrations_held));
    out.push_back(gauge("relay_registrations_limit", "The budget of host requests held at once.",
                        s.registrations_limit));
    out.push_back(gauge("relay_sessions_active",
                        "Sessions forwarded whose host is on this node (a session across nodes "
                        "counts on the host's node only).",
                        s.sessions_active));
    out.push_back(gauge("relay_sessions_bridged",
                        "This node's viewers in a session whose host is on another node.",
                        s.sessions_bridged));

    out.push_back(by_label(
        "relay_connections", "Connections the relay holds, by state.", MetricType::Gauge, "state",
        {{"pending", value_of(s.connections_pending)}, {"open", value_of(s.connections_open)}}));
    out.push_back(gauge("relay_connections_limit", "The cap on connections held at once.",
                        s.connections_limit));

    out.push_back(counter("relay_connections_accepted_total", "Connections accepted.",
                          s.connections_accepted));
    out.push_back(counter("relay_viewers_paired_total",
                          "Viewers paired with a host on this node (a viewer bridged to another "
                          "node counts there).",
                          s.viewers_paired));

    out.push_back(by_label("relay_forwarded_bytes_total", "Session bytes forwarded, by direction.",
                           MetricType::Counter, "direction",
                           {{"host_to_viewer", value_of(s.bytes_host_to_viewer)},
                            {"viewer_to_host", value_of(s.bytes_viewer_to_host)}}));

    std::vector<std::pair<std::string, double>> refused;
    for (std::size_t i = 0; i < s.refusals.size(); ++i)
        refused.emplace_back(refusal_text(static_cast<RefusalReason>(i)).label,
                             value_of(s.refusals[i]));
    out.push_back(by_label("relay_refusals_total", "Requests refused or closed, by reason.",
                           MetricType::Counter, "reason", refused));

    out.push_back(counter("relay_throttled_checks_total",
                          "Password checks delayed after wrong tries from the same source.",
                          s.throttled_checks));

    if (process.open_fds >= 0)
        out.push_back(gauge_of("relay_descriptors_open", "File descriptors the relay holds.",
                               process.open_fds));
    out.push_back(gauge("relay_descriptors_limit", "The file descriptor limit in force.",
                        s.descriptors_limit));

    if (value_of(s.fleet_member) > 0) {
        out.push_back(
            gauge("relay_redis_up", "1 while the fleet's Redis answers, else 0.", s.redis_up));
        out.push_back(by_label("relay_node_links", "Links with other nodes, by state.",
                               MetricType::Gauge, "state",
                               {{"setup", value_of(s.node_links_setup)},
                                {"session", value_of(s.node_links_session)}}));
        constexpr const char* REASONS[] = {"secret", "connect", "other"};
        static_assert(std::size(REASONS) ==
                      static_cast<std::size_t>(RelayStats::LinkFailure::Count));
        std::vector<std::pair<std::string, double>> failed;
        for (std::size_t i = 0; i < std::size(REASONS); ++i)
            failed.emplace_back(REASONS[i], value_of(s.node_link_failures[i]));
        out.push_back(by_label("relay_node_link_failures_total",
                               "Links with other nodes that failed in their set-up, by reason.",
                               MetricType::Counter, "reason", failed));
    }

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

    if (process.cpu_seconds >= 0) {
        auto cpu = family("process_cpu_seconds_total",
                          "Total user and system CPU time spent in seconds.", MetricType::Counter);
        cpu.metric.emplace_back().counter.value = process.cpu_seconds;
        out.push_back(std::move(cpu));
    }
    if (process.open_fds >= 0)
        out.push_back(
            gauge_of("process_open_fds", "Number of open file descriptors.", process.open_fds));
    if (process.max_fds >= 0)
        out.push_back(gauge_of("process_max_fds", "Maximum number of open file descriptors.",
                               process.max_fds));
    if (process.resident_bytes >= 0)
        out.push_back(gauge_of("process_resident_memory_bytes", "Resident memory size in bytes.",
                               process.resident_bytes));
    if (process.start_time >= 0)
        out.push_back(gauge_of("process_start_time_seconds",
                               "Start time of the process since unix epoch in seconds.",
                               process.start_time));

    return prometheus::TextSerializer().Serialize(out);
}

// The endpoint on an Asio loop of its own: each connection has one whole deadline for its
// request and the answer (a client dripping a byte at a time gains nothing), carries one
// request and is closed. Connections are capped per address (one over it is closed at once)
// and in all (the oldest makes room for the newest), so idle or slow clients can take
// neither the descriptors the relay needs nor the place of a health check.
struct MetricsServer::Impl {
    struct Conn {
        explicit Conn(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
        tcp::socket sock;
        asio::steady_timer timer;
        std::string ip;
        std::string in;
        std::string out;
        std::list<Conn*>::iterator age;
        bool released = false;
    };

    Impl(const RelayStats& stats, std::function<Health()> healthy, MetricsLimits limits)
        : stats(stats), healthy(std::move(healthy)), limits(limits) {}

    const RelayStats& stats;
    const std::function<Health()> healthy;
    const MetricsLimits limits;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer backoff{io};
    std::unordered_map<std::string, std::size_t> by_source;
    std::list<Conn*> by_age;  // the oldest first
    std::thread thread;

    void accept() {
        acceptor.async_accept([this](std::error_code ec, tcp::socket s) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors the pending connection stays queued: wait, do not spin.
                backoff.expires_after(std::chrono::milliseconds(100));
                backoff.async_wait([this](std::error_code e) {
                    if (!e) accept();
                });
                return;
            }
            admit(std::move(s));
            accept();
        });
    }

    void admit(tcp::socket s) {
        std::error_code ec;
        const auto ep = s.remote_endpoint(ec);
        if (ec) return;
        std::string ip = ep.address().to_string();
        auto& held = by_source[ip];
        if (held >= limits.max_per_source || limits.max_connections == 0) {
            if (held == 0) by_source.erase(ip);
            s.close(ec);
            return;
        }
        ++held;
        // In all, the newest connection wins: the oldest, which has had the longest to send
        // its request, makes room, so no set of clients can hold the endpoint.
        if (by_age.size() >= limits.max_connections) release(*by_age.front());
        auto c = std::make_shared<Conn>(std::move(s));
        c->ip = std::move(ip);
        c->age = by_age.insert(by_age.end(), c.get());
        c->timer.expires_after(limits.request_timeout);
        c->timer.async_wait([c](std::error_code e) {
            if (e) return;
            std::error_code ignored;
            c->sock.close(ignored);
        });
        read(c);
    }

    void release(Conn& c) {
        if (std::exchange(c.released, true)) return;
        std::error_code ec;
        c.timer.cancel();
        c.sock.close(ec);
        by_age.erase(c.age);
        auto it = by_source.find(c.ip);
        if (it != by_source.end() && --it->second == 0) by_source.erase(it);
    }

    void read(const std::shared_ptr<Conn>& c) {
        asio::async_read_until(c->sock, asio::dynamic_buffer(c->in, limits.max_request), "\r\n\r\n",
                               [this, c](std::error_code ec, std::size_t) {
                                   if (ec) {
                                       // Closed, late, or a request beyond the bound.
                                       release(*c);
                                       return;
                                   }
                                   answer(c);
                               });
    }

    void answer(const std::shared_ptr<Conn>& c) {
        // "METHOD SP TARGET SP VERSION": only the method and the path matter here.
        const std::string line = c->in.substr(0, c->in.find("\r\n"));
        const auto sp1 = line.find(' ');
        const auto sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
        const std::string method = line.substr(0, sp1);
        std::string path = sp2 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
        path = path.substr(0, path.find('?'));
        int status = 404;
        std::string type = "text/plain", body = "not found\n";
        if (sp2 == std::string::npos) {
            status = 400;
            body = "bad request\n";
        } else if (method != "GET" && method != "HEAD") {
            status = 405;
            body = "method not allowed\n";
        } else if (path == "/metrics") {
            status = 200;
            type = "text/plain; version=0.0.4; charset=utf-8";
            body = metrics_text(stats, sample_process());
        } else if (path == "/healthz") {
            const Health h = healthy();
            status = h.ok ? 200 : 503;
            body = h.ok ? "ok\n" : (h.why.empty() ? "refusing newcomers" : h.why) + "\n";
        } else if (path == "/livez") {
            const Health h = healthy();
            status = h.serving ? 200 : 503;
            body = h.serving ? "ok\n" : "refusing newcomers\n";
        }
        const char* text = status == 200   ? "OK"
                           : status == 400 ? "Bad Request"
                           : status == 404 ? "Not Found"
                           : status == 405 ? "Method Not Allowed"
                                           : "Service Unavailable";
        c->out = "HTTP/1.1 " + std::to_string(status) + " " + text + "\r\nContent-Type: " + type +
                 "\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n";
        if (method != "HEAD") c->out += body;
        asio::async_write(c->sock, asio::buffer(c->out), [this, c](std::error_code, std::size_t) {
            std::error_code ignored;
            c->sock.shutdown(tcp::socket::shutdown_send, ignored);
            release(*c);
        });
    }
};

Result<std::unique_ptr<MetricsServer>> MetricsServer::start(std::string_view address,
                                                            const RelayStats& stats,
                                                            std::function<Health()> healthy,
                                                            MetricsLimits limits) {
    auto hp = parse_host_port(address, PortZero::Allowed);
    if (!hp) {
        return fail(ErrorKind::InvalidInput, "неверный адрес для метрик: " + std::string(address) +
                                                 " (" + hp.error().message + ")");
    }
    auto impl = std::make_unique<Impl>(stats, std::move(healthy), limits);
    auto cannot = [&] {
        return fail(ErrorKind::InvalidInput,
                    "не удалось слушать метрики на " + std::string(address));
    };
    std::error_code ec;
    tcp::resolver resolver(impl->io);
    const auto found =
        resolver.resolve(hp->host, std::to_string(hp->port), tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) return cannot();
    const tcp::endpoint ep = found.begin()->endpoint();
    auto& a = impl->acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) return cannot();
    impl->accept();
    impl->thread = std::thread([i = impl.get()] { i->io.run(); });
    return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

bool MetricsServer::supported() { return true; }

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsServer::~MetricsServer() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t MetricsServer::port() const {
    std::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace rd
