#pragma once
// Area-averaging resampling of 0x00RRGGBB images: each destination pixel is the average of
// the source area it covers, weighted by how much of each source pixel lies inside it. A
// shrunk image keeps thin lines and text as shades instead of dropping every other row and
// column, and a flat area keeps its colour exactly.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rd {

// The source pixels that make up each destination pixel along one axis, with weights in
// 1/256 that sum to exactly 256 for every destination pixel.
struct AxisTaps {
    struct Tap {
        std::uint32_t source;  // index along the axis
        std::uint32_t weight;  // 1 .. 256
    };
    std::vector<std::uint32_t> first;  // first[i] .. first[i + 1]: the taps of destination i
    std::vector<Tap> taps;
};

// Empty when either length is 0 or less.
AxisTaps area_taps(int source_length, int dest_length);

// Resamples one image into another; keeps its tap tables and a row of working space between
// calls, so presenting the same sizes again allocates nothing. One owner at a time.
class AreaScaler {
public:
    // src: sw x sh pixels, src_pitch pixels per row; dst: dw x dh pixels, dst_pitch per row.
    // Writes destination rows [dy_begin, dy_end) only (dy_end < 0: to the last row). Does
    // nothing when any size is 0 or less.
    void scale(const std::uint32_t* src, int sw, int sh, std::size_t src_pitch, std::uint32_t* dst,
               int dw, int dh, std::size_t dst_pitch, int dy_begin = 0, int dy_end = -1);

private:
    int sw_ = 0, sh_ = 0, dw_ = 0, dh_ = 0;
    AxisTaps down_;
    // Across, k_ taps to every destination pixel: from source start_[x], weights
    // weight_[x * k_ ..], zero where a pixel has fewer.
    int k_ = 1;
    std::vector<std::uint32_t> start_;
    std::vector<std::uint16_t> weight_;
    std::vector<std::uint16_t> acc_;  // one source-wide row of weighted channels
    std::vector<std::uint16_t> row_;  // the same, rounded: the vertical pass's result
};

}  // namespace rd
