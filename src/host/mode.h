#pragma once
// The host's command line: the connection mode and the capture backend.
#include <string>
#include <variant>
#include <vector>

#include "capture/capture.h"
#include "platform/error.h"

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

// "--capture gdi" picks the GDI backend (Windows only; start_capture refuses it elsewhere);
// no "--capture" (or a "--capture" with nothing after it) picks the platform's default. Any
// other value is an error.
Result<CaptureBackend> capture_backend(const std::vector<std::string>& args);

}  // namespace rd
