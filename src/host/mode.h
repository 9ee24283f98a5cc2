#pragma once
// The host's command line: the connection mode and the capture backend.
#include <cstdint>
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

// The host's flags, each followed by its value; "--listen" is read in LAN mode only.
inline constexpr FlagSpec HOST_FLAGS[] = {
    {"--server", true},
    {"--id", true},
    {"--password", true},
    {"--capture", true},
    {"--listen", true},
    {"--max-viewers", true},
    {"--max-per-source", true},
    {"--write-timeout", true},
    {"--secure"},
};
// What "host --help" prints.
extern const std::string_view HOST_USAGE;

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
