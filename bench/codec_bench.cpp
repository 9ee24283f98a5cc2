// Tile codec benchmarks on 1920 x 1080 desktop frames. Each codec figure runs beside its
// floor, the bare library or memory call it cannot beat, on the same bytes; the closing
// table prints every figure as a ratio to its floor.
//
//   codec_bench [--corpus=DIR] [benchmark flags]
//
// DIR holds desktop-1.rgba and desktop-2.rgba (bench/make_corpus.sh); without them the
// frames are synthetic, and the output says so.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/tile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t W = 1920, H = 1080;
constexpr std::uint64_t FRAME_BYTES = W * H * 4;
constexpr std::uint64_t TS = rd::TILE_SIZE;
constexpr std::uint64_t TILES_X = (W + TS - 1) / TS, TILES_Y = (H + TS - 1) / TS;

struct Cell {
    std::uint64_t x, y, w, h;
};

std::vector<Cell> grid() {
    std::vector<Cell> cells;
    for (std::uint64_t y = 0; y < H; y += TS) {
        for (std::uint64_t x = 0; x < W; x += TS) {
            cells.push_back({x, y, std::min(TS, W - x), std::min(TS, H - y)});
        }
    }
    return cells;
}

bool tile_equal(const Bytes& a, const Bytes& b, const Cell& c) {
    for (std::uint64_t i = 0; i < c.h; ++i) {
        const std::uint64_t off = ((c.y + i) * W + c.x) * 4;
        if (std::memcmp(a.data() + off, b.data() + off, c.w * 4) != 0) return false;
    }
    return true;
}

void copy_tile(Bytes& dst, const Cell& to, const Bytes& src, const Cell& from) {
    for (std::uint64_t i = 0; i < to.h; ++i) {
        std::memcpy(dst.data() + ((to.y + i) * W + to.x) * 4,
                    src.data() + ((from.y + i) * W + from.x) * 4, to.w * 4);
    }
}

bool read_frame(const std::string& path, Bytes& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(FRAME_BYTES, 0);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(FRAME_BYTES));
    return f.gcount() == static_cast<std::streamsize>(FRAME_BYTES) && f.peek() == EOF;
}

// A stand-in desktop: gradient background, light windows with rows of dark glyph-like
// strokes, and a noisy photo region; the second frame shifts the text by a line.
Bytes synthetic_frame(int text_shift) {
    Bytes f(FRAME_BYTES);
    std::mt19937 gen(42);
    auto put = [&](std::uint64_t x, std::uint64_t y, std::uint8_t r, std::uint8_t g,
                   std::uint8_t b) {
        std::uint8_t* p = f.data() + (y * W + x) * 4;
        p[0] = r, p[1] = g, p[2] = b, p[3] = 0xFF;
    };
    for (std::uint64_t y = 0; y < H; ++y) {
        for (std::uint64_t x = 0; x < W; ++x) {
            put(x, y, 0x1d, static_cast<std::uint8_t>(0x35 + y * 0x46 / H),
                static_cast<std::uint8_t>(0x57 + y * 0x46 / H));
        }
    }
    for (std::uint64_t y = 40; y < 660; ++y) {
        for (std::uint64_t x = 30; x < 930; ++x) {
            const bool glyph = (y - 60 + text_shift) % 16 < 10 && ((x * 7 + (y / 16) * 13) % 11) < 5;
            const std::uint8_t v = glyph ? 0x20 : 0xFB;
            put(x, y, v, v, v);
        }
    }
    std::uniform_int_distribution<int> noise(-24, 24);
    for (std::uint64_t y = 250; y < 630; ++y) {
        for (std::uint64_t x = 1320; x < 1880; ++x) {
            put(x, y, static_cast<std::uint8_t>(120 + noise(gen) + (x - 1320) / 8),
                static_cast<std::uint8_t>(90 + noise(gen) + (y - 250) / 6),
                static_cast<std::uint8_t>(70 + noise(gen)));
        }
    }
    return f;
}

struct Corpus {
    std::string source;
    Bytes base;        // the desktop
    Bytes same;        // an equal copy (no change)
    Bytes one_tile;    // one pixel of one tile changed: a caret blink
    Bytes quarter;     // every fourth tile replaced by other content
    std::vector<Cell> cells;
    std::vector<Cell> quarter_cells;  // the tiles that differ in `quarter`
};

Corpus make_corpus(const std::string& dir) {
    Corpus c;
    c.cells = grid();
    Bytes second;
    if (read_frame(dir + "/desktop-1.rgba", c.base) && read_frame(dir + "/desktop-2.rgba", second)) {
        c.source = "desktop frames from " + dir;
    } else {
        c.base = synthetic_frame(0);
        second = synthetic_frame(3);
        c.source = "SYNTHETIC frames (no desktop-1.rgba/desktop-2.rgba in " + dir +
                   "; run bench/make_corpus.sh " + dir + ")";
    }
    c.same = c.base;
    c.one_tile = c.base;
    c.one_tile[((500 * W) + 700) * 4] ^= 0xFF;

    // Every fourth tile takes its content from the second frame where that differs, else from
    // the tile below it, so the changed tiles hold real screen content.
    c.quarter = c.base;
    for (std::size_t i = 0; i < c.cells.size(); i += 4) {
        const Cell& t = c.cells[i];
        if (!tile_equal(c.base, second, t)) {
            copy_tile(c.quarter, t, second, t);
        } else {
            const Cell below{t.x, (t.y + TS) % (TILES_Y * TS - TS), t.w, t.h};
            copy_tile(c.quarter, t, c.base, below);
        }
        if (tile_equal(c.base, c.quarter, t)) c.quarter[(t.y * W + t.x) * 4] ^= 0xFF;
        c.quarter_cells.push_back(t);
    }
    return c;
}

Corpus* corpus = nullptr;

// Floors: bare LZ4 and memory calls over the same bytes.

void gather_and_compress(benchmark::State& state, const Bytes& frame,
                         const std::vector<Cell>& cells) {
    std::vector<char> raw(TS * TS * 4), out(LZ4_COMPRESSBOUND(TS * TS * 4));
    for (auto _ : state) {
        for (const Cell& c : cells) {
            for (std::uint64_t i = 0; i < c.h; ++i) {
                std::memcpy(raw.data() + i * c.w * 4, frame.data() + ((c.y + i) * W + c.x) * 4,
                            c.w * 4);
            }
            benchmark::DoNotOptimize(LZ4_compress_default(raw.data(), out.data(),
                                                          static_cast<int>(c.w * c.h * 4),
                                                          static_cast<int>(out.size())));
        }
        benchmark::ClobberMemory();
    }
}

void floor_gather_compress_all(benchmark::State& state) {
    gather_and_compress(state, corpus->base, corpus->cells);
    state.SetBytesProcessed(state.iterations() * FRAME_BYTES);
}

void floor_compress_whole_frame(benchmark::State& state) {
    std::vector<char> out(LZ4_compressBound(static_cast<int>(FRAME_BYTES)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(LZ4_compress_default(
            reinterpret_cast<const char*>(corpus->base.data()), out.data(),
            static_cast<int>(FRAME_BYTES), static_cast<int>(out.size())));
    }
    state.SetBytesProcessed(state.iterations() * FRAME_BYTES);
}

void floor_memcmp_frame(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memcmp(corpus->base.data(), corpus->same.data(), FRAME_BYTES));
    }
    state.SetBytesProcessed(state.iterations() * FRAME_BYTES);
}

// What the quarter-change frame cannot avoid: one pass of comparison over the frame, and
// gathering and compressing the tiles that changed.
void floor_memcmp_and_compress_quarter(benchmark::State& state) {
    std::vector<char> raw(TS * TS * 4), out(LZ4_COMPRESSBOUND(TS * TS * 4));
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memcmp(corpus->base.data(), corpus->same.data(), FRAME_BYTES));
        for (const Cell& c : corpus->quarter_cells) {
            for (std::uint64_t i = 0; i < c.h; ++i) {
                std::memcpy(raw.data() + i * c.w * 4,
                            corpus->quarter.data() + ((c.y + i) * W + c.x) * 4, c.w * 4);
            }
            benchmark::DoNotOptimize(LZ4_compress_default(raw.data(), out.data(),
                                                          static_cast<int>(c.w * c.h * 4),
                                                          static_cast<int>(out.size())));
        }
        benchmark::ClobberMemory();
    }
}

std::vector<rd::Tile> full_tiles() {
    auto tiles = rd::encode_frame(std::nullopt, corpus->base, W, H);
    return tiles ? std::move(*tiles) : std::vector<rd::Tile>{};
}

void floor_decompress_tiles(benchmark::State& state) {
    const auto tiles = full_tiles();
    std::vector<char> raw(TS * TS * 4);
    for (auto _ : state) {
        for (const rd::Tile& t : tiles) {
            benchmark::DoNotOptimize(LZ4_decompress_safe(
                reinterpret_cast<const char*>(t.data.data() + 4), raw.data(),
                static_cast<int>(t.data.size() - 4), static_cast<int>(raw.size())));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * FRAME_BYTES);
}

void floor_memcpy_frame(benchmark::State& state) {
    std::vector<std::uint32_t> fb(W * H);
    for (auto _ : state) {
        std::memcpy(fb.data(), corpus->base.data(), FRAME_BYTES);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * FRAME_BYTES);
}

// The codec.

void encode(benchmark::State& state, const Bytes* previous, const Bytes& current) {
    std::size_t tiles = 0, bytes = 0;
    for (auto _ : state) {
        auto r = previous ? rd::encode_frame(std::span<const std::uint8_t>(*previous), current, W, H)
                          : rd::encode_frame(std::nullopt, current, W, H);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            return;
        }
        tiles = r->size();
        bytes = 0;
        for (const rd::Tile& t : *r) bytes += t.data.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["tiles"] = static_cast<double>(tiles);
    state.counters["payload_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * FRAME_BYTES);
}

void encode_full(benchmark::State& s) { encode(s, nullptr, corpus->base); }
void encode_no_change(benchmark::State& s) { encode(s, &corpus->base, corpus->same); }
void encode_one_tile(benchmark::State& s) { encode(s, &corpus->base, corpus->one_tile); }
void encode_quarter(benchmark::State& s) { encode(s, &corpus->base, corpus->quarter); }

void apply_full_frame(benchmark::State& state) {
    const auto tiles = full_tiles();
    std::vector<std::uint32_t> fb(W * H);
    for (auto _ : state) {
        for (const rd::Tile& t : tiles) rd::apply_tile(fb, W, t);
        benchmark::ClobberMemory();
    }
    state.counters["tiles"] = static_cast<double>(tiles.size());
    state.SetBytesProcessed(state.iterations() * FRAME_BYTES);
}

// Records each run's time and closes with the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                ns_[r.benchmark_name()] = r.GetAdjustedRealTime();  // reported in ns
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        static const std::pair<const char*, const char*> PAIRS[] = {
            {"encode_full", "floor_gather_compress_all"},
            {"encode_full", "floor_compress_whole_frame"},
            {"encode_no_change", "floor_memcmp_frame"},
            {"encode_one_tile", "floor_memcmp_frame"},
            {"encode_quarter", "floor_memcmp_and_compress_quarter"},
            {"apply_full_frame", "floor_decompress_tiles"},
            {"apply_full_frame", "floor_memcpy_frame"},
        };
        std::printf("\n%-18s %12s   %-34s %12s %8s\n", "codec", "time (us)", "floor",
                    "time (us)", "ratio");
        for (const auto& [codec, floor] : PAIRS) {
            const auto a = ns_.find(codec), b = ns_.find(floor);
            if (a == ns_.end() || b == ns_.end() || b->second <= 0) continue;
            std::printf("%-18s %12.1f   %-34s %12.1f %8.2f\n", codec, a->second / 1e3, floor,
                        b->second / 1e3, a->second / b->second);
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string dir = RD_CORPUS_DIR;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--corpus=", 9) == 0) {
            dir = argv[i] + 9;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    Corpus c = make_corpus(dir);
    corpus = &c;
    std::printf("corpus: %s\n", c.source.c_str());
    std::printf("frame: %llux%llu, %zu tiles; quarter change: %zu tiles\n",
                static_cast<unsigned long long>(W), static_cast<unsigned long long>(H),
                c.cells.size(), c.quarter_cells.size());

    // Each codec figure is registered right after its floor, so the two run back to back.
    benchmark::RegisterBenchmark("floor_gather_compress_all", floor_gather_compress_all);
    benchmark::RegisterBenchmark("floor_compress_whole_frame", floor_compress_whole_frame);
    benchmark::RegisterBenchmark("encode_full", encode_full);
    benchmark::RegisterBenchmark("floor_memcmp_frame", floor_memcmp_frame);
    benchmark::RegisterBenchmark("encode_no_change", encode_no_change);
    benchmark::RegisterBenchmark("encode_one_tile", encode_one_tile);
    benchmark::RegisterBenchmark("floor_memcmp_and_compress_quarter",
                                 floor_memcmp_and_compress_quarter);
    benchmark::RegisterBenchmark("encode_quarter", encode_quarter);
    benchmark::RegisterBenchmark("floor_decompress_tiles", floor_decompress_tiles);
    benchmark::RegisterBenchmark("floor_memcpy_frame", floor_memcpy_frame);
    benchmark::RegisterBenchmark("apply_full_frame", apply_full_frame);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
