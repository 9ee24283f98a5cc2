#pragma once
// Test data for byte streams.
#include <cstddef>
#include <cstdint>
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

}  // namespace rd::test
