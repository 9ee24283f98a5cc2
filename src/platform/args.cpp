#include "platform/args.h"

#include <algorithm>
#include <cctype>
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

const FlagSpec* find_flag(std::span<const FlagSpec> flags, std::string_view name) {
    for (const auto& f : flags) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

}  // namespace

std::string bad_value(std::string_view name, std::string_view value, std::string_view reason) {
    return std::string(name) + " " + std::string(value) + ": " + std::string(reason);
}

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

ArgAction requested_action(const std::vector<std::string>& args, std::span<const FlagSpec> flags) {
    const auto value = value_positions(args, flags);
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (value[i]) continue;
        if (args[i] == "--help" || args[i] == "-h") return ArgAction::Help;
        if (args[i] == "--version") return ArgAction::Version;
    }
    return ArgAction::Run;
}

std::expected<std::vector<std::string>, UsageError> read_strict_args(
    const std::vector<std::string>& args, std::span<const FlagSpec> flags,
    std::size_t positionals) {
    auto refuse = [](std::string message) {
        return std::unexpected(UsageError{std::move(message)});
    };
    std::vector<std::string> out;
    if (!args.empty()) out.push_back(args[0]);
    std::vector<std::string_view> seen;
    std::size_t plain = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!arg.starts_with('-')) {
            // A plain argument where the program takes one; anything more is a slip.
            if (plain >= positionals) {
                return refuse(positionals == 0 ? "неизвестный параметр \"" + arg + "\""
                                               : "лишний аргумент \"" + arg + "\"");
            }
            ++plain;
            out.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const FlagSpec* flag = find_flag(flags, name);
        if (flag == nullptr && !value) flag = find_flag(HELP_FLAGS, name);
        if (flag == nullptr) return refuse("неизвестный параметр \"" + arg + "\"");
        if (!flag->takes_value) {
            if (value) return refuse("у параметра " + name + " не бывает значения");
            out.push_back(name);
            seen.push_back(flag->name);
            continue;
        }
        if (!value) {
            // The next element is the value unless it is missing or is an option itself.
            if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
                return refuse("у параметра " + name + " нет значения");
            }
            value = args[++i];
        }
        if (value->empty()) return refuse("у параметра " + name + " нет значения");
        if (flag->check != nullptr) {
            if (auto why = flag->check(name, *value)) return refuse(std::move(*why));
        }
        out.push_back(name);
        out.push_back(std::move(*value));
        seen.push_back(flag->name);
    }
    // An option that does nothing without another one is refused, so it is not taken for
    // having effect (a password on a host that asks for none).
    for (const auto& f : flags) {
        if (f.only_with.empty()) continue;
        const auto has = [&](std::string_view n) {
            return std::find(seen.begin(), seen.end(), n) != seen.end();
        };
        // "a|b": either one gives it effect.
        bool given = false;
        std::string names;
        for (std::string_view rest = f.only_with; !rest.empty();) {
            const auto bar = rest.find('|');
            const std::string_view one = rest.substr(0, bar);
            given = given || has(one);
            names += (names.empty() ? "" : " или ") + std::string(one);
            rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
        }
        if (has(f.name) && !given) {
            return refuse(std::string(f.name) + " действует только с " + names);
        }
    }
    for (const auto& f : flags) {
        if (f.not_with.empty()) continue;
        const auto has = [&](std::string_view n) {
            return std::find(seen.begin(), seen.end(), n) != seen.end();
        };
        if (has(f.name) && has(f.not_with))
            return refuse(std::string(f.name) + " не действует вместе с " +
                          std::string(f.not_with));
    }
    return out;
}

std::string common_help_lines(std::size_t column) {
    const auto option = [column](std::string text) {
        text.resize(std::max(column, text.size() + 1), ' ');
        return text;
    };
    return option("  -h, --help") + "эта справка\n" + option("  --version") +
           "версия\n"
           "  Вместо \"--параметр значение\" можно писать \"--параметр=значение\".\n"
           "\n"
           "Примеры:\n";
}

std::string program_name(const std::vector<std::string>& args, std::string_view fallback) {
    std::string_view path = args.empty() ? std::string_view{} : std::string_view(args[0]);
    if (const auto slash = path.find_last_of("/\\"); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    if (path.size() > 4) {
        std::string tail(path.substr(path.size() - 4));
        std::transform(tail.begin(), tail.end(), tail.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (tail == ".exe") path.remove_suffix(4);
    }
    return std::string(path.empty() ? fallback : path);
}

int report_usage_error(const UsageError& e, std::string_view program) {
    print_error_line("Error: " + e.message);
    print_error_line("Справка: " + std::string(program) + " --help");
    return 2;
}

std::optional<int> handle_common_args(std::vector<std::string>& args,
                                      std::span<const FlagSpec> flags, std::string_view fallback,
                                      UsageText usage, std::size_t positionals) {
    const std::string program = program_name(args, fallback);
    switch (requested_action(args, flags)) {
        case ArgAction::Help:
            print_line(usage(program));
            return 0;
        case ArgAction::Version:
            // The version names the program itself, whatever the command is called.
            print_line(std::string(fallback) + " " + std::string(PROGRAM_VERSION));
            return 0;
        case ArgAction::Run:
            break;
    }
    auto read = read_strict_args(args, flags, positionals);
    if (!read) return report_usage_error(read.error(), program);
    args = std::move(*read);
    return std::nullopt;
}

}  // namespace rd
