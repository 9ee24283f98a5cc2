// The tile encoder: exact row comparison against the previous frame, then one LZ4 block per
// changed tile.
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "codec/tile.h"

namespace rd {
namespace {

constexpr std::size_t MAX_RAW = std::size_t{TILE_SIZE} * TILE_SIZE * 4;
constexpr std::size_t MAX_PAYLOAD = 4 + LZ4_COMPRESSBOUND(MAX_RAW);

// Working memory, reused for every tile of one call: the gathered rows and the
// payload as it is built (raw length, then the block). Only the finished payload is copied
// into the tile's own vector, so each tile costs exactly one allocation of exactly its size.
struct Scratch {
    alignas(64) std::uint8_t raw[MAX_RAW];
    alignas(64) std::uint8_t payload[MAX_PAYLOAD];
};

bool rows_equal(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t stride,
                std::size_t row_bytes, std::uint32_t rows) {
    for (std::uint32_t i = 0; i < rows; ++i, a += stride, b += stride) {
        if (std::memcmp(a, b, row_bytes) != 0) return false;
    }
    return true;
}

}  // namespace

Result<std::vector<Tile>> encode_frame(std::optional<std::span<const std::uint8_t>> previous,
                                       std::span<const std::uint8_t> current, std::uint64_t width,
                                       std::uint64_t height) {
    if (width == 0 || height == 0) return std::vector<Tile>{};

    // Tile coordinates travel as 32-bit values, and the frame must hold every pixel the grid
    // names: anything else would make the row offsets below point outside `current`.
    std::uint64_t frame_bytes = 0;
    if (width > std::numeric_limits<std::uint32_t>::max() ||
        height > std::numeric_limits<std::uint32_t>::max() ||
        __builtin_mul_overflow(width, height, &frame_bytes) ||
        __builtin_mul_overflow(frame_bytes, std::uint64_t{4}, &frame_bytes) ||
        current.size() != frame_bytes) {
        return fail(ErrorKind::InvalidInput,
                    "frame of " + std::to_string(current.size()) + " bytes does not match " +
                        std::to_string(width) + "x" + std::to_string(height) + " pixels");
    }

    // A previous frame of the same length as a validated current one covers the same grid.
    const std::uint8_t* prev =
        previous && previous->size() == current.size() ? previous->data() : nullptr;
    const std::uint8_t* cur = current.data();
    const std::uint64_t stride = width * 4;
    const std::uint64_t tiles_x = (width + TILE_SIZE - 1) / TILE_SIZE;
    const std::uint64_t tiles_y = (height + TILE_SIZE - 1) / TILE_SIZE;

    std::vector<Tile> tiles;
    try {
        if (!prev) tiles.reserve(tiles_x * tiles_y);
        Scratch scratch;  // on the stack: about 33 KB, left uninitialised

        for (std::uint64_t r = 0; r < tiles_y; ++r) {
            const auto y = static_cast<std::uint32_t>(r * TILE_SIZE);
            const auto h = static_cast<std::uint32_t>(std::min<std::uint64_t>(TILE_SIZE, height - y));
            // Whole screen rows first: a band of tiles whose rows all match is skipped at the
            // speed of one memcmp per row, and in a band that changed, every tile is equal
            // above its first differing screen row, so the tiles compare from there down.
            std::uint32_t from = 0;
            if (prev) {
                const std::uint64_t band = std::uint64_t{y} * stride;
                while (from < h && std::memcmp(prev + band + from * stride,
                                               cur + band + from * stride, stride) == 0) {
                    ++from;
                }
                if (from == h) continue;
            }
            for (std::uint64_t c = 0; c < tiles_x; ++c) {
                const auto x = static_cast<std::uint32_t>(c * TILE_SIZE);
                const auto w =
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(TILE_SIZE, width - x));
                const std::size_t row_bytes = std::size_t{w} * 4;
                const std::uint64_t first = std::uint64_t{y} * stride + std::uint64_t{x} * 4;

                if (prev && rows_equal(prev + first + from * stride, cur + first + from * stride,
                                       stride, row_bytes, h - from)) {
                    continue;
                }

                const std::size_t raw_len = row_bytes * h;
                const std::uint8_t* src = cur + first;
                for (std::uint32_t i = 0; i < h; ++i, src += stride) {
                    std::memcpy(scratch.raw + i * row_bytes, src, row_bytes);
                }

                const int block_len = LZ4_compress_default(
                    reinterpret_cast<const char*>(scratch.raw),
                    reinterpret_cast<char*>(scratch.payload + 4), static_cast<int>(raw_len),
                    static_cast<int>(MAX_PAYLOAD - 4));
                if (block_len <= 0) {
                    // Cannot happen with a bound-sized destination; reported rather than
                    // sending a tile the viewer would ignore.
                    return fail(ErrorKind::Other, "LZ4 compression failed");
                }
                const auto n = static_cast<std::uint32_t>(raw_len);
                scratch.payload[0] = static_cast<std::uint8_t>(n);
                scratch.payload[1] = static_cast<std::uint8_t>(n >> 8);
                scratch.payload[2] = static_cast<std::uint8_t>(n >> 16);
                scratch.payload[3] = static_cast<std::uint8_t>(n >> 24);

                tiles.push_back(Tile{x, y, w, h,
                                     std::vector<std::uint8_t>(scratch.payload,
                                                               scratch.payload + 4 + block_len)});
            }
        }
    } catch (const std::bad_alloc&) {
        return fail(ErrorKind::Other, "out of memory while encoding a frame");
    }
    return tiles;
}

}  // namespace rd
