#include "platform/args.h"

#include <algorithm>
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
    // A bracketed IPv6 literal has colons of its own but no port yet.
    const bool bare_ipv6 = address.size() >= 2 && address.front() == '[' && address.back() == ']';
    if (bare_ipv6 || address.find(':') == std::string_view::npos) {
        out += ':';
        out += std::to_string(port);
    }
    return out;
}

int report_fatal(const Error& e) {
    print_error_line("Error: " + describe(e));
    return 1;
}

namespace {

bool known(std::span<const FlagSpec> flags, std::string_view arg) {
    auto is = [&](const FlagSpec& f) { return f.name == arg; };
    return std::any_of(flags.begin(), flags.end(), is) ||
           std::any_of(std::begin(HELP_FLAGS), std::end(HELP_FLAGS), is);
}

}  // namespace

std::vector<bool> value_positions(const std::vector<std::string>& args,
                                  std::span<const FlagSpec> flags) {
    std::vector<bool> value(args.size(), false);
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        for (const auto& f : flags) {
            if (f.takes_value && args[i] == f.name) value[i + 1] = true;
        }
    }
    return value;
}

std::vector<std::string> unknown_args(const std::vector<std::string>& args,
                                      std::span<const FlagSpec> flags, std::size_t positional) {
    const auto value = value_positions(args, flags);
    std::vector<std::string> out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (value[i] || i == positional || known(flags, args[i])) continue;
        out.push_back(args[i]);
    }
    return out;
}

ArgAction requested_action(const std::vector<std::string>& args, std::span<const FlagSpec> flags) {
    const auto value = value_positions(args, flags);
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (value[i]) continue;
        if (args[i] == "--help" || args[i] == "-h") return ArgAction::Help;
        if (args[i] == "--version") return ArgAction::Version;
    }
    return ArgAction::Run;
}

std::optional<int> handle_common_args(const std::vector<std::string>& args,
                                      std::span<const FlagSpec> flags, std::string_view program,
                                      std::string_view prefix, std::string_view usage,
                                      std::size_t positional) {
    switch (requested_action(args, flags)) {
        case ArgAction::Help:
            print_line(usage);
            return 0;
        case ArgAction::Version:
            print_line(std::string(program) + " " + std::string(PROGRAM_VERSION));
            return 0;
        case ArgAction::Run:
            break;
    }
    for (const auto& arg : unknown_args(args, flags, positional)) {
        print_error_line(std::string(prefix) + " неизвестный аргумент \"" + arg + "\" пропущен.");
    }
    return std::nullopt;
}

}  // namespace rd
