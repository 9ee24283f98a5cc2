#pragma once
// Frames and LZ4 blocks for the codec tests.
#include <lz4.h>

#include <cstdint>
#include <random>
#include <vector>

namespace rd::test {

// Width x height RGBA pixels of seeded noise: every tile differs from every other.
inline std::vector<std::uint8_t> noise_frame(std::uint64_t width, std::uint64_t height,
                                             std::uint32_t seed = 1) {
    std::vector<std::uint8_t> f(width * height * 4);
    std::mt19937 gen(seed);
    for (auto& b : f) b = static_cast<std::uint8_t>(gen());
    return f;
}

inline std::vector<std::uint8_t> lz4_block(const std::vector<std::uint8_t>& raw) {
    std::vector<std::uint8_t> out(LZ4_compressBound(static_cast<int>(raw.size())));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                       reinterpret_cast<char*>(out.data()),
                                       static_cast<int>(raw.size()), static_cast<int>(out.size()));
    out.resize(n > 0 ? n : 0);
    return out;
}

// A tile payload: raw length n (little endian), then the block.
inline std::vector<std::uint8_t> payload(std::uint32_t n, const std::vector<std::uint8_t>& block) {
    std::vector<std::uint8_t> p{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 24)};
    p.insert(p.end(), block.begin(), block.end());
    return p;
}

inline std::uint32_t to_xrgb(const std::uint8_t* rgba) {
    return std::uint32_t{rgba[0]} << 16 | std::uint32_t{rgba[1]} << 8 | rgba[2];
}

}  // namespace rd::test
