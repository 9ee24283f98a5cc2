#pragma once
// What every program does with its command line besides reading its own flags: --help,
// --version, and a warning for each argument it does not know.
//
// The flags themselves are read with arg_value (platform/console.h); nothing here changes how
// a flag or its value is found.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rd {

inline constexpr std::string_view PROGRAM_VERSION = "0.2.0";

struct FlagSpec {
    std::string_view name;
    bool takes_value = false;
};

// "-h", "--help" and "--version", which every program knows.
inline constexpr FlagSpec HELP_FLAGS[] = {{"--help"}, {"-h"}, {"--version"}};

// The indexes of `args` (past element 0) that are a flag's value: every element right after
// an element equal to a value-taking flag, since arg_value takes the element after a flag
// whatever it holds.
std::vector<bool> value_positions(const std::vector<std::string>& args,
                                  std::span<const FlagSpec> flags);

// The elements past element 0 that are neither a known flag (of `flags` or HELP_FLAGS), nor
// a flag's value, nor the positional argument at index `positional` (0: none).
std::vector<std::string> unknown_args(const std::vector<std::string>& args,
                                      std::span<const FlagSpec> flags, std::size_t positional = 0);

enum class ArgAction { Run, Help, Version };
// Help when "--help" or "-h", version when "--version" stands as an element of its own (not
// as a flag's value); the first of them counts.
ArgAction requested_action(const std::vector<std::string>& args, std::span<const FlagSpec> flags);

// The common handling of a program's command line: prints `usage` (help) or "{program}
// {version}" on standard output and returns exit status 0; otherwise prints one warning line
// "{prefix} неизвестный аргумент "{arg}" пропущен." on standard error per unknown argument and
// returns none, so the program goes on.
std::optional<int> handle_common_args(const std::vector<std::string>& args,
                                      std::span<const FlagSpec> flags, std::string_view program,
                                      std::string_view prefix, std::string_view usage,
                                      std::size_t positional = 0);

}  // namespace rd
