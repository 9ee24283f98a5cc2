#pragma once
// Console output and the command line, shared by every program.
//
// Text is UTF-8 throughout. When a standard stream is a Windows console, lines are written as
// UTF-16 through the console's wide-character output, so Cyrillic text shows whatever the
// console code page is; when it is redirected (a file, a pipe), the UTF-8 bytes are written
// unchanged. Each call writes one whole line and a line feed; calls from several threads do
// not interleave within a line.
//
// Neither call waits for the console: lines are written in order by a thread of their own
// (console_writer.h), so a console that stops taking output holds up nobody. Lines still
// queued when the process exits normally are written first, for a bounded time.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace rd {

void print_line(std::string_view utf8);        // standard output
void print_error_line(std::string_view utf8);  // standard error

// Waits until every line printed before the call has been written, for at most `limit`; false
// when the console still held some back. For a process about to end without running its exit
// handlers (std::_Exit).
bool flush_console(std::chrono::milliseconds limit = std::chrono::seconds(2));

// Writes "Error: " and the error's description to standard error; returns exit status 1.
int report_fatal(const Error& e);

// The process's arguments as UTF-8 (on Windows read as UTF-16 from the system and converted;
// argc/argv are then ignored). Element 0 is the program path.
std::vector<std::string> command_line_args(int argc, char** argv);

// The element after the first element exactly equal to `flag`, or none.
std::optional<std::string> arg_value(const std::vector<std::string>& args, std::string_view flag);

// `address` with ":" and the port appended when it holds no ':' anywhere; otherwise unchanged.
std::string with_default_port(std::string_view address, unsigned port);

// An environment variable as UTF-8; none when unset or not valid Unicode.
std::optional<std::string> get_env(std::string_view name);

}  // namespace rd
