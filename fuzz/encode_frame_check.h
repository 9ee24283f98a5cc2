#pragma once
// One encoder case from arbitrary bytes, and the check that what encode_frame made is right:
// exactly the tiles that changed, in row-major order, each payload announcing its raw length
// and holding one LZ4 block that LZ4_decompress_safe decodes alone, into a buffer of its own,
// to exactly the tile's rows. Shared by the fuzz target and the codec tests, which run it over
// the committed corpus.
//
// Input layout:
//   byte 0   width - 1            (1 to 256 pixels)
//   byte 1   height - 1           (1 to 256 pixels)
//   byte 2   low 4 bits: hc_level (0 to 15; above 12 counts as 12)
//            high 4 bits: threads - 1 (1 to 16)
//   byte 3   0: no previous frame (every tile is sent)
//            otherwise a previous frame equal to the current one except in the tiles t
//            (row-major index) whose bit t % 8 of byte 3 is set: one byte of each such tile
//            differs, in its last row
//   rest     the current frame's bytes, repeated to fill it (all zero when there are none)
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/tile.h"

namespace rd::fuzz {

struct EncodeCase {
    std::uint64_t width = 0, height = 0;
    EncodeOptions options;
    std::uint8_t changed_mask = 0;
    std::vector<std::uint8_t> current, previous;
};

// Sets `previous` from `current` and `changed_mask` (see the input layout above).
inline void make_previous(EncodeCase& c) {
    c.previous.clear();
    if (c.changed_mask == 0) return;
    c.previous = c.current;
    std::uint64_t t = 0;
    for (std::uint64_t y = 0; y < c.height; y += TILE_SIZE) {
        for (std::uint64_t x = 0; x < c.width; x += TILE_SIZE, ++t) {
            if (!((c.changed_mask >> (t % 8)) & 1)) continue;
            const std::uint64_t last_row = std::min(y + TILE_SIZE, c.height) - 1;
            const std::uint64_t px = x + t % std::min<std::uint64_t>(TILE_SIZE, c.width - x);
            c.previous[(last_row * c.width + px) * 4 + t % 4] ^= 0x5A;
        }
    }
}

inline bool parse_encode_case(const std::uint8_t* data, std::size_t size, EncodeCase& c) {
    if (size < 4) return false;
    c.width = std::uint64_t{data[0]} + 1;
    c.height = std::uint64_t{data[1]} + 1;
    c.options.hc_level = data[2] & 15;
    c.options.threads = (data[2] >> 4) + 1u;
    c.changed_mask = data[3];
    c.current.assign(c.width * c.height * 4, 0);
    if (size > 4) {
        for (std::size_t i = 0; i < c.current.size(); ++i) {
            c.current[i] = data[4 + i % (size - 4)];
        }
    }
    make_previous(c);
    return true;
}

// Empty when the encoding is right, else what is wrong with it.
inline std::string check_encode_case(const EncodeCase& c) {
    auto tiles = c.previous.empty()
                     ? encode_frame(std::nullopt, c.current, c.width, c.height, c.options)
                     : encode_frame(std::span<const std::uint8_t>(c.previous), c.current, c.width,
                                    c.height, c.options);
    if (!tiles) return "encode_frame failed: " + tiles.error().message;

    std::size_t k = 0;
    std::uint64_t t = 0;
    std::vector<std::uint8_t> rows, decoded;
    for (std::uint64_t y = 0; y < c.height; y += TILE_SIZE) {
        for (std::uint64_t x = 0; x < c.width; x += TILE_SIZE, ++t) {
            if (!c.previous.empty() && !((c.changed_mask >> (t % 8)) & 1)) continue;
            const std::string at = "tile " + std::to_string(t) + ": ";
            if (k == tiles->size()) return at + "missing";
            const Tile& tile = (*tiles)[k++];
            const std::uint64_t w = std::min<std::uint64_t>(TILE_SIZE, c.width - x);
            const std::uint64_t h = std::min<std::uint64_t>(TILE_SIZE, c.height - y);
            if (tile.x != x || tile.y != y || tile.w != w || tile.h != h) {
                return at + "at " + std::to_string(tile.x) + "," + std::to_string(tile.y) +
                       " size " + std::to_string(tile.w) + "x" + std::to_string(tile.h);
            }
            const std::uint64_t raw_len = w * h * 4;
            if (tile.data.size() < 5) return at + "payload of " + std::to_string(tile.data.size());
            const std::uint64_t n = std::uint64_t{tile.data[0]} | std::uint64_t{tile.data[1]} << 8 |
                                    std::uint64_t{tile.data[2]} << 16 |
                                    std::uint64_t{tile.data[3]} << 24;
            if (n != raw_len) return at + "raw length " + std::to_string(n);

            rows.clear();
            for (std::uint64_t i = 0; i < h; ++i) {
                const auto* row = c.current.data() + ((y + i) * c.width + x) * 4;
                rows.insert(rows.end(), row, row + w * 4);
            }
            // Room to spare, so a block that decodes too long shows.
            decoded.assign(raw_len + 64, 0);
            const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(tile.data.data() + 4),
                                                reinterpret_cast<char*>(decoded.data()),
                                                static_cast<int>(tile.data.size() - 4),
                                                static_cast<int>(decoded.size()));
            if (got != static_cast<int>(raw_len)) {
                return at + "block decodes to " + std::to_string(got) + " bytes alone";
            }
            decoded.resize(raw_len);
            if (decoded != rows) return at + "block decodes to other pixels";
        }
    }
    if (k != tiles->size()) return std::to_string(tiles->size() - k) + " tiles too many";
    return {};
}

}  // namespace rd::fuzz
