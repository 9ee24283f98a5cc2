#pragma once
// When each tile of a session's screen last changed, for telling a busy area from rare changes.
#include <cstdint>
#include <vector>

#include "codec/tile.h"

namespace rd {

// When each tile last changed, counted in encodes, and in how many encodes in a row. A tile
// that changed in each of the two encodes before this one is "busy" (an animation, a video);
// any other is a rare change (a pointer, a typed letter, a marker), worth sending ahead of the
// busy area on a slow link. Two in a row, not one: on a slow link polls are far apart, and a
// small change made now and then may well fall into two polls that follow each other.
class TileHistory {
public:
    TileHistory(std::uint64_t width, std::uint64_t height);

    // Marks a new encode whose changed tiles are `tiles`; returns, per tile, whether it was busy.
    std::vector<bool> record(const std::vector<Tile>& tiles);

private:
    struct Seen {
        std::uint64_t at = 0;   // the last encode that changed the tile; 0: none
        std::uint64_t run = 0;  // encodes in a row, up to `at`, that changed it
    };
    std::size_t index(const Tile& t) const;
    std::uint64_t tiles_x_;
    std::vector<Seen> tiles_;
    std::uint64_t encode_ = 0;
};

}  // namespace rd
