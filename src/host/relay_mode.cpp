// Relay mode: register with the relay server under the device ID, stream to each viewer it
// pairs, and connect again 3 seconds after each attempt ends.
#include "host/relay_mode.h"

#include <cstdlib>

#include "host/login_throttle.h"
#include "host/relay_client.h"
#include "platform/console.h"
#include "secure/relay_secrets.h"
#include "session/session.h"

namespace rd {

void run_relay_mode(const std::vector<std::string>& args, const std::string& server_value,
                    std::shared_ptr<LatestFrame> latest, std::uint64_t width, std::uint64_t height,
                    const HostLimits& limits, const HostSecurity& security) {
    // The ID is settled once per process start; with "--id" the device-ID file is not touched.
    RelaySettings settings = relay_settings(
        args, server_value, [] { return load_or_create_device_id(); }, device_info());
    print_line("Это устройство: " + settings.who.info.name + " · ваш ID: " + settings.who.id +
               " · сервер " + settings.server);
    print_line("HOST: экран " + std::to_string(width) + "x" + std::to_string(height) +
               ". Жду зрителя…");
    if (settings.who.password.empty()) print_line(NO_PASSWORD_WARNING);
    secure::SecureOptions options = security.options;
    if (security.on) {
        // One Argon2id for the life of the process: every registration reuses its result.
        auto secrets = secure::derive_relay_secrets(settings.who.password, settings.who.id);
        if (!secrets) std::exit(report_fatal(secrets.error()));
        settings.who.password = secrets->verifier;
        options.prs = std::move(secrets->pake);
        options.channel = settings.who.id;
    }
    SessionDeps deps = default_session_deps();
    deps.write_timeout = limits.write_timeout;
    const bool secure = security.on;
    // Every viewer comes through the relay, which could run the handshake itself as often as
    // the host registers again: its guesses are paced as one source's, the first few free.
    auto throttle = std::make_shared<LoginThrottle>();
    const SessionRunner session = [latest, deps, secure, options, throttle](Stream stream) {
        const FrameWatch watch(latest);  // the capture works while the session runs
        if (!secure) return run_session(std::move(stream), latest, SESSION_OPTIONS, deps);
        const std::string source = "relay";
        if (!throttle->wait_turn(source)) {
            return Error{ErrorKind::Other, "слишком много попыток входа через сервер", 0};
        }
        bool told = false;
        Error why = run_secure_session(
            std::move(stream), latest, SESSION_OPTIONS, deps, options,
            [&](bool passed) {
                told = true;
                throttle->checked(source, passed);
            },
            {},
            [](const secure::Capabilities& common) {
                print_line(secure_session_line("", common));
            });
        if (!told) throttle->not_checked();
        return why;
    };
    const LinePrinter print = [](std::string_view line) { print_line(line); };
    relay_loop([&] { return relay_attempt(settings.server, settings.who, session, print); }, print,
               system_clock());
    // relay_loop without a bound never returns.
    std::abort();
}

}  // namespace rd
