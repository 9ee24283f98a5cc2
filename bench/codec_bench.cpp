// Tile codec benchmarks on 1920 x 1080 desktop frames and a video-like one. Each codec figure
// runs beside its floor, the bare library or memory call it cannot beat, on the same bytes;
// the closing tables print every figure as a ratio to its floor, and the bytes and time of
// every way of compressing a full frame (fast path, HC levels, threads) against the old
// per-tile LZ4_compress_default call, all measured in the same run.
//
//   codec_bench [--corpus=DIR] [benchmark flags]
//
// DIR holds desktop-1.rgba and desktop-2.rgba (bench/make_corpus.sh); without them the
// frames are synthetic, and the output says so.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/tile.h"
#include "session/session.h"
#include "synthetic_frames.h"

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

struct Corpus {
    std::string source;
    Bytes base;      // the desktop
    Bytes same;      // an equal copy (no change)
    Bytes one_tile;  // one pixel of one tile changed: a caret blink
    Bytes quarter;   // every fourth tile replaced by other content
    Bytes video;     // a video-like picture: 4 x 4 blocks of random colour
    std::vector<Cell> cells;
    std::vector<Cell> quarter_cells;  // the tiles that differ in `quarter`
};

Corpus make_corpus(const std::string& dir) {
    Corpus c;
    c.cells = grid();
    Bytes second;
    if (read_frame(dir + "/desktop-1.rgba", c.base) &&
        read_frame(dir + "/desktop-2.rgba", second)) {
        c.source = "desktop frames from " + dir;
    } else {
        c.base = rd::test::desktop_frame(W, H, 0);
        second = rd::test::desktop_frame(W, H, 3);
        c.source = "SYNTHETIC frames (no desktop-1.rgba/desktop-2.rgba in " + dir +
                   "; run bench/make_corpus.sh " + dir + ")";
    }
    c.video = rd::test::video_frame(W, H);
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

// Gathers each cell's rows and hands them to compress(raw, out, raw_len, capacity), which
// returns the block length; returns the payload bytes (blocks and 4-byte raw lengths).
template <class Compress>
std::size_t gather_and_compress(const Bytes& frame, const std::vector<Cell>& cells,
                                Compress& compress) {
    static std::vector<char> raw(TS * TS * 4), out(LZ4_COMPRESSBOUND(TS * TS * 4));
    std::size_t bytes = 0;
    for (const Cell& c : cells) {
        for (std::uint64_t i = 0; i < c.h; ++i) {
            std::memcpy(raw.data() + i * c.w * 4, frame.data() + ((c.y + i) * W + c.x) * 4,
                        c.w * 4);
        }
        bytes += 4 + static_cast<std::size_t>(compress(raw.data(), out.data(),
                                                       static_cast<int>(c.w * c.h * 4),
                                                       static_cast<int>(out.size())));
    }
    benchmark::ClobberMemory();
    return bytes;
}

template <class Compress>
void compress_all_tiles(benchmark::State& state, const Bytes& frame, Compress& compress) {
    std::size_t bytes = 0;
    for (auto _ : state) bytes = gather_and_compress(frame, corpus->cells, compress);
    state.counters["payload_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(state.iterations() * FRAME_BYTES);
}

int compress_default(const char* raw, char* out, int len, int cap) {
    return LZ4_compress_default(raw, out, len, cap);
}

// One stream, restarted with LZ4_resetStream_fast before each tile: the reference the fast
// path's bytes are held to.
struct ResetStream {
    LZ4_stream_t stream;
    ResetStream() { LZ4_initStream(&stream, sizeof stream); }
    int operator()(const char* raw, char* out, int len, int cap) {
        LZ4_resetStream_fast(&stream);
        return LZ4_compress_fast_continue(&stream, raw, out, len, cap, 1);
    }
};

// The fast path's floor: one stream, cleared with LZ4_initStream before each tile, as the
// encoder does.
struct ClearedStream {
    LZ4_stream_t stream;
    int operator()(const char* raw, char* out, int len, int cap) {
        LZ4_initStream(&stream, sizeof stream);
        return LZ4_compress_fast_continue(&stream, raw, out, len, cap, 1);
    }
};

// Each tile as LZ4_compress_default compresses it: what the encoder did before it kept a
// stream per thread.
void lz4_compress_default_tiles(benchmark::State& state, const Bytes* frame) {
    compress_all_tiles(state, *frame, compress_default);
}

void reset_stream_tiles(benchmark::State& state, const Bytes* frame) {
    auto stream = std::make_unique<ResetStream>();
    compress_all_tiles(state, *frame, *stream);
}

void floor_cleared_stream_tiles(benchmark::State& state, const Bytes* frame) {
    auto stream = std::make_unique<ClearedStream>();
    compress_all_tiles(state, *frame, *stream);
}

void floor_compress_whole_frame(benchmark::State& state) {
    std::vector<char> out(LZ4_compressBound(static_cast<int>(FRAME_BYTES)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            LZ4_compress_default(reinterpret_cast<const char*>(corpus->base.data()), out.data(),
                                 static_cast<int>(FRAME_BYTES), static_cast<int>(out.size())));
    }
    state.SetBytesProcessed(state.iterations() * FRAME_BYTES);
}

void floor_memcmp_frame(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            std::memcmp(corpus->base.data(), corpus->same.data(), FRAME_BYTES));
    }
    state.SetBytesProcessed(state.iterations() * FRAME_BYTES);
}

// What the quarter-change frame cannot avoid: one pass of comparison over the frame, and
// gathering and compressing the tiles that changed.
void floor_memcmp_and_compress_quarter(benchmark::State& state) {
    auto stream = std::make_unique<ClearedStream>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            std::memcmp(corpus->base.data(), corpus->same.data(), FRAME_BYTES));
        benchmark::DoNotOptimize(
            gather_and_compress(corpus->quarter, corpus->quarter_cells, *stream));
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

void encode(benchmark::State& state, const Bytes* previous, const Bytes& current,
            rd::EncodeOptions options = {}) {
    std::size_t tiles = 0, bytes = 0;
    for (auto _ : state) {
        auto r = previous ? rd::encode_frame(std::span<const std::uint8_t>(*previous), current, W,
                                             H, options)
                          : rd::encode_frame(std::nullopt, current, W, H, options);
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

void encode_full(benchmark::State& s, const Bytes* frame, rd::EncodeOptions options) {
    encode(s, nullptr, *frame, options);
}
void encode_no_change(benchmark::State& s) { encode(s, &corpus->base, corpus->same); }
void encode_one_tile(benchmark::State& s) { encode(s, &corpus->base, corpus->one_tile); }
void encode_quarter(benchmark::State& s) { encode(s, &corpus->base, corpus->quarter); }
// The same on 4 threads: what starting the helpers costs against what they save, on a frame
// of 128 changed tiles.
void encode_quarter_threads4(benchmark::State& s) {
    encode(s, &corpus->base, corpus->quarter, {0, 4});
}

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
                // The name without the "/real_time" that wall-time figures carry.
                std::string name = r.benchmark_name();
                const std::string wall = "/real_time";
                if (name.size() > wall.size() && name.ends_with(wall)) {
                    name.resize(name.size() - wall.size());
                }
                ns_[name] = r.GetAdjustedRealTime();  // reported in ns
                const auto bytes = r.counters.find("payload_bytes");
                if (bytes != r.counters.end()) bytes_[name] = bytes->second;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        static const std::pair<const char*, const char*> PAIRS[] = {
            {"encode_full/desktop", "floor_cleared_stream_tiles/desktop"},
            {"encode_full/desktop", "floor_compress_whole_frame"},
            {"encode_no_change", "floor_memcmp_frame"},
            {"encode_one_tile", "floor_memcmp_frame"},
            {"encode_quarter", "floor_memcmp_and_compress_quarter"},
            {"encode_quarter_threads4", "encode_quarter"},
            {"apply_full_frame", "floor_decompress_tiles"},
            {"apply_full_frame", "floor_memcpy_frame"},
        };
        std::printf("\n%-23s %12s   %-34s %12s %8s\n", "codec", "time (us)", "floor", "time (us)",
                    "ratio");
        for (const auto& [codec, floor] : PAIRS) {
            const auto a = ns_.find(codec), b = ns_.find(floor);
            if (a == ns_.end() || b == ns_.end() || b->second <= 0) continue;
            std::printf("%-23s %12.1f   %-34s %12.1f %8.2f\n", codec, a->second / 1e3, floor,
                        b->second / 1e3, a->second / b->second);
        }
        compression_table();
        slow_link_row();
        std::fflush(stdout);
    }

private:
    // Every way of compressing a full frame's tiles, against LZ4_compress_default per tile
    // (the old call), the reset stream (the reference for bytes) and the cleared stream (the
    // fast path's floor), all measured in this run.
    void compression_table() const {
        for (const std::string frame : {"desktop", "video"}) {
            const std::string old_call = "lz4_compress_default_tiles/" + frame;
            const std::string reset = "reset_stream_tiles/" + frame;
            const std::string floor = "floor_cleared_stream_tiles/" + frame;
            if (!ns_.count(old_call) || !ns_.count(floor) || !bytes_.count(reset)) continue;
            std::printf("\n%-36s %9s %8s   %-9s %-9s %-9s\n", (frame + " frame, all tiles").c_str(),
                        "KB", "ms", "bytes /", "time /", "time /");
            std::printf("%-36s %9s %8s   %-9s %-9s %-9s\n", "", "", "", "reset", "old call",
                        "floor");
            for (const auto& [name, ns] : ns_) {
                if (name != old_call && name != reset && name != floor &&
                    name.rfind("encode_full/" + frame, 0) != 0) {
                    continue;
                }
                const auto b = bytes_.find(name);
                if (b == bytes_.end()) continue;
                std::printf("%-36s %9.1f %8.2f   %-9.3f %-9.2f %-9.2f\n", name.c_str(),
                            b->second / 1e3, ns / 1e6, b->second / bytes_.at(reset),
                            ns / ns_.at(old_call), ns / ns_.at(floor));
            }
        }
    }

    // What the session's slow-link settings cost on a whole 1080p desktop frame, against
    // their bound: a quarter of the frame interval, so the host still has most of each
    // interval for capture and the other viewers while a slow link takes the smaller Frames.
    void slow_link_row() const {
        const auto slow = ns_.find("encode_full/desktop/slow_link");
        const auto fast = ns_.find("encode_full/desktop");
        if (slow == ns_.end() || fast == ns_.end() || fast->second <= 0) return;
        const double bound_ms =
            std::chrono::duration<double, std::milli>(rd::FRAME_INTERVAL).count() / 4;
        const double ms = slow->second / 1e6;
        std::printf(
            "\nslow-link encoding (HC %d, %d threads), 1080p desktop: %.2f ms, %.2fx the "
            "default encode; bound %.2f ms: %s\n",
            rd::SLOW_LINK_ENCODING.hc_level, rd::SLOW_LINK_ENCODING.threads, ms,
            slow->second / fast->second, bound_ms, ms <= bound_ms ? "within" : "OVER");
    }

    std::map<std::string, double> ns_;
    std::map<std::string, double> bytes_;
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
    // Compressing every tile of a full frame: the old call, the reset stream, the floor, the
    // encoder at its default, HC levels and thread counts. Wall time, since some of them run
    // threads.
    for (const auto& [frame_name, frame] : {std::pair{"desktop", &c.base}, {"video", &c.video}}) {
        const std::string f = frame_name;
        benchmark::RegisterBenchmark(("lz4_compress_default_tiles/" + f).c_str(),
                                     lz4_compress_default_tiles, frame)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("reset_stream_tiles/" + f).c_str(), reset_stream_tiles, frame)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("floor_cleared_stream_tiles/" + f).c_str(),
                                     floor_cleared_stream_tiles, frame)
            ->UseRealTime();
        const std::pair<std::string, rd::EncodeOptions> variants[] = {
            {"", {}},
            {"/hc1", {1, 1}},
            {"/hc2", {2, 1}},
            {"/hc4", {4, 1}},
            {"/hc6", {6, 1}},
            {"/hc9", {9, 1}},
            {"/threads2", {0, 2}},
            {"/threads4", {0, 4}},
            {"/hc4_threads4", {4, 4}},
            {"/hc9_threads4", {9, 4}},
            {"/slow_link", rd::SLOW_LINK_ENCODING},
        };
        for (const auto& [suffix, options] : variants) {
            benchmark::RegisterBenchmark(("encode_full/" + f + suffix).c_str(), encode_full, frame,
                                         options)
                ->UseRealTime();
        }
    }
    benchmark::RegisterBenchmark("floor_compress_whole_frame", floor_compress_whole_frame);
    benchmark::RegisterBenchmark("floor_memcmp_frame", floor_memcmp_frame);
    benchmark::RegisterBenchmark("encode_no_change", encode_no_change);
    benchmark::RegisterBenchmark("encode_one_tile", encode_one_tile);
    benchmark::RegisterBenchmark("floor_memcmp_and_compress_quarter",
                                 floor_memcmp_and_compress_quarter);
    benchmark::RegisterBenchmark("encode_quarter", encode_quarter)->UseRealTime();
    benchmark::RegisterBenchmark("encode_quarter_threads4", encode_quarter_threads4)->UseRealTime();
    benchmark::RegisterBenchmark("floor_decompress_tiles", floor_decompress_tiles);
    benchmark::RegisterBenchmark("floor_memcpy_frame", floor_memcpy_frame);
    benchmark::RegisterBenchmark("apply_full_frame", apply_full_frame);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
