#pragma once
// The relay's operator endpoint ("--metrics ADDR:PORT"): plain HTTP on a thread of its own,
// apart from the event loop that forwards sessions.
//
//   GET /metrics  the RelayStats counters and gauges in the Prometheus text exposition format
//   GET /healthz  200 "ok" while the relay accepts newcomers, 503 otherwise
//
// Linux only (prometheus-cpp); the Windows build refuses to start one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "relay/metrics/stats.h"

namespace rd {

// The process's own figures, as Prometheus' client libraries export them (process_*); a
// negative value is unknown and left out.
struct ProcessSample {
    double cpu_seconds = -1;     // user and system time
    double resident_bytes = -1;  // resident set size
    double start_time = -1;      // seconds since the Unix epoch
    double open_fds = -1;
    double max_fds = -1;  // the descriptor limit in force
};
// What /proc says of this process now.
ProcessSample sample_process();

// The exposition text of `stats` and `process` as a scrape returns it. Each family is either
// a use or a limit, never both; relay_build_info carries the version as a label.
std::string metrics_text(const RelayStats& stats, const ProcessSample& process);

// What the endpoint holds at most: its clients are a scraper and a health check or two.
struct MetricsLimits {
    std::size_t max_per_source = 4;  // connections from one address at once
    std::size_t max_connections = 32;
    // For a connection's whole request and its answer, however it arrives.
    std::chrono::milliseconds request_timeout{2000};
    std::size_t max_request = 8192;  // request line and headers
};

class MetricsServer {
public:
    // Binds `address` ("a.b.c.d:port" or "[v6]:port"; port 0 picks one) and serves from a
    // thread of its own until destroyed. `stats` and `healthy` must outlive the server;
    // `healthy` is called on the server's thread.
    static Result<std::unique_ptr<MetricsServer>> start(std::string_view address,
                                                        const RelayStats& stats,
                                                        std::function<bool()> healthy,
                                                        MetricsLimits limits = {});
    // False in a build without the endpoint (Windows), where start always fails.
    static bool supported();
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    std::uint16_t port() const;

    struct Impl;

private:
    explicit MetricsServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace rd
