// The Windows error texts, from the system under test (Wine in our runs): the system's own
// message, trimmed, and HRESULTs described in hex.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/utf8.h"
#include "platform/win_error.h"

namespace rd {
namespace {

// FormatMessageW's own text, converted, with the trimming the helper promises done here.
std::string raw_system_text(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::u16string w(reinterpret_cast<const char16_t*>(text), n);
    LocalFree(text);
    return utf16_to_utf8(w).value();
}

TEST(WindowsErrorText, IsTheSystemMessageWithoutLineBreakOrFullStop) {
    for (DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED},
                       DWORD{WSAECONNREFUSED}, DWORD{WSAHOST_NOT_FOUND}}) {
        const std::string raw = raw_system_text(code);
        ASSERT_FALSE(raw.empty()) << code;
        const std::string text = windows_error_text(code);
        ASSERT_FALSE(text.empty()) << code;
        EXPECT_EQ(raw.compare(0, text.size(), text), 0) << raw;  // the system's own words
        for (char c : {'\r', '\n', '.'}) EXPECT_NE(text.back(), c) << code;
        EXPECT_NE(text.back(), ' ') << code;
    }
}

struct Case {
    const char* name;
    std::int64_t code;
    const char* described;  // what describe() ends with
};

TEST(WindowsCallError, NamesTheCallTheTextAndTheCode) {
    const std::string denied = windows_error_text(ERROR_ACCESS_DENIED);
    const Case cases[] = {
        // A Win32 error, in decimal as before.
        {"GetDC", ERROR_ACCESS_DENIED, " (os error 5)"},
        // E_ACCESSDENIED wraps the same Win32 error: its text, and the HRESULT in hex.
        {"D3D11CreateDevice", static_cast<std::int32_t>(0x80070005), " (os error 0x80070005)"},
        // DXGI_ERROR_DEVICE_REMOVED: hex, with the system's text where it has one.
        {"ID3D11DeviceContext::Map", static_cast<std::int32_t>(0x887A0005),
         " (os error 0x887A0005)"},
    };
    for (const Case& c : cases) {
        const Error e = windows_call_error(c.name, c.code);
        EXPECT_EQ(e.kind, ErrorKind::Os);
        EXPECT_EQ(e.os_code, c.code);
        const std::string text = windows_error_text(static_cast<std::uint32_t>(c.code));
        EXPECT_EQ(e.message, std::string(c.name) + " failed" + (text.empty() ? "" : ": " + text));
        const std::string d = describe(e);
        EXPECT_EQ(d.substr(d.size() - std::strlen(c.described)), c.described) << d;
    }
    EXPECT_EQ(windows_call_error("x", static_cast<std::int32_t>(0x80070005)).message,
              "x failed: " + denied);
}

TEST(WindowsError, FallsBackWhenTheSystemHasNoText) {
    const Error e = windows_error(0x2FFFFFFF, "socket error");  // no such message
    EXPECT_EQ(e.message, "socket error");
    EXPECT_EQ(describe(e), "socket error (os error 805306367)");
    EXPECT_EQ(windows_call_error("Recreate", 0x2FFFFFFF).message, "Recreate failed");
}

}  // namespace
}  // namespace rd
