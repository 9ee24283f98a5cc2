// The tile encoder: exact row comparison against the previous frame, then one LZ4 block per
// changed tile.
//
// Each block comes from a compression state set up afresh for its tile, so the block refers
// to nothing outside itself and decodes alone with LZ4_decompress_safe. The fast path clears
// an LZ4_stream_t (LZ4_initStream) and compresses with LZ4_compress_fast_continue: that takes
// LZ4's 32-bit-table path with no dictionary to guard, where LZ4_compress_default takes, on an
// input under 64 KB, its 16-bit-table path, which finds far fewer matches in a 64 x 64 tile of
// small repeating blocks (3.2x the bytes on a video-like frame) and is slower. Measured on the
// same tiles, clearing the 16 KB state per tile is also faster than LZ4_resetStream_fast, whose
// stale table entries push the compressor onto its slower small-dictionary path, for the same
// bytes within 0.4 %. The HC state (about 256 KB) is too large to clear per tile; it belongs
// to the encoding thread and is restarted with LZ4_resetStreamHC_fast, which gives the same
// bytes as a cleared one.
#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "codec/tile.h"

namespace rd {
namespace {

constexpr std::size_t MAX_RAW = std::size_t{TILE_SIZE} * TILE_SIZE * 4;
constexpr std::size_t MAX_PAYLOAD = 4 + LZ4_COMPRESSBOUND(MAX_RAW);

// Helper threads never outnumber this, nor the changed tiles over TILES_PER_THREAD: starting a
// thread costs about as much as compressing a few tiles.
constexpr unsigned MAX_THREADS = 64;
constexpr std::size_t TILES_PER_THREAD = 8;
// Tiles a thread takes from the shared list at a time.
constexpr std::size_t CHUNK = 4;

// Working memory, reused for every tile one thread compresses: the gathered rows, the fast
// compression state and the payload as it is built (raw length, then the block). Only the
// finished payload is copied into the tile's own vector, so each tile costs exactly one
// allocation of exactly its size.
struct Scratch {
    alignas(64) std::uint8_t raw[MAX_RAW];
    alignas(64) std::uint8_t payload[MAX_PAYLOAD];
    LZ4_stream_t stream;
};

// The encoding thread's HC state: allocated on its first HC tile, freed when the thread ends.
struct HcStateFree {
    void operator()(LZ4_streamHC_t* s) const { LZ4_freeStreamHC(s); }
};
thread_local std::unique_ptr<LZ4_streamHC_t, HcStateFree> hc_stream;

// Compresses `raw` into `out` as one self-contained block; 0 on failure.
int compress_block(const std::uint8_t* raw, int raw_len, std::uint8_t* out, int capacity,
                   int hc_level, LZ4_stream_t& stream) {
    const auto* src = reinterpret_cast<const char*>(raw);
    auto* dst = reinterpret_cast<char*>(out);
    if (hc_level > 0) {
        if (!hc_stream) {
            hc_stream.reset(LZ4_createStreamHC());
            if (!hc_stream) return 0;
        }
        LZ4_resetStreamHC_fast(hc_stream.get(), hc_level);
        return LZ4_compress_HC_continue(hc_stream.get(), src, dst, raw_len, capacity);
    }
    LZ4_initStream(&stream, sizeof stream);
    return LZ4_compress_fast_continue(&stream, src, dst, raw_len, capacity, 1);
}

struct Cell {
    std::uint32_t x, y, w, h;
};

// Gathers the cell's rows of `cur` (row length `stride` bytes) and compresses them into a
// tile. Throws std::bad_alloc only.
Result<Tile> make_tile(const std::uint8_t* cur, std::uint64_t stride, const Cell& c, int hc_level,
                       Scratch& scratch) {
    const std::size_t row_bytes = std::size_t{c.w} * 4;
    const std::size_t raw_len = row_bytes * c.h;
    const std::uint8_t* src = cur + std::uint64_t{c.y} * stride + std::uint64_t{c.x} * 4;
    for (std::uint32_t i = 0; i < c.h; ++i, src += stride) {
        std::memcpy(scratch.raw + i * row_bytes, src, row_bytes);
    }

    const int block_len =
        compress_block(scratch.raw, static_cast<int>(raw_len), scratch.payload + 4,
                       static_cast<int>(MAX_PAYLOAD - 4), hc_level, scratch.stream);
    if (block_len <= 0) {
        // Cannot happen with a bound-sized destination (short of the HC state's allocation);
        // reported rather than sending a tile the viewer would ignore.
        return fail(ErrorKind::Other, "LZ4 compression failed");
    }
    const auto n = static_cast<std::uint32_t>(raw_len);
    scratch.payload[0] = static_cast<std::uint8_t>(n);
    scratch.payload[1] = static_cast<std::uint8_t>(n >> 8);
    scratch.payload[2] = static_cast<std::uint8_t>(n >> 16);
    scratch.payload[3] = static_cast<std::uint8_t>(n >> 24);
    return Tile{c.x, c.y, c.w, c.h,
                std::vector<std::uint8_t>(scratch.payload, scratch.payload + 4 + block_len)};
}

bool rows_equal(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t stride,
                std::size_t row_bytes, std::uint32_t rows) {
    for (std::uint32_t i = 0; i < rows; ++i, a += stride, b += stride) {
        if (std::memcmp(a, b, row_bytes) != 0) return false;
    }
    return true;
}

// Calls visit(cell) for every changed tile in row-major order (every tile when `prev` is
// null); stops early when visit returns false.
template <class Visit>
void for_each_changed(const std::uint8_t* prev, const std::uint8_t* cur, std::uint64_t width,
                      std::uint64_t height, Visit&& visit) {
    const std::uint64_t stride = width * 4;
    const std::uint64_t tiles_x = (width + TILE_SIZE - 1) / TILE_SIZE;
    const std::uint64_t tiles_y = (height + TILE_SIZE - 1) / TILE_SIZE;
    for (std::uint64_t r = 0; r < tiles_y; ++r) {
        const auto y = static_cast<std::uint32_t>(r * TILE_SIZE);
        const auto h = static_cast<std::uint32_t>(std::min<std::uint64_t>(TILE_SIZE, height - y));
        // Whole screen rows first: a band of tiles whose rows all match is skipped at the
        // speed of one memcmp per row, and in a band that changed, every tile is equal
        // above its first differing screen row, so the tiles compare from there down.
        std::uint32_t from = 0;
        if (prev) {
            const std::uint64_t band = std::uint64_t{y} * stride;
            while (from < h && std::memcmp(prev + band + from * stride, cur + band + from * stride,
                                           stride) == 0) {
                ++from;
            }
            if (from == h) continue;
        }
        for (std::uint64_t c = 0; c < tiles_x; ++c) {
            const auto x = static_cast<std::uint32_t>(c * TILE_SIZE);
            const auto w =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(TILE_SIZE, width - x));
            const std::uint64_t first = std::uint64_t{y} * stride + std::uint64_t{x} * 4;
            if (prev && rows_equal(prev + first + from * stride, cur + first + from * stride,
                                   stride, std::size_t{w} * 4, h - from)) {
                continue;
            }
            if (!visit(Cell{x, y, w, h})) return;
        }
    }
}

// The changed tiles compressed on `threads` threads, the calling one included: each takes the next
// few cells of the list and writes its tiles to their own slots, so the order stays that of the
// list.
Result<std::vector<Tile>> compress_parallel(const std::vector<Cell>& cells, const std::uint8_t* cur,
                                            std::uint64_t stride, int hc_level, unsigned threads) {
    std::vector<Tile> tiles(cells.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_lock;
    std::optional<Error> error;

    // Runs on every thread; catches everything it can throw, so nothing crosses a thread.
    auto work = [&]() noexcept {
        try {
            auto scratch = std::make_unique<Scratch>();
            while (!failed.load(std::memory_order_relaxed)) {
                const std::size_t begin = next.fetch_add(CHUNK, std::memory_order_relaxed);
                if (begin >= cells.size()) return;
                const std::size_t end = std::min(cells.size(), begin + CHUNK);
                for (std::size_t i = begin; i < end; ++i) {
                    auto tile = make_tile(cur, stride, cells[i], hc_level, *scratch);
                    if (!tile) {
                        const std::lock_guard lock(error_lock);
                        if (!error) error = std::move(tile.error());
                        failed = true;
                        return;
                    }
                    tiles[i] = std::move(*tile);
                }
            }
        } catch (const std::bad_alloc&) {
            const std::lock_guard lock(error_lock);
            if (!error) error = Error{ErrorKind::Other, "out of memory while encoding a frame", 0};
            failed = true;
        }
    };

    std::vector<std::thread> helpers;
    try {
        helpers.reserve(threads - 1);
        for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers than asked for: the threads that did start share the work.
    } catch (const std::bad_alloc&) {
    }
    work();
    for (std::thread& t : helpers) t.join();
    if (error) return fail(std::move(*error));
    return tiles;
}

}  // namespace

Result<std::vector<Tile>> encode_frame(std::optional<std::span<const std::uint8_t>> previous,
                                       std::span<const std::uint8_t> current, std::uint64_t width,
                                       std::uint64_t height, const EncodeOptions& options) {
    if (width == 0 || height == 0) return std::vector<Tile>{};

    // Tile coordinates travel as 32-bit values, and the frame must hold every pixel the grid
    // names: anything else would make the row offsets below point outside `current`.
    std::uint64_t frame_bytes = 0;
    if (width > std::numeric_limits<std::uint32_t>::max() ||
        height > std::numeric_limits<std::uint32_t>::max() ||
        __builtin_mul_overflow(width, height, &frame_bytes) ||
        __builtin_mul_overflow(frame_bytes, std::uint64_t{4}, &frame_bytes) ||
        current.size() != frame_bytes) {
        return fail(ErrorKind::InvalidInput, "frame of " + std::to_string(current.size()) +
                                                 " bytes does not match " + std::to_string(width) +
                                                 "x" + std::to_string(height) + " pixels");
    }

    const int hc_level = std::clamp(options.hc_level, 0, LZ4HC_CLEVEL_MAX);
    const unsigned threads = std::clamp(options.threads, 1u, MAX_THREADS);

    // A previous frame of the same length as a validated current one covers the same grid.
    const std::uint8_t* prev =
        previous && previous->size() == current.size() ? previous->data() : nullptr;
    const std::uint8_t* cur = current.data();
    const std::uint64_t stride = width * 4;
    const std::uint64_t grid_tiles =
        ((width + TILE_SIZE - 1) / TILE_SIZE) * ((height + TILE_SIZE - 1) / TILE_SIZE);

    try {
        if (threads > 1) {
            // Find the changed tiles first, then share their compression out.
            std::vector<Cell> cells;
            if (!prev) cells.reserve(grid_tiles);
            for_each_changed(prev, cur, width, height, [&](const Cell& c) {
                cells.push_back(c);
                return true;
            });
            const auto useful = static_cast<unsigned>(std::min<std::size_t>(
                threads, (cells.size() + TILES_PER_THREAD - 1) / TILES_PER_THREAD));
            return compress_parallel(cells, cur, stride, hc_level, std::max(useful, 1u));
        }

        // One thread: each tile is compressed right after its rows were compared, while they
        // are still in cache.
        std::vector<Tile> tiles;
        if (!prev) tiles.reserve(grid_tiles);
        Scratch scratch;  // on the stack: about 49 KB, left uninitialised
        std::optional<Error> error;
        for_each_changed(prev, cur, width, height, [&](const Cell& c) {
            auto tile = make_tile(cur, stride, c, hc_level, scratch);
            if (!tile) {
                error = std::move(tile.error());
                return false;
            }
            tiles.push_back(std::move(*tile));
            return true;
        });
        if (error) return fail(std::move(*error));
        return tiles;
    } catch (const std::bad_alloc&) {
        return fail(ErrorKind::Other, "out of memory while encoding a frame");
    }
}

Result<std::vector<Tile>> encode_frame(std::optional<std::span<const std::uint8_t>> previous,
                                       std::span<const std::uint8_t> current, std::uint64_t width,
                                       std::uint64_t height) {
    return encode_frame(previous, current, width, height, EncodeOptions{});
}

}  // namespace rd
