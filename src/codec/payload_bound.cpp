// The largest Frame payload a screen can produce, used to cap what a viewer accepts.
#include <lz4.h>

#include "codec/tile.h"
#include "protocol/frame.h"

namespace rd {
namespace {

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// One tile on the wire: its overhead (x, y, w, h and the data length), then the data: the raw
// length and LZ4's worst case for the tile's rows.
std::uint64_t tile_bound(std::uint64_t w, std::uint64_t h) {
    const auto raw = static_cast<int>(w * h * 4);  // at most 64 x 64 x 4
    return tile_wire_size(4 + static_cast<std::size_t>(LZ4_COMPRESSBOUND(raw)));
}

}  // namespace

std::uint64_t max_server_msg_payload(std::uint64_t width, std::uint64_t height) {
    // 4-byte variant index and 8-byte tile count, then the tiles: full ones, the narrower
    // last column, the shorter last row and the corner tile where both meet.
    std::uint64_t total = 12;
    const std::uint64_t full_x = width / TILE_SIZE, rest_x = width % TILE_SIZE;
    const std::uint64_t full_y = height / TILE_SIZE, rest_y = height % TILE_SIZE;
    total = add_sat(total, mul_sat(mul_sat(full_x, full_y), tile_bound(TILE_SIZE, TILE_SIZE)));
    if (rest_x) total = add_sat(total, mul_sat(full_y, tile_bound(rest_x, TILE_SIZE)));
    if (rest_y) total = add_sat(total, mul_sat(full_x, tile_bound(TILE_SIZE, rest_y)));
    if (rest_x && rest_y) total = add_sat(total, tile_bound(rest_x, rest_y));
    return total;
}

}  // namespace rd
