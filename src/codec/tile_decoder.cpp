// The tile decoder: one LZ4 block into a bounded buffer, then RGBA rows into the 0x00RRGGBB
// framebuffer. Every defect makes it ignore data, silently.
#include <lz4.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "codec/tile.h"

namespace rd {
namespace {

static_assert(std::endian::native == std::endian::little, "pixel conversion assumes little endian");

constexpr std::size_t LOCAL_OUTPUT = std::size_t{TILE_SIZE} * TILE_SIZE * 4;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// liblz4 decodes a match offset of 0 as a copy of the output onto itself and reports
// success; such a block is malformed here. Walks the sequences of a block that
// LZ4_decompress_safe has already accepted and reports whether any match has offset 0.
bool has_zero_offset(const std::uint8_t* ip, const std::uint8_t* end) {
    while (ip < end) {
        const unsigned token = *ip++;
        std::size_t literals = token >> 4;
        if (literals == 15) {
            unsigned b = 0;
            do {
                if (ip == end) return false;
                b = *ip++;
                literals += b;
            } while (b == 255);
        }
        if (literals > static_cast<std::size_t>(end - ip)) return false;
        ip += literals;
        if (end - ip < 2) return false;  // the last sequence: literals only
        if (ip[0] == 0 && ip[1] == 0) return true;
        ip += 2;
        if ((token & 15) == 15) {
            unsigned b = 0;
            do {
                if (ip == end) return false;
                b = *ip++;
            } while (b == 255);
        }
    }
    return false;
}

// R, G, B, A bytes to 0x00RRGGBB; a plain loop over 32-bit words that the compiler vectorises.
void convert_row(std::uint32_t* __restrict dst, const std::uint8_t* __restrict src,
                 std::size_t pixels) {
    for (std::size_t c = 0; c < pixels; ++c) {
        std::uint32_t v;
        std::memcpy(&v, src + c * 4, 4);
        dst[c] = ((v & 0xFFu) << 16) | (v & 0xFF00u) | ((v >> 16) & 0xFFu);
    }
}

}  // namespace

void apply_tile(std::span<std::uint32_t> framebuffer, std::uint64_t fb_width, const Tile& tile) {
    // Under 4 bytes there is no raw length; exactly 4 is an empty block, whatever n says.
    if (tile.data.size() <= 4) return;
    const std::uint64_t w = tile.w;
    const std::uint64_t h = tile.h;
    if (w == 0 || h == 0) return;

    // Index of the tile's first pixel. When that row already runs past the framebuffer,
    // nothing of the tile can be written and the block need not be decoded.
    const std::uint64_t total = framebuffer.size();
    std::uint64_t p = 0;
    if (__builtin_mul_overflow(std::uint64_t{tile.y}, fb_width, &p) ||
        __builtin_add_overflow(p, std::uint64_t{tile.x}, &p) || p > total || w > total - p) {
        return;
    }

    const std::uint8_t* block = tile.data.data() + 4;
    const std::size_t block_size = tile.data.size() - 4;
    if (block_size > static_cast<std::size_t>(INT_MAX)) return;

    // The output buffer never exceeds what the tile can write (and the raw length it
    // announces), so a garbled length costs nothing. One block byte decodes to at most 255
    // bytes, which bounds the buffer by what actually arrived. A block that decodes past the
    // buffer is malformed: liblz4 fails it.
    const std::uint64_t n = std::uint64_t{tile.data[0]} | std::uint64_t{tile.data[1]} << 8 |
                            std::uint64_t{tile.data[2]} << 16 | std::uint64_t{tile.data[3]} << 24;
    const std::uint64_t cap = std::min({n, saturating_mul(w * h, 4), (total - p) * 4,
                                        std::uint64_t{INT_MAX}, saturating_mul(block_size, 255)});

    alignas(64) std::uint8_t local[LOCAL_OUTPUT];
    std::unique_ptr<std::uint8_t[]> heap;
    std::uint8_t* raw = local;
    if (cap > sizeof local) {
        heap.reset(new (std::nothrow) std::uint8_t[cap]);
        if (!heap) return;
        raw = heap.get();
    }

    const int decoded =
        LZ4_decompress_safe(reinterpret_cast<const char*>(block), reinterpret_cast<char*>(raw),
                            static_cast<int>(block_size), static_cast<int>(cap));
    if (decoded < 0 || has_zero_offset(block, block + block_size)) return;

    // Only whole rows are written: stop at the first row the decoded bytes do not cover or
    // that would run past the end of the framebuffer.
    const std::uint64_t row_bytes = w * 4;
    const std::uint64_t rows = std::min<std::uint64_t>(h, static_cast<std::uint64_t>(decoded) / row_bytes);
    const std::uint8_t* src = raw;
    for (std::uint64_t i = 0; i < rows; ++i, src += row_bytes) {
        if (w > total - p) break;
        convert_row(framebuffer.data() + p, src, w);
        if (fb_width > total - p) break;
        p += fb_width;
    }
}

}  // namespace rd
