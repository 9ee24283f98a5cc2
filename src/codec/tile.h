#pragma once
// The tile codec: a captured frame becomes the list of changed 64 x 64 tiles, each carrying
// its RGBA rows as one LZ4 block behind a 4-byte raw length; the viewer applies such tiles
// to its 0x00RRGGBB framebuffer.
#include <cstdint>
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
    // is the bottleneck. Per 1080p desktop frame, against the fast path on the same tiles:
    // level 4 about 0.7x the bytes for about 8x the time; level 9 about 0.65x for about 20x
    // (bench/codec_bench prints the current figures).
    int hc_level = 0;
    // Compress the changed tiles of one frame on this many threads, the calling thread being
    // one of them (0 counts as 1). Helpers are started for the call and joined before it
    // returns; a frame with few changed tiles uses fewer.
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

// Applies one tile to `framebuffer` (row length `fb_width`). A bad tile is ignored, whole or
// from its first row that cannot be written; nothing is reported.
void apply_tile(std::span<std::uint32_t> framebuffer, std::uint64_t fb_width, const Tile& tile);

// The payload size of the largest Frame for a width x height screen: every tile at LZ4's
// worst-case size. Used as the cap on ServerMsg payloads.
std::uint64_t max_server_msg_payload(std::uint64_t width, std::uint64_t height);

}  // namespace rd
