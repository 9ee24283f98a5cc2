#include "window/shrink.h"

#include <cstring>

namespace rd {

namespace {

// A pixel spread over four 16-bit lanes of a 64-bit word (blue, green, red, the unused top
// byte), so one multiply weighs all channels at once: with weights summing to 256 no lane
// exceeds 255 * 256, and nothing carries from one lane into the next.
constexpr std::uint64_t LANES = 0x00FF00FF00FF00FFull;
constexpr std::uint64_t HALF = 0x0080008000800080ull;

std::uint32_t pack(std::uint64_t weighted) {
    const std::uint64_t v = ((weighted + HALF) >> 8) & LANES;  // rounded to nearest
    return static_cast<std::uint32_t>((v & 0xFF) | ((v >> 8) & 0xFF00) | ((v >> 16) & 0xFF0000));
}

}  // namespace

AxisTaps area_taps(int source_length, int dest_length) {
    AxisTaps t;
    if (source_length <= 0 || dest_length <= 0) return t;
    const std::uint64_t s = static_cast<std::uint64_t>(source_length);
    const std::uint64_t d = static_cast<std::uint64_t>(dest_length);
    t.first.reserve(d + 1);
    // Measured in 1/d of a source pixel: destination i covers [i*s, (i+1)*s), source j
    // covers [j*d, (j+1)*d). The weights of i are the cumulative overlap rounded to 1/256,
    // differenced, so they sum to 256 exactly.
    for (std::uint64_t i = 0; i < d; ++i) {
        t.first.push_back(static_cast<std::uint32_t>(t.taps.size()));
        const std::uint64_t lo = i * s, hi = (i + 1) * s;
        std::uint64_t covered = 0;
        std::uint32_t given = 0;
        for (std::uint64_t j = lo / d; j * d < hi; ++j) {
            const std::uint64_t a = j * d > lo ? j * d : lo;
            const std::uint64_t b = (j + 1) * d < hi ? (j + 1) * d : hi;
            covered += b - a;
            const auto upto = static_cast<std::uint32_t>((covered * 256 + s / 2) / s);
            if (upto > given) t.taps.push_back({static_cast<std::uint32_t>(j), upto - given});
            given = upto;
        }
    }
    t.first.push_back(static_cast<std::uint32_t>(t.taps.size()));
    return t;
}

void AreaScaler::scale(const std::uint32_t* src, int sw, int sh, std::size_t src_pitch,
                       std::uint32_t* dst, int dw, int dh, std::size_t dst_pitch, int dy_begin,
                       int dy_end) {
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    if (sw != sw_ || dw != dw_) {
        across_ = area_taps(sw, dw);
        sw_ = sw;
        dw_ = dw;
    }
    if (sh != sh_ || dh != dh_) {
        down_ = area_taps(sh, dh);
        sh_ = sh;
        dh_ = dh;
    }
    const std::size_t n = static_cast<std::size_t>(sw) * 4;  // channels in a row
    row_.resize(n);
    acc_.resize(n);
    std::uint16_t* row = row_.data();
    std::uint16_t* acc = acc_.data();
    if (dy_end < 0 || dy_end > dh) dy_end = dh;
    for (int y = dy_begin < 0 ? 0 : dy_begin; y < dy_end; ++y) {
        // Vertical pass: the source rows under destination row y, channel by channel, into
        // one source-wide row of rounded channels (plain loops the compiler vectorizes).
        const AxisTaps::Tap* vt = down_.taps.data() + down_.first[y];
        const AxisTaps::Tap* vend = down_.taps.data() + down_.first[y + 1];
        const auto* first = reinterpret_cast<const std::uint8_t*>(src + vt->source * src_pitch);
        if (vend - vt == 1) {
            for (std::size_t i = 0; i < n; ++i) row[i] = first[i];
        } else {
            const auto w0 = static_cast<std::uint16_t>(vt->weight);
            for (std::size_t i = 0; i < n; ++i) acc[i] = static_cast<std::uint16_t>(first[i] * w0);
            for (const AxisTaps::Tap* t = vt + 1; t != vend; ++t) {
                const auto* r = reinterpret_cast<const std::uint8_t*>(src + t->source * src_pitch);
                const auto w = static_cast<std::uint16_t>(t->weight);
                for (std::size_t i = 0; i < n; ++i)
                    acc[i] = static_cast<std::uint16_t>(acc[i] + r[i] * w);
            }
            for (std::size_t i = 0; i < n; ++i)
                row[i] = static_cast<std::uint16_t>((acc[i] + 128) >> 8);
        }
        // Horizontal pass: that row into destination row y, four channels per multiply.
        std::uint32_t* out = dst + static_cast<std::size_t>(y) * dst_pitch;
        const AxisTaps::Tap* taps = across_.taps.data();
        for (int x = 0; x < dw; ++x) {
            std::uint64_t sum = 0;
            for (std::uint32_t k = across_.first[x]; k != across_.first[x + 1]; ++k) {
                std::uint64_t lanes;
                std::memcpy(&lanes, row + static_cast<std::size_t>(taps[k].source) * 4,
                            sizeof lanes);
                sum += lanes * taps[k].weight;
            }
            out[x] = pack(sum);
        }
    }
}

}  // namespace rd
