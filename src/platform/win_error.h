#pragma once
// Windows error texts, shared by every Windows backend (sockets, capture, window, relay).
// Implemented in win_error_win32.cpp, built on Windows only; no platform header here.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace rd {

// The system's message for a Win32 or Winsock error code, or for an HRESULT, in UTF-8 and
// without the trailing line break, spaces and full stop; empty when the system has none.
std::string windows_error_text(std::uint32_t code);

// A failed Win32 or Winsock call: kind Os, the system's text (`fallback` when it has none),
// and the code in os_code.
Error windows_error(std::uint32_t code, std::string_view fallback);

// A failed call named `what`: kind Os, "{what} failed: {system text}" (just "{what} failed"
// when the system has no text), and `code` in os_code. `code` is a Win32 error (GetLastError)
// or an HRESULT passed as its signed 32-bit value; a failed HRESULT is negative, and
// describe() shows it in hex ("os error 0x887A0005").
Error windows_call_error(std::string_view what, std::int64_t code);

}  // namespace rd
