// The host's entry point: start the capture, learn the screen size, choose the mode.
#include <chrono>
#include <variant>

#include "capture/capture.h"
#include "host/lan_mode.h"
#include "host/mode.h"
#include "host/relay_mode.h"
#include "platform/args.h"
#include "platform/console.h"
#include "platform/net.h"

namespace {

// How long start-up waits for the capture's first frame; none comes while, say, the screen
// is locked when the host starts.
constexpr std::chrono::seconds FIRST_FRAME_TIMEOUT{10};

}  // namespace

int main(int argc, char** argv) {
    using namespace rd;
    auto args = command_line_args(argc, argv);
    // Help, version and a refused command line come before anything is started: no capture,
    // no socket.
    if (auto status = handle_common_args(args, HOST_FLAGS, "host", host_usage)) return *status;

    auto backend = capture_backend(args);
    if (!backend) return report_fatal(backend.error());
    auto limits = host_limits(args);
    if (!limits) return report_fatal(limits.error());
    auto security = host_security(args);
    if (!security) return report_fatal(security.error());
    // The handle stays in this frame for the life of the process: the capture never stops.
    auto capture = start_capture(*backend);
    if (!capture)
        return report_fatal(explained(host_platform_help().capture_failed, capture.error()));
    const auto size = wait_screen_size(*capture->latest, FIRST_FRAME_TIMEOUT);
    if (!size) return report_fatal(size.error());
    const auto [width, height] = *size;

    const HostMode mode = choose_mode(args);
    if (auto s = init_sockets(); !s) return report_fatal(s.error());

    if (const auto* relay = std::get_if<RelayMode>(&mode)) {
        run_relay_mode(args, relay->server, capture->latest, width, height, *limits, *security);
    }
    auto where = lan_endpoint(args);
    if (!where) return report_fatal(where.error());
    return report_fatal(run_lan_mode(capture->latest, width, height, *where, *limits, *security));
}
