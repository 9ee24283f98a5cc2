#pragma once
// What every program does with its command line before anything starts: --help, --version,
// and a strict reading of its options against one table per program.
//
// Each option is one FlagSpec entry: its name, whether it takes a value, how that value is
// checked, which option it needs beside it and which one it cannot stand beside. An unknown option,
// an option without its value, a value its check refuses or a stray argument stops the program at
// start with status 2, so a mistyped option never runs the program with a default in its place.
// "--opt=value" is the same as "--opt value". The options themselves are then read with arg_value
// (platform/console.h) from the arguments as this reading leaves them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/address.h"
#include "platform/console.h"

namespace rd {

inline constexpr std::string_view PROGRAM_VERSION = "0.2.0";

// Why `value` cannot be used as the value of the option `name` (the whole text printed after
// "Error: "), or none when it can.
using ValueCheck = std::optional<std::string> (*)(std::string_view name, std::string_view value);

// The usual form of a refused value: "{name} {value}: {reason}".
std::string bad_value(std::string_view name, std::string_view value, std::string_view reason);

struct FlagSpec {
    std::string_view name;
    bool takes_value = false;
    ValueCheck check = nullptr;  // none: any value that is not empty
    // An option without which this one would do nothing ("--a|--b": either of them).
    std::string_view only_with = {};
    // An option beside which this one would do nothing (the other mode's option).
    std::string_view not_with = {};
};

// A "host:port" value, the port `DefaultPort` when none is given, read as connects and
// listeners will read it: a mistyped address stops the start instead of failing later.
template <std::uint16_t DefaultPort, PortZero Zero = PortZero::Refused>
std::optional<std::string> check_address(std::string_view name, std::string_view value) {
    auto read = parse_host_port(with_default_port(value, DefaultPort), Zero);
    if (!read) return bad_value(name, value, read.error().message);
    return std::nullopt;
}

// "-h", "--help" and "--version", which every program knows.
inline constexpr FlagSpec HELP_FLAGS[] = {{"--help"}, {"-h"}, {"--version"}};

// The indexes of `args` (past element 0) that are a flag's value: every element right after
// an element equal to a value-taking flag.
std::vector<bool> value_positions(const std::vector<std::string>& args,
                                  std::span<const FlagSpec> flags);

enum class ArgAction { Run, Help, Version };
// Help when "--help" or "-h", version when "--version" stands as an element of its own (not
// as a flag's value); the first of them counts.
ArgAction requested_action(const std::vector<std::string>& args, std::span<const FlagSpec> flags);

struct UsageError {
    std::string message;  // what is wrong, in the words printed after "Error: "
    bool operator==(const UsageError&) const = default;
};

// Reads `args` strictly against `flags`. Up to `positionals` plain arguments (ones that do not
// begin with '-') may stand anywhere among the options. A value is the text after '=' or the
// next element, unless that is missing or begins with "--". Returns the arguments with each
// "--opt=value" split into two elements, or the first fault found.
std::expected<std::vector<std::string>, UsageError> read_strict_args(
    const std::vector<std::string>& args, std::span<const FlagSpec> flags,
    std::size_t positionals = 0);

// The program's name as it was started: element 0 without its folder and without ".exe";
// `fallback` when element 0 is missing or empty.
std::string program_name(const std::vector<std::string>& args, std::string_view fallback);

// The lines of a help text for the options every program knows (HELP_FLAGS) and for the "="
// spelling, each description starting at `column` as the program's other options do, then the
// line that opens the examples.
std::string common_help_lines(std::size_t column);

// The help of a program started under the name `program`.
using UsageText = std::string (*)(std::string_view program);

// The common handling of a program's command line, for the program `fallback` ("host")
// started as `program` (program_name: "rdesk-host" when installed). Help prints
// usage(program) and version prints "{fallback} {version}" on standard output, returning
// status 0. A fault of read_strict_args
// prints "Error: {fault}" and "Справка: {program} --help" on standard error and returns
// status 2. Otherwise `args` becomes the arguments as read_strict_args leaves them, and the
// result is none: the program goes on.
std::optional<int> handle_common_args(std::vector<std::string>& args,
                                      std::span<const FlagSpec> flags, std::string_view fallback,
                                      UsageText usage, std::size_t positionals = 0);

// Prints the two lines of a refused command line and returns status 2.
int report_usage_error(const UsageError& e, std::string_view program);

}  // namespace rd
