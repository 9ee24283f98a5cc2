#include <windows.h>

#include "platform/utf8.h"
#include "platform/win_error.h"

namespace rd {

namespace {

std::u16string system_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::u16string w;
    if (n > 0 && text != nullptr) w.assign(reinterpret_cast<const char16_t*>(text), n);
    if (text) LocalFree(text);
    while (!w.empty() &&
           (w.back() == u'\r' || w.back() == u'\n' || w.back() == u' ' || w.back() == u'.'))
        w.pop_back();
    return w;
}

}  // namespace

std::string windows_error_text(std::uint32_t code) {
    std::u16string w = system_message(code);
    // An HRESULT that wraps a Win32 error (FACILITY_WIN32) has the Win32 error's text.
    if (w.empty() && HRESULT_FACILITY(code) == FACILITY_WIN32 && (code & 0x80000000u) != 0)
        w = system_message(HRESULT_CODE(code));
    return utf16_to_utf8(w).value_or(std::string{});
}

Error windows_error(std::uint32_t code, std::string_view fallback) {
    std::string text = windows_error_text(code);
    if (text.empty()) text = fallback;
    return Error{ErrorKind::Os, std::move(text), static_cast<std::int64_t>(code)};
}

Error windows_call_error(std::string_view what, std::int64_t code) {
    std::string message = std::string(what) + " failed";
    const std::string text = windows_error_text(static_cast<std::uint32_t>(code));
    if (!text.empty()) message += ": " + text;
    return Error{ErrorKind::Os, std::move(message), code};
}

}  // namespace rd
