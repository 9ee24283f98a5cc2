// The Windows build of the relay has no metrics endpoint: prometheus-cpp comes from Debian's
// Linux packages only.
#include "relay/metrics/metrics.h"

namespace rd {

ProcessSample sample_process() { return {}; }
std::string metrics_text(const RelayStats&, const ProcessSample&) { return {}; }

struct MetricsServer::Impl {};

Result<std::unique_ptr<MetricsServer>> MetricsServer::start(std::string_view, const RelayStats&,
                                                            std::function<bool()>, MetricsLimits) {
    return fail(ErrorKind::InvalidInput, "--metrics недоступен в этой сборке (только в Linux)");
}

bool MetricsServer::supported() { return false; }

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MetricsServer::~MetricsServer() = default;
std::uint16_t MetricsServer::port() const { return 0; }

}  // namespace rd
