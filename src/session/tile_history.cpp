#include "session/tile_history.h"

#include <bit>

namespace rd {

TileHistory::TileHistory(std::uint64_t width, std::uint64_t height)
    : tiles_x_((width + TILE_SIZE - 1) / TILE_SIZE),
      tiles_(tiles_x_ * ((height + TILE_SIZE - 1) / TILE_SIZE)) {}

std::vector<bool> TileHistory::record(const std::vector<Tile>& tiles) {
    ++encode_;
    std::vector<bool> busy(tiles.size());
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        Seen& seen = tiles_[index(tiles[i])];
        // Bit k of `before`: encode_ - 1 - k changed the tile.
        const std::uint64_t since = seen.at == 0 ? 64 : encode_ - seen.at;
        const unsigned before = since > 8 ? 0u : (unsigned{seen.recent} << (since - 1)) & 0xFFu;
        busy[i] = std::popcount(before & 0b111u) >= 2;
        seen.recent = static_cast<std::uint8_t>((before << 1) | 1u);
        seen.at = encode_;
    }
    return busy;
}

std::size_t TileHistory::index(const Tile& t) const {
    return (t.y / TILE_SIZE) * tiles_x_ + t.x / TILE_SIZE;
}

}  // namespace rd
