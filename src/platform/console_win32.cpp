#include <windows.h>
// after windows.h, whose definitions it needs
#include <shellapi.h>

#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/console_writer.h"
#include "platform/utf8.h"

namespace rd {
namespace {

std::mutex g_console_mutex;

// A console gets UTF-16 through WriteConsoleW, so the text shows whatever the console's code
// page is; a file or pipe gets the UTF-8 bytes unchanged.
void write_line(DWORD which, std::string_view text) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    std::string line(text);
    line += '\n';
    std::lock_guard lock(g_console_mutex);
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) {
        std::u16string wide = utf8_to_utf16(line);
        const wchar_t* p = reinterpret_cast<const wchar_t*>(wide.data());
        DWORD left = static_cast<DWORD>(wide.size());
        while (left > 0) {
            DWORD done = 0;
            if (!WriteConsoleW(h, p, left, &done, nullptr) || done == 0) return;
            p += done;
            left -= done;
        }
        return;
    }
    const char* p = line.data();
    DWORD left = static_cast<DWORD>(line.size());
    while (left > 0) {
        DWORD done = 0;
        if (!WriteFile(h, p, left, &done, nullptr) || done == 0) return;
        p += done;
        left -= done;
    }
}

}  // namespace

void write_console_line(ConsoleStream stream, std::string_view line) {
    write_line(stream == ConsoleStream::Err ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, line);
}

std::vector<std::string> command_line_args(int, char**) {
    std::vector<std::string> out;
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (argv == nullptr) return out;
    for (int i = 0; i < n; ++i) {
        std::u16string_view w(reinterpret_cast<const char16_t*>(argv[i]));
        // An argument that is not valid UTF-16 keeps its valid parts, the rest as U+FFFD.
        auto s = utf16_to_utf8(w);
        if (!s) {
            std::u16string fixed(w);
            for (std::size_t k = 0; k < fixed.size(); ++k) {
                char16_t c = fixed[k];
                bool hi = c >= 0xD800 && c <= 0xDBFF, lo = c >= 0xDC00 && c <= 0xDFFF;
                if (hi && k + 1 < fixed.size() && fixed[k + 1] >= 0xDC00 &&
                    fixed[k + 1] <= 0xDFFF) {
                    ++k;
                } else if (hi || lo) {
                    fixed[k] = u'\uFFFD';
                }
            }
            s = utf16_to_utf8(fixed);
        }
        out.push_back(s.value_or(std::string()));
    }
    LocalFree(argv);
    return out;
}

std::optional<std::string> get_env(std::string_view name) {
    std::u16string wname = utf8_to_utf16(name);
    const wchar_t* wn = reinterpret_cast<const wchar_t*>(wname.c_str());
    DWORD need = GetEnvironmentVariableW(wn, nullptr, 0);
    if (need == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();  // set but empty
    }
    std::u16string value(need, u'\0');
    SetLastError(ERROR_SUCCESS);
    DWORD got = GetEnvironmentVariableW(wn, reinterpret_cast<wchar_t*>(value.data()), need);
    if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    value.resize(got);
    return utf16_to_utf8(value);
}

}  // namespace rd
