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

// Pure function of its inputs; safe from any thread. `current` must hold width x height x 4
// bytes (an error otherwise, never a read past either array). Without a usable `previous`
// (absent, or of another length) every tile is emitted.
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
