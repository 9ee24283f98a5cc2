#include "window/shrink.h"

#include <algorithm>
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

namespace {

// One destination row from one row of spread channels: every destination pixel takes
// `taps` consecutive source pixels from start[x] with weights weight[x * taps ..]
// (zero-padded). K > 0 fixes the count at compile time, so the common counts are unrolled;
// K == 0 takes it from `taps`.
template <int K>
void horizontal(int taps, const std::uint16_t* row, const std::uint32_t* start,
                const std::uint16_t* weight, std::uint32_t* out, int dw) {
    const int n = K > 0 ? K : taps;
    for (int x = 0; x < dw; ++x) {
        const std::uint16_t* at = row + static_cast<std::size_t>(start[x]) * 4;
        const std::uint16_t* w = weight + static_cast<std::size_t>(x) * n;
        std::uint64_t sum = 0;
        for (int k = 0; k < n; ++k) {
            std::uint64_t lanes;
            std::memcpy(&lanes, at + k * 4, sizeof lanes);
            sum += lanes * w[k];
        }
        out[x] = pack(sum);
    }
}

}  // namespace

void AreaScaler::scale(const std::uint32_t* src, int sw, int sh, std::size_t src_pitch,
                       std::uint32_t* dst, int dw, int dh, std::size_t dst_pitch, int dy_begin,
                       int dy_end) {
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    if (sw != sw_ || dw != dw_) {
        // The horizontal taps laid out K to a destination pixel, K the largest count.
        const AxisTaps across = area_taps(sw, dw);
        k_ = 1;
        for (int x = 0; x < dw; ++x) {
            k_ = std::max<int>(k_, static_cast<int>(across.first[x + 1] - across.first[x]));
        }
        start_.assign(static_cast<std::size_t>(dw), 0);
        weight_.assign(static_cast<std::size_t>(dw) * k_, 0);
        for (int x = 0; x < dw; ++x) {
            const std::uint32_t f = across.first[x];
            start_[x] = across.taps[f].source;
            for (std::uint32_t t = f; t != across.first[x + 1]; ++t) {
                weight_[static_cast<std::size_t>(x) * k_ + (across.taps[t].source - start_[x])] =
                    static_cast<std::uint16_t>(across.taps[t].weight);
            }
        }
        sw_ = sw;
        dw_ = dw;
    }
    if (sh != sh_ || dh != dh_) {
        down_ = area_taps(sh, dh);
        sh_ = sh;
        dh_ = dh;
    }
    const std::size_t n = static_cast<std::size_t>(sw) * 4;  // channels in a row
    // Zero padding after the row: the padded taps of the last pixels read it.
    row_.assign(n + static_cast<std::size_t>(k_) * 4, 0);
    acc_.resize(n);
    std::uint16_t* row = row_.data();
    std::uint16_t* acc = acc_.data();
    if (dy_end < 0 || dy_end > dh) dy_end = dh;
    for (int y = dy_begin < 0 ? 0 : dy_begin; y < dy_end; ++y) {
        // Vertical pass: the source rows under destination row y, channel by channel, into
        // one source-wide row of rounded channels (plain loops the compiler vectorizes).
        const AxisTaps::Tap* vt = down_.taps.data() + down_.first[y];
        const AxisTaps::Tap* vend = down_.taps.data() + down_.first[y + 1];
        const auto* r0 = reinterpret_cast<const std::uint8_t*>(src + vt->source * src_pitch);
        const auto w0 = static_cast<std::uint16_t>(vt->weight);
        if (vend - vt == 1) {
            for (std::size_t i = 0; i < n; ++i) row[i] = r0[i];
        } else if (vend - vt == 2) {
            const auto* r1 = reinterpret_cast<const std::uint8_t*>(src + vt[1].source * src_pitch);
            const auto w1 = static_cast<std::uint16_t>(vt[1].weight);
            for (std::size_t i = 0; i < n; ++i) {
                // In 16 bits (the sum stays below 2^16), so the vectorizer keeps 16-bit lanes.
                const auto sum = static_cast<std::uint16_t>(r0[i] * w0 + r1[i] * w1 + 128);
                row[i] = static_cast<std::uint16_t>(sum >> 8);
            }
        } else if (vend - vt == 3) {
            const auto* r1 = reinterpret_cast<const std::uint8_t*>(src + vt[1].source * src_pitch);
            const auto* r2 = reinterpret_cast<const std::uint8_t*>(src + vt[2].source * src_pitch);
            const auto w1 = static_cast<std::uint16_t>(vt[1].weight);
            const auto w2 = static_cast<std::uint16_t>(vt[2].weight);
            for (std::size_t i = 0; i < n; ++i) {
                const auto sum =
                    static_cast<std::uint16_t>(r0[i] * w0 + r1[i] * w1 + r2[i] * w2 + 128);
                row[i] = static_cast<std::uint16_t>(sum >> 8);
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) acc[i] = static_cast<std::uint16_t>(r0[i] * w0);
            for (const AxisTaps::Tap* t = vt + 1; t != vend; ++t) {
                const auto* r = reinterpret_cast<const std::uint8_t*>(src + t->source * src_pitch);
                const auto w = static_cast<std::uint16_t>(t->weight);
                for (std::size_t i = 0; i < n; ++i) {
                    acc[i] = static_cast<std::uint16_t>(acc[i] + r[i] * w);
                }
            }
            for (std::size_t i = 0; i < n; ++i) {
                row[i] = static_cast<std::uint16_t>((acc[i] + 128) >> 8);
            }
        }
        // Horizontal pass: that row into destination row y, four channels per multiply.
        std::uint32_t* out = dst + static_cast<std::size_t>(y) * dst_pitch;
        switch (k_) {
            case 1:
                horizontal<1>(k_, row, start_.data(), weight_.data(), out, dw);
                break;
            case 2:
                horizontal<2>(k_, row, start_.data(), weight_.data(), out, dw);
                break;
            case 3:
                horizontal<3>(k_, row, start_.data(), weight_.data(), out, dw);
                break;
            default:
                horizontal<0>(k_, row, start_.data(), weight_.data(), out, dw);
                break;
        }
    }
}

}  // namespace rd
