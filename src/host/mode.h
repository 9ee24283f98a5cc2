#pragma once
// The host's command line: the connection mode and the capture backend.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/capture.h"
#include "platform/args.h"
#include "platform/error.h"
#include "protocol/defaults.h"

namespace rd {

struct LanMode {
    bool operator==(const LanMode&) const = default;
};
struct RelayMode {
    std::string server;  // the element after the first "--server", as given
    bool operator==(const RelayMode&) const = default;
};
using HostMode = std::variant<LanMode, RelayMode>;

// Relay mode when some element equals "--server" and another element follows the first such
// element (whatever it holds); LAN mode in every other case.
HostMode choose_mode(const std::vector<std::string>& args);

// Checks of the host's option values, each giving the text of the refusal.
std::optional<std::string> check_listen(std::string_view name, std::string_view value);
std::optional<std::string> check_capture(std::string_view name, std::string_view value);
std::optional<std::string> check_host_count(std::string_view name, std::string_view value);

// The host's options, one entry each; "--listen" belongs to LAN mode, so beside "--server"
// (relay mode) it is refused rather than ignored.
inline constexpr FlagSpec HOST_FLAGS[] = {
    {"--server", true, check_address<RELAY_PORT>},      {"--id", true, nullptr, "--server"},
    {"--password", true, nullptr, "--server|--secure"}, {"--capture", true, check_capture},
    {"--listen", true, check_listen, {}, "--server"},   {"--max-viewers", true, check_host_count},
    {"--max-per-source", true, check_host_count},       {"--write-timeout", true, check_host_count},
    {"--secure", false, nullptr, "--password"},
    {"--no-clipboard", false},
};

// What the help says that differs by platform (device_identity_posix.cpp, _win32.cpp).
struct HostPlatformHelp {
    std::string_view id_file;         // where the device ID is kept, as the help says it
    bool gdi_capture = false;         // whether "--capture gdi" exists
    std::string_view capture_failed;  // what a failed capture start means and what to do
};
HostPlatformHelp host_platform_help();

// What "host --help" prints when the host was started as `program`.
std::string host_usage(std::string_view program);

// The line the LAN host prints at start when it listens beyond this computer.
inline constexpr std::string_view OPEN_LAN_WARNING =
    "HOST: внимание: пароля в режиме LAN нет — экраном, мышью и клавиатурой управляет любой, "
    "кто достучится до этого порта. Только для этого компьютера: --listen 127.0.0.1 (и "
    "SSH-туннель).";
// Whether `ip` lets only this computer in (127.0.0.0/8).
bool is_loopback_ipv4(std::string_view ip);

// Where the LAN listener binds: "--listen" with an IPv4 address and an optional port (6543 when
// none is given), else 0.0.0.0:6543. Anything else is an error.
inline constexpr const char* LAN_ADDRESS = "0.0.0.0";
struct LanEndpoint {
    std::string ip = LAN_ADDRESS;
    std::uint16_t port = LAN_PORT;
    bool operator==(const LanEndpoint&) const = default;
};
Result<LanEndpoint> lan_endpoint(const std::vector<std::string>& args);

// "--capture gdi" picks the GDI backend (Windows only; start_capture refuses it elsewhere);
// no "--capture" (or a "--capture" with nothing after it) picks the platform's default. Any
// other value is an error.
Result<CaptureBackend> capture_backend(const std::vector<std::string>& args);

}  // namespace rd
