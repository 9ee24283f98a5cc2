#pragma once
// Synthetic RGBA screens for the codec tests and benchmarks, seeded, of any size.
#include <cstdint>
#include <random>
#include <vector>

namespace rd::test {

// A stand-in desktop: gradient background, a light window with rows of dark glyph-like
// strokes, and a noisy photo region; `text_shift` moves the text by that many pixel rows.
inline std::vector<std::uint8_t> desktop_frame(std::uint64_t width, std::uint64_t height,
                                               int text_shift = 0) {
    std::vector<std::uint8_t> f(width * height * 4);
    std::mt19937 gen(42);
    auto put = [&](std::uint64_t x, std::uint64_t y, int r, int g, int b) {
        std::uint8_t* p = f.data() + (y * width + x) * 4;
        p[0] = static_cast<std::uint8_t>(r), p[1] = static_cast<std::uint8_t>(g);
        p[2] = static_cast<std::uint8_t>(b), p[3] = 0xFF;
    };
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            put(x, y, 0x1d, static_cast<int>(0x35 + y * 0x46 / height),
                static_cast<int>(0x57 + y * 0x46 / height));
        }
    }
    // The window: x from 1/64 to 31/64 of the width, y from 1/27 to 16.5/27 of the height.
    for (std::uint64_t y = height / 27; y < height * 33 / 54; ++y) {
        for (std::uint64_t x = width / 64; x < width * 31 / 64; ++x) {
            const bool glyph = (y + 4 + static_cast<std::uint64_t>(text_shift)) % 16 < 10 &&
                               ((x * 7 + (y / 16) * 13) % 11) < 5;
            const int v = glyph ? 0x20 : 0xFB;
            put(x, y, v, v, v);
        }
    }
    // The photo: x from 11/16 to 47/48 of the width, y from 1/4 to 7/12 of the height.
    std::uniform_int_distribution<int> noise(-24, 24);
    const std::uint64_t px = width * 11 / 16, py = height / 4;
    for (std::uint64_t y = py; y < height * 7 / 12; ++y) {
        for (std::uint64_t x = px; x < width * 47 / 48; ++x) {
            put(x, y, 120 + noise(gen) + static_cast<int>((x - px) / 8),
                90 + noise(gen) + static_cast<int>((y - py) / 6), 70 + noise(gen));
        }
    }
    return f;
}

// A video-like picture: 4 x 4 blocks of random colour, opaque.
inline std::vector<std::uint8_t> video_frame(std::uint64_t width, std::uint64_t height,
                                             std::uint32_t seed = 5) {
    std::vector<std::uint8_t> f(width * height * 4);
    std::mt19937 gen(seed);
    const std::uint64_t bx = (width + 3) / 4;
    std::vector<std::uint32_t> colours(bx * ((height + 3) / 4));
    for (auto& c : colours) c = static_cast<std::uint32_t>(gen()) | 0xFF000000u;
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            const std::uint32_t c = colours[(y / 4) * bx + x / 4];
            std::uint8_t* p = f.data() + (y * width + x) * 4;
            p[0] = static_cast<std::uint8_t>(c), p[1] = static_cast<std::uint8_t>(c >> 8);
            p[2] = static_cast<std::uint8_t>(c >> 16), p[3] = static_cast<std::uint8_t>(c >> 24);
        }
    }
    return f;
}

}  // namespace rd::test
