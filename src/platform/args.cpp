#include <string>

#include "platform/console.h"

namespace rd {

std::optional<std::string> arg_value(const std::vector<std::string>& args, std::string_view flag) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == flag) {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string with_default_port(std::string_view address, unsigned port) {
    std::string out(address);
    if (address.find(':') == std::string_view::npos) {
        out += ':';
        out += std::to_string(port);
    }
    return out;
}

int report_fatal(const Error& e) {
    print_error_line("Error: " + describe(e));
    return 1;
}

}  // namespace rd
