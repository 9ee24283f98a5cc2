#pragma once
// The tile codec: a captured frame becomes the list of changed 64 x 64 tiles, each carrying
// its RGBA rows as one LZ4 block behind a 4-byte raw length; the viewer applies such tiles
// to its 0x00RRGGBB framebuffer.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.h"
#include "protocol/messages.h"

namespace rd {

inline constexpr std::uint32_t TILE_SIZE = 64;

// Largest screen side a viewer accepts from a peer's Hello.
inline constexpr std::uint32_t MAX_SCREEN_SIDE = 16384;

// How hard encode_frame works on each tile. Whatever the options, every tile is one LZ4
// block that decodes alone, and the list of tiles is the same; only the bytes inside differ.
struct EncodeOptions {
    // 0: LZ4's fast compression, the default. 1 to 12: LZ4 HC at that level (values above 12
    // count as 12, below 0 as 0): fewer bytes for more CPU, for when the link, not the host,
    // is the bottleneck. Measured with bench/codec_bench on all 510 tiles of a rendered 1080p
    // desktop, against the fast path (about 2.4 ms, 1045 KB) on one core: level 4 0.92x the
    // bytes for 7.7x the time, level 9 0.90x for 17x; on its text and window tiles alone level
    // 4 saves 21 % and level 9 26 %, on photo-like tiles 4 %, on a video-like frame 3 %.
    int hc_level = 0;
    // Compress the changed tiles of one frame on this many threads, the calling thread being
    // one of them (0 counts as 1; at most 64, and one per 8 changed tiles). Helpers are
    // started for the call and joined before it returns; the tiles are the same bytes
    // whatever the count. 4 threads took a full desktop frame from 2.4 to 0.9 ms at the fast
    // path and from 18 to 5.4 ms at level 4, but gained nothing at the fast path on a frame
    // of 128 changed tiles, where starting the helpers costs what they save: worth it with HC,
    // or for whole-screen changes.
    unsigned threads = 1;
};

// Pure function of its inputs (the compression state it reuses belongs to the calling
// thread); safe from any thread. `current` must hold width x height x 4 bytes (an error
// otherwise, never a read past either array). Without a usable `previous` (absent, or of
// another length) every tile is emitted.
Result<std::vector<Tile>> encode_frame(std::optional<std::span<const std::uint8_t>> previous,
                                       std::span<const std::uint8_t> current, std::uint64_t width,
                                       std::uint64_t height, const EncodeOptions& options);

// The fast path: EncodeOptions{}.
Result<std::vector<Tile>> encode_frame(std::optional<std::span<const std::uint8_t>> previous,
                                       std::span<const std::uint8_t> current, std::uint64_t width,
                                       std::uint64_t height);

// A tile whose payload stays where it arrived (inside a received message), so a Frame's tiles
// can be applied one by one without copying each into a Tile of its own.
struct TileView {
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
    std::span<const std::uint8_t> data;  // 4-byte raw length (LE) followed by one LZ4 block
};

inline TileView view_of(const Tile& t) { return {t.x, t.y, t.w, t.h, t.data}; }

// Applies one tile to `framebuffer` (row length `fb_width`). A bad tile is ignored, whole or
// from its first row that cannot be written; nothing is reported.
void apply_tile(std::span<std::uint32_t> framebuffer, std::uint64_t fb_width, const Tile& tile);
void apply_tile(std::span<std::uint32_t> framebuffer, std::uint64_t fb_width, const TileView& tile);

// The most pixels decoding `tile` can produce for a framebuffer of `total` pixels with rows of
// `fb_width`: what its position leaves of the framebuffer, its w x h, its raw length and what
// its block can expand to, whichever is least; 0 for a tile ignored before decoding. Decoding
// costs time in proportion, so this is what a tile is charged against a Frame's budget.
std::uint64_t tile_decode_pixels(std::uint64_t total, std::uint64_t fb_width, const TileView& tile);

// A tile decoded apart from the framebuffer, so that a large one can be decoded without
// holding the framebuffer's lock and then written a band of rows at a time. Owns its pixels.
class DecodedTile {
public:
    // Decodes `tile` for a framebuffer of `total` pixels with rows of `fb_width`. A tile that
    // would be ignored whole has no rows.
    static DecodedTile decode(std::uint64_t total, std::uint64_t fb_width, const TileView& tile);

    // The rows that will be written: whole rows the block covers and that fit.
    std::uint64_t rows() const { return rows_; }
    // The framebuffer index of the tile's first pixel.
    std::uint64_t first_pixel() const { return p_; }
    // Writes tile rows [begin, end) (clipped to rows()) into `framebuffer`, which must have the
    // size and row length it was decoded for.
    void write_rows(std::span<std::uint32_t> framebuffer, std::uint64_t fb_width,
                    std::uint64_t begin, std::uint64_t end) const;

private:
    std::unique_ptr<std::uint8_t[]> raw_;
    std::uint64_t p_ = 0, w_ = 0, rows_ = 0;
};

// The payload size of the largest Frame for a width x height screen: every tile at LZ4's
// worst-case size. Used as the cap on ServerMsg payloads.
std::uint64_t max_server_msg_payload(std::uint64_t width, std::uint64_t height);

}  // namespace rd
