#pragma once
// What goes into the next Frame: rarely changed tiles in a small Frame of their own ahead of a
// large busy area, and on a link that cannot keep up a large busy area in parts. Pure logic
// over a step's tiles; no socket, no time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/tile.h"
#include "protocol/frame.h"

namespace rd {

// On a link that cannot keep up, a step of the busy area goes out in parts of about this much
// of the link's time (and at least MIN_PART_BYTES), so a small change waits for one part. Twice
// FRAME_INTERVAL, the least spacing of parts: the link, not the spacing, has to hold the
// session back, or the LinkMeter measures the session's own pace and the rate and the parts
// shrink together. Buffers on the way that take a part at once (a relay's) need that margin:
// at a third more than FRAME_INTERVAL a 10 Mbit/s link behind a relay went a fifth idle.
inline constexpr std::chrono::milliseconds PART_TIME{66};
inline constexpr std::size_t MIN_PART_BYTES = 16 * 1024;
// On a link that keeps up, rarely changed tiles go in a small Frame of their own just before a
// step's Frame whose busy tiles take at least this many bytes, so a small change does not wait
// for the busy area to cross the link. The step's Frame is sent whole after it (it carries
// those tiles again, which the viewer applies twice to the same effect), which needs no second
// copy of the busy area; so the rare tiles go first only while they are at most
// 1 / LEAD_SHARE_MAX of the busy tiles' bytes.
inline constexpr std::size_t LEAD_MIN_BUSY_BYTES = 16 * 1024;
inline constexpr std::size_t LEAD_SHARE_MAX = 8;

// What the session sends of one encoded step.
struct FramePlan {
    enum class Kind {
        Whole,  // the step's Frame as encoded (nothing, for a step without tiles)
        Ahead,  // only the rarely changed tiles; the busy area follows at the next poll
        Part,   // the rarely changed tiles and some of the busy ones; the rest follows
        Lead,   // only the rarely changed tiles, then at once the step's Frame as encoded
    };
    Kind kind = Kind::Whole;
    // Ahead, Part and Lead: indices into the step's tiles, in order, and their bytes on the wire.
    std::vector<std::size_t> tiles;
    std::size_t bytes = 0;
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
    //  - Lead, when the link is not bound and the step has both busy and rare tiles, the busy
    //    ones of LEAD_MIN_BUSY_BYTES or more and at least LEAD_SHARE_MAX times the rare ones'.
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
