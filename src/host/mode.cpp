// Reading the host's command line.
#include "host/mode.h"

#include "platform/console.h"

namespace rd {

HostMode choose_mode(const std::vector<std::string>& args) {
    if (auto server = arg_value(args, "--server")) return RelayMode{std::move(*server)};
    return LanMode{};
}

Result<CaptureBackend> capture_backend(const std::vector<std::string>& args) {
    auto value = arg_value(args, "--capture");
    if (!value) return CaptureBackend::Default;
    if (*value == "gdi") return CaptureBackend::Gdi;
    return fail(ErrorKind::InvalidInput,
                "unknown capture backend \"" + *value + "\" (the only choice is gdi)");
}

}  // namespace rd
