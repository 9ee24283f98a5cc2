#include "window/window_core.h"

#include <algorithm>
#include <string>

namespace rd {

PointF clamp_pointer(float x, float y, Size client) {
    auto clamp = [](float v, int size) {
        if (size <= 0 || !(v >= 0)) return 0.0f;  // also NaN
        return std::min(v, static_cast<float>(size - 1));
    };
    return {clamp(x, client.width), clamp(y, client.height)};
}

bool pointer_follows(const PointerSample& s, Size client, bool button_held) {
    if (button_held) return true;
    const bool in_client = s.at.x >= 0 && s.at.y >= 0 &&
                           s.at.x < static_cast<float>(client.width) &&
                           s.at.y < static_cast<float>(client.height);
    return s.over_window && s.foreground && in_client;
}

Status check_image(std::size_t count, int width, int height) {
    if (width < 0 || height < 0) {
        return fail(ErrorKind::InvalidInput, "image size " + std::to_string(width) + " x " +
                                                 std::to_string(height) + " is negative");
    }
    const std::uint64_t need =
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (static_cast<std::uint64_t>(count) < need) {
        return fail(ErrorKind::InvalidInput, "image of " + std::to_string(width) + " x " +
                                                 std::to_string(height) + " needs " +
                                                 std::to_string(need) + " pixels, " +
                                                 std::to_string(count) + " given");
    }
    return {};
}

Placement place_in_view(ViewScale scale, int bw, int bh, Size client, PointF pointer) {
    if (scale == ViewScale::OneToOne) {
        return place_one_to_one(bw, bh, client.width, client.height, pointer.x, pointer.y);
    }
    return place_image(bw, bh, client.width, client.height);
}

void dim_pixels(std::uint32_t* pixels, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) pixels[i] = (pixels[i] >> 1) & 0x7F7F7F;
}

}  // namespace rd
