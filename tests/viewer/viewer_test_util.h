#pragma once
// Loopback connections and tiles for the viewer's tests.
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
#include "platform/net.h"
#include "protocol/messages.h"

namespace rd::test {

// Polls `cond` until it holds or `timeout` passes (portable: the Windows tests have no
// rd_test_support).
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A listener on 127.0.0.1 with a free port, standing in for a host or a relay server.
inline Listener loopback_listener() {
    EXPECT_TRUE(init_sockets());
    auto l = Listener::bind("127.0.0.1", 0);
    EXPECT_TRUE(l) << l.error().message;
    return std::move(*l);
}

inline std::string address_of(const Listener& l) {
    return "127.0.0.1:" + std::to_string(l.local_port());
}

// Both ends of one loopback TCP connection.
inline std::pair<Stream, Stream> loopback_pair() {
    Listener l = loopback_listener();
    auto client = connect_tcp(address_of(l));
    EXPECT_TRUE(client) << client.error().message;
    auto server = l.accept();
    EXPECT_TRUE(server) << server.error().message;
    return {std::move(*client), std::move(*server)};
}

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
