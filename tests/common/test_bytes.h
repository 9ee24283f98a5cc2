#pragma once
// Test data for byte streams.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace rd::test {

// Deterministic bytes that differ at every offset, so a lost, repeated or reordered chunk shows.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

// Golden payloads built from parts: the parts one after another, a text's bytes, and an
// unsigned value as `n` little-endian bytes.
inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline std::vector<std::uint8_t> str(std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}
inline std::vector<std::uint8_t> le(std::uint64_t v, int n) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
}

}  // namespace rd::test
