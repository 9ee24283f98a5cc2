#include "session/tile_history.h"

namespace rd {

TileHistory::TileHistory(std::uint64_t width, std::uint64_t height)
    : tiles_x_((width + TILE_SIZE - 1) / TILE_SIZE),
      tiles_(tiles_x_ * ((height + TILE_SIZE - 1) / TILE_SIZE)) {}

std::vector<bool> TileHistory::record(const std::vector<Tile>& tiles) {
    ++encode_;
    std::vector<bool> busy(tiles.size());
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        Seen& seen = tiles_[index(tiles[i])];
        const bool follows = seen.at != 0 && seen.at + 1 == encode_;
        busy[i] = follows && seen.run >= 2;
        seen.run = follows ? seen.run + 1 : 1;
        seen.at = encode_;
    }
    return busy;
}

std::size_t TileHistory::index(const Tile& t) const {
    return (t.y / TILE_SIZE) * tiles_x_ + t.x / TILE_SIZE;
}

}  // namespace rd
