// Relay mode: register with the relay server under the device ID, stream to each viewer it
// pairs, and connect again 3 seconds after each attempt ends.
#include "host/relay_mode.h"

#include "host/relay_client.h"
#include "platform/console.h"
#include "session/session.h"

namespace rd {

void run_relay_mode(const std::vector<std::string>& args, const std::string& server_value,
                    std::shared_ptr<LatestFrame> latest, std::uint64_t width, std::uint64_t height,
                    const HostLimits& limits) {
    // The ID is settled once per process start; with "--id" the device-ID file is not touched.
    const RelaySettings settings = relay_settings(
        args, server_value, [] { return load_or_create_device_id(); }, device_info());
    print_line("Это устройство: " + settings.who.info.name + " · ваш ID: " + settings.who.id +
               " · сервер " + settings.server);
    print_line("HOST: экран " + std::to_string(width) + "x" + std::to_string(height) +
               ". Жду зрителя…");
    if (settings.who.password.empty()) print_line(NO_PASSWORD_WARNING);
    SessionDeps deps = default_session_deps();
    deps.write_timeout = limits.write_timeout;
    const SessionRunner session = [latest, deps](Stream stream) {
        const FrameWatch watch(latest);  // the capture works while the session runs
        return run_session(std::move(stream), latest, SESSION_OPTIONS, deps);
    };
    const LinePrinter print = [](std::string_view line) { print_line(line); };
    relay_loop([&] { return relay_attempt(settings.server, settings.who, session, print); }, print,
               system_clock());
    // relay_loop without a bound never returns.
    std::abort();
}

}  // namespace rd
