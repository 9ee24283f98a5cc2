#include "session/planner.h"

#include <algorithm>

namespace rd {

FramePlanner::FramePlanner(std::uint64_t width) : tiles_x_((width + TILE_SIZE - 1) / TILE_SIZE) {}

FramePlan FramePlanner::plan(const std::vector<Tile>& tiles, const std::vector<bool>& busy,
                             std::size_t payload_bytes, bool link_bound, double link_rate,
                             bool viewer_has_screen) {
    FramePlan out;
    auto cost = [&](std::size_t i) { return tile_wire_size(tiles[i].data.size()); };

    const bool any_busy = std::find(busy.begin(), busy.end(), true) != busy.end();
    const bool any_rare = std::find(busy.begin(), busy.end(), false) != busy.end();
    if (!link_bound && viewer_has_screen && any_busy && any_rare) {
        went_ahead_ = false;
        std::size_t busy_bytes = 0;
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            if (busy[i]) {
                busy_bytes += cost(i);
            } else {
                out.tiles.push_back(i);
                out.bytes += cost(i);
            }
        }
        if (busy_bytes >= LEAD_MIN_BUSY_BYTES && out.bytes * LEAD_SHARE_MAX <= busy_bytes) {
            out.kind = FramePlan::Kind::Lead;
        } else {
            out.tiles.clear();
            out.bytes = 0;
        }
        return out;
    }
    if (link_bound && viewer_has_screen && !went_ahead_ && any_busy && any_rare) {
        out.kind = FramePlan::Kind::Ahead;
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            if (busy[i]) continue;
            out.tiles.push_back(i);
            out.bytes += cost(i);
        }
        went_ahead_ = true;
        return out;
    }
    went_ahead_ = false;

    if (!link_bound || !viewer_has_screen || link_rate <= 0 || tiles.empty()) return out;
    const auto budget = std::max<std::size_t>(
        MIN_PART_BYTES,
        static_cast<std::size_t>(link_rate * std::chrono::duration<double>(PART_TIME).count()));
    if (payload_bytes <= budget) return out;

    auto grid = [&](const Tile& t) {
        return std::size_t{t.y / TILE_SIZE} * tiles_x_ + t.x / TILE_SIZE;
    };
    std::vector<bool> take(tiles.size());
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        if (!busy[i]) {
            take[i] = true;
            bytes += cost(i);
        }
    }
    // Busy tiles from the cursor on, wrapping round, while they fit (at least one).
    std::size_t start = 0;
    while (start < tiles.size() && grid(tiles[start]) < part_cursor_) ++start;
    bool any = false;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        const std::size_t i = (start + k) % tiles.size();
        if (take[i]) continue;
        if (any && bytes + cost(i) > budget) break;
        take[i] = true;
        bytes += cost(i);
        any = true;
        part_cursor_ = grid(tiles[i]) + 1;
    }
    std::vector<std::size_t> sent;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        if (take[i]) sent.push_back(i);
    }
    if (sent.size() == tiles.size()) return out;
    out.kind = FramePlan::Kind::Part;
    out.tiles = std::move(sent);
    out.bytes = bytes;
    return out;
}

}  // namespace rd
