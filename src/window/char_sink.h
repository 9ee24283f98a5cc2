#pragma once
// Typed characters: joining UTF-16 halves into code points, and collecting the text of one
// iteration of the window loop.
#include <cstdint>
#include <optional>
#include <string>

namespace rd {

// Joins UTF-16 code units (as Windows character messages deliver them) into code points:
// a high surrogate followed by a low one gives one character; a lone half of either kind is
// dropped. One owner, no locking.
class Utf16Joiner {
public:
    // The completed code point, if `unit` completes one.
    std::optional<std::uint32_t> feed(std::uint32_t unit);

private:
    std::uint32_t high_ = 0;  // a pending high surrogate, or 0
};

// Collects typed characters as UTF-8. Codes that are not Unicode scalar values (surrogate
// halves, values above U+10FFFF) and control characters (below U+0020, U+007F to U+009F) are
// dropped. One owner, no locking: the window calls add() from its message handling on the
// thread that also calls take().
class TextCollector {
public:
    void add(std::uint32_t code_point);
    // Everything added since the last take, leaving the collector empty.
    std::string take();
    bool empty() const { return text_.empty(); }

private:
    std::string text_;
};

}  // namespace rd
