// apply_tile with a tile from arbitrary bytes on a small framebuffer: the first 16 bytes are
// x, y, w, h (little-endian u32), the rest the tile data. Any write outside the framebuffer
// or read outside the data is caught by ASan.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/tile.h"

namespace {
constexpr std::uint64_t FB_WIDTH = 100;
constexpr std::uint64_t FB_HEIGHT = 70;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 16) return 0;
    rd::Tile tile;
    tile.x = le32(data);
    tile.y = le32(data + 4);
    tile.w = le32(data + 8);
    tile.h = le32(data + 12);
    tile.data.assign(data + 16, data + size);
    // Exactly the framebuffer's size on the heap, so ASan sees the first byte past it.
    std::vector<std::uint32_t> fb(FB_WIDTH * FB_HEIGHT, 0x00abcdef);
    rd::apply_tile(fb, FB_WIDTH, tile);
    return 0;
}
