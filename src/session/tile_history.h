#pragma once
// When each tile of a session's screen last changed, for telling a busy area from rare changes.
#include <cstdint>
#include <vector>

#include "codec/tile.h"

namespace rd {

// Which of the last few encodes changed each tile. A tile that changed in at least two of the
// three encodes before this one is "busy" (an animation, a video); any other is a rare change
// (a pointer, a typed letter, a marker), worth sending ahead of the busy area. Two, not one:
// polls may be far apart, and a small change made now and then may well fall into two polls
// that follow each other. Of three, not two in a row: the capture may take a busy area half
// redrawn, so that some of its tiles change in one encode and the rest in the next, and such
// a gap must not make an animation look like a rare change.
class TileHistory {
public:
    TileHistory(std::uint64_t width, std::uint64_t height);

    // Marks a new encode whose changed tiles are `tiles`; returns, per tile, whether it was busy.
    std::vector<bool> record(const std::vector<Tile>& tiles);

private:
    struct Seen {
        std::uint64_t at = 0;     // the last encode that changed the tile; 0: none
        std::uint8_t recent = 0;  // bit j: encode `at` - j changed it
    };
    std::size_t index(const Tile& t) const;
    std::uint64_t tiles_x_;
    std::vector<Seen> tiles_;
    std::uint64_t encode_ = 0;
};

}  // namespace rd
