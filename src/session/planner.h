#pragma once
// What goes into the next Frame on a link that cannot keep up: rarely changed tiles ahead of a
// busy area, and a large busy area in parts. Pure logic over a step's tiles; no socket, no time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/tile.h"
#include "protocol/frame.h"

namespace rd {

// On a link that cannot keep up, a step of the busy area goes out in parts of about this much
// of the link's time (and at least MIN_PART_BYTES), so a small change waits for one part.
inline constexpr std::chrono::milliseconds PART_TIME{66};
inline constexpr std::size_t MIN_PART_BYTES = 16 * 1024;

// What the session sends of one encoded step.
struct FramePlan {
    enum class Kind {
        Whole,  // the step's Frame as encoded (nothing, for a step without tiles)
        Ahead,  // only the rarely changed tiles; the busy area follows at the next poll
        Part,   // the rarely changed tiles and some of the busy ones; the rest follows
    };
    Kind kind = Kind::Whole;
    std::vector<std::size_t> tiles;  // Ahead and Part: indices into the step's tiles, in order
    std::size_t bytes = 0;           // Ahead and Part: those tiles' bytes on the wire
};

// The state of the plans across a session's polls: whether the last Frame went ahead, and the
// tile (row-major) the next part of a busy area starts at.
class FramePlanner {
public:
    explicit FramePlanner(std::uint64_t width);

    // The plan for a step of `tiles`, `busy` telling which of them are busy (TileHistory),
    // whose whole Frame's payload is `payload_bytes`. `link_bound` and `link_rate` (bytes a
    // second, 0 when not measured) come from the LinkMeter; `viewer_has_screen`: the viewer
    // holds a screen the tiles apply to (not the first Frame).
    //  - Ahead, when the link is bound and the step has both busy and rare tiles, but never
    //    twice in a row, so the busy area waits at most one poll.
    //  - Part, when the link is bound and measured and the payload is larger than the link
    //    takes in PART_TIME: every rare tile, then busy tiles from where the last part ended,
    //    wrapping round, while they fit the budget (at least one).
    FramePlan plan(const std::vector<Tile>& tiles, const std::vector<bool>& busy,
                   std::size_t payload_bytes, bool link_bound, double link_rate,
                   bool viewer_has_screen);

private:
    std::uint64_t tiles_x_;
    bool went_ahead_ = false;
    std::size_t part_cursor_ = 0;
};

}  // namespace rd
