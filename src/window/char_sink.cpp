#include "window/char_sink.h"

#include "platform/utf8.h"

namespace rd {

namespace {
bool is_high(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
}  // namespace

std::optional<std::uint32_t> Utf16Joiner::feed(std::uint32_t unit) {
    if (is_high(unit)) {
        high_ = unit;  // an earlier high without its low is dropped
        return std::nullopt;
    }
    if (is_low(unit)) {
        if (high_ == 0) return std::nullopt;  // a low without its high
        const std::uint32_t cp = 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00);
        high_ = 0;
        return cp;
    }
    high_ = 0;
    return unit;
}

void TextCollector::add(std::uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return;  // control characters
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;  // not a character
    append_utf8(text_, static_cast<char32_t>(cp));
}

std::string TextCollector::take() {
    std::string out;
    out.swap(text_);
    return out;
}

}  // namespace rd
