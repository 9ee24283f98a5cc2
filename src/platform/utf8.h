#pragma once
// UTF-8 validation and UTF-8 <-> UTF-16 conversion, portable.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rd {

struct Utf8Check {
    bool ok = true;
    std::size_t valid_up_to = 0;  // bytes before the first invalid sequence
    // Length of the invalid sequence; 0 when the input ends inside an incomplete sequence.
    std::size_t error_len = 0;
};

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
Utf8Check check_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return check_utf8(bytes).ok; }

// Converts valid UTF-8 to UTF-16 code units (invalid sequences become U+FFFD).
std::u16string utf8_to_utf16(std::string_view utf8);
// Converts UTF-16 to UTF-8; none when it holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view utf16);

// Appends the UTF-8 form of one code point (must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

}  // namespace rd
