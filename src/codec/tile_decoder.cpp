// The tile decoder: one LZ4 block into a bounded buffer, then RGBA rows into the 0x00RRGGBB
// framebuffer. Every defect makes it ignore data, silently.
#include <lz4.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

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

// Where a tile lands and how much of it can be decoded at most; none when it is ignored
// before decoding.
struct Plan {
    std::uint64_t p;  // index of the tile's first pixel
    std::uint64_t w, h;
    std::uint64_t cap;  // output bytes
    const std::uint8_t* block;
    std::size_t block_size;
};

std::optional<Plan> plan(std::uint64_t total, std::uint64_t fb_width, const TileView& tile) {
    // Under 4 bytes there is no raw length; exactly 4 is an empty block, whatever n says.
    if (tile.data.size() <= 4) return std::nullopt;
    const std::uint64_t w = tile.w;
    const std::uint64_t h = tile.h;
    if (w == 0 || h == 0) return std::nullopt;

    // Index of the tile's first pixel. When that row already runs past the framebuffer,
    // nothing of the tile can be written and the block need not be decoded.
    std::uint64_t p = 0;
    if (__builtin_mul_overflow(std::uint64_t{tile.y}, fb_width, &p) ||
        __builtin_add_overflow(p, std::uint64_t{tile.x}, &p) || p > total || w > total - p) {
        return std::nullopt;
    }

    const std::size_t block_size = tile.data.size() - 4;
    if (block_size > static_cast<std::size_t>(INT_MAX)) return std::nullopt;

    // The output buffer never exceeds what the tile can write (and the raw length it
    // announces), so a garbled length costs nothing. One block byte decodes to at most 255
    // bytes, which bounds the buffer by what actually arrived. A block that decodes past the
    // buffer is malformed: liblz4 fails it.
    const std::uint64_t n = std::uint64_t{tile.data[0]} | std::uint64_t{tile.data[1]} << 8 |
                            std::uint64_t{tile.data[2]} << 16 | std::uint64_t{tile.data[3]} << 24;
    const std::uint64_t cap = std::min({n, saturating_mul(w * h, 4), (total - p) * 4,
                                        std::uint64_t{INT_MAX}, saturating_mul(block_size, 255)});
    return Plan{p, w, h, cap, tile.data.data() + 4, block_size};
}

// Decodes the block into `raw` (plan.cap bytes): the number of whole tile rows it covers, or
// none when the block is malformed.
std::optional<std::uint64_t> decode_rows(const Plan& plan, std::uint8_t* raw) {
    const int decoded =
        LZ4_decompress_safe(reinterpret_cast<const char*>(plan.block), reinterpret_cast<char*>(raw),
                            static_cast<int>(plan.block_size), static_cast<int>(plan.cap));
    if (decoded < 0 || has_zero_offset(plan.block, plan.block + plan.block_size)) {
        return std::nullopt;
    }
    return std::min<std::uint64_t>(plan.h, static_cast<std::uint64_t>(decoded) / (plan.w * 4));
}

// Writes tile rows [begin, end) of `raw` from framebuffer index `p` on. Only whole rows are
// written: it stops at the first row that would run past the end of the framebuffer.
void write_decoded(std::span<std::uint32_t> framebuffer, std::uint64_t fb_width, std::uint64_t p,
                   std::uint64_t w, const std::uint8_t* raw, std::uint64_t begin,
                   std::uint64_t end) {
    const std::uint64_t total = framebuffer.size();
    const std::uint64_t row_bytes = w * 4;
    if (begin > 0) {
        std::uint64_t skip = 0;
        if (__builtin_mul_overflow(begin, fb_width, &skip) || __builtin_add_overflow(p, skip, &p)) {
            return;
        }
    }
    const std::uint8_t* src = raw + begin * row_bytes;
    for (std::uint64_t i = begin; i < end; ++i, src += row_bytes) {
        if (p > total || w > total - p) break;
        convert_row(framebuffer.data() + p, src, w);
        if (fb_width > total - p) break;
        p += fb_width;
    }
}

}  // namespace

std::uint64_t tile_decode_pixels(std::uint64_t total, std::uint64_t fb_width,
                                 const TileView& tile) {
    const auto pl = plan(total, fb_width, tile);
    return pl ? (pl->cap + 3) / 4 : 0;
}

void apply_tile(std::span<std::uint32_t> framebuffer, std::uint64_t fb_width, const Tile& tile) {
    apply_tile(framebuffer, fb_width, view_of(tile));
}

void apply_tile(std::span<std::uint32_t> framebuffer, std::uint64_t fb_width,
                const TileView& tile) {
    const auto pl = plan(framebuffer.size(), fb_width, tile);
    if (!pl) return;
    alignas(64) std::uint8_t local[LOCAL_OUTPUT];
    std::unique_ptr<std::uint8_t[]> heap;
    std::uint8_t* raw = local;
    if (pl->cap > sizeof local) {
        heap.reset(new (std::nothrow) std::uint8_t[pl->cap]);
        if (!heap) return;
        raw = heap.get();
    }
    const auto rows = decode_rows(*pl, raw);
    if (!rows) return;
    write_decoded(framebuffer, fb_width, pl->p, pl->w, raw, 0, *rows);
}

DecodedTile DecodedTile::decode(std::uint64_t total, std::uint64_t fb_width, const TileView& tile) {
    DecodedTile d;
    const auto pl = plan(total, fb_width, tile);
    if (!pl || pl->cap == 0) return d;
    d.raw_.reset(new (std::nothrow) std::uint8_t[pl->cap]);
    if (!d.raw_) return d;
    const auto rows = decode_rows(*pl, d.raw_.get());
    if (!rows || *rows == 0) {
        d.raw_.reset();
        return d;
    }
    d.p_ = pl->p;
    d.w_ = pl->w;
    d.rows_ = *rows;
    return d;
}

void DecodedTile::write_rows(std::span<std::uint32_t> framebuffer, std::uint64_t fb_width,
                             std::uint64_t begin, std::uint64_t end) const {
    end = std::min(end, rows_);
    if (begin >= end) return;
    write_decoded(framebuffer, fb_width, p_, w_, raw_.get(), begin, end);
}

}  // namespace rd
