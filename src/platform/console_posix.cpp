#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/console_writer.h"
#include "platform/utf8.h"

namespace rd {
namespace {

std::mutex g_console_mutex;

void write_line(int fd, std::string_view text) {
    std::string line(text);
    line += '\n';
    std::lock_guard lock(g_console_mutex);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to report a failing console
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void write_console_line(ConsoleStream stream, std::string_view line) {
    write_line(stream == ConsoleStream::Err ? STDERR_FILENO : STDOUT_FILENO, line);
}

std::vector<std::string> command_line_args(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> get_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace rd
