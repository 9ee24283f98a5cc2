#pragma once
// Tiles and messages for the viewer's tests, beside the shared loopback helpers.
#include <gtest/gtest.h>
#include <lz4.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/tile.h"
#include "loopback.h"
#include "platform/net.h"
#include "protocol/messages.h"

namespace rd::test {

// A w x h tile (at most 64 x 64) at (x, y) of one colour 0x00RRGGBB.
inline Tile solid_tile(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                       std::uint32_t xrgb) {
    std::vector<std::uint8_t> rgba;
    for (std::uint32_t i = 0; i < w * h; ++i) {
        rgba.insert(rgba.end(),
                    {static_cast<std::uint8_t>(xrgb >> 16), static_cast<std::uint8_t>(xrgb >> 8),
                     static_cast<std::uint8_t>(xrgb), 0xFF});
    }
    auto tiles = encode_frame(std::nullopt, rgba, w, h);
    EXPECT_TRUE(tiles && tiles->size() == 1);
    Tile t = std::move(tiles->front());
    t.x = x;
    t.y = y;
    return t;
}

// One LZ4 block of `raw`.
inline std::vector<std::uint8_t> lz4_block(const std::vector<std::uint8_t>& raw) {
    std::vector<std::uint8_t> out(
        static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                       reinterpret_cast<char*>(out.data()),
                                       static_cast<int>(raw.size()), static_cast<int>(out.size()));
    EXPECT_GT(n, 0);
    out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return out;
}

inline ServerMsg hello(std::uint32_t w, std::uint32_t h) {
    return {ServerMsg::Hello{w, h, Perms{true, true, false, false}}};
}
inline ServerMsg frame(std::vector<Tile> tiles) { return {ServerMsg::Frame{std::move(tiles)}}; }

}  // namespace rd::test
