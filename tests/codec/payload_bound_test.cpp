#include <gtest/gtest.h>

#include "codec/tile.h"
#include "codec_test_util.h"
#include "protocol/wire.h"

namespace rd {
namespace {

// Per tile: 24 bytes of fields and length, 4 of raw length, then LZ4's worst case of the raw
// bytes (raw + raw / 255 + 16). A 64 x 64 tile is 28 + 16464 = 16492 bytes.
TEST(MaxServerMsgPayload, Table) {
    struct Case {
        std::uint64_t w, h, bound;
    };
    for (const Case c : {
             Case{0, 0, 12},
             Case{0, 1080, 12},
             Case{64, 64, 12 + 16492},
             Case{1, 1, 12 + 28 + 4 + 16},
             Case{1920, 1080, 12 + 480 * 16492 + 30 * (28 + 14336 + 56 + 16)},
             Case{1366, 768, 12 + 252 * 16492 + 12 * (28 + 5632 + 22 + 16)},
             Case{65, 65, 12 + 16492 + 2 * (28 + 256 + 1 + 16) + (28 + 4 + 16)},
             Case{UINT64_MAX, UINT64_MAX, UINT64_MAX},
             Case{UINT64_MAX, 64, UINT64_MAX},
             Case{1, UINT64_MAX, UINT64_MAX},
         }) {
        EXPECT_EQ(max_server_msg_payload(c.w, c.h), c.bound) << c.w << "x" << c.h;
    }
}

// The bound covers the Frame the encoder actually makes of incompressible pixels.
TEST(MaxServerMsgPayload, CoversAFrameOfNoise) {
    constexpr std::uint64_t W = 1366, H = 768;
    auto tiles = encode_frame(std::nullopt, test::noise_frame(W, H), W, H);
    ASSERT_TRUE(tiles.has_value());
    const ServerMsg msg{ServerMsg::Frame{std::move(*tiles)}};
    EXPECT_LE(encoded_size(msg), max_server_msg_payload(W, H));
    EXPECT_GT(encoded_size(msg), max_server_msg_payload(W, H) * 99 / 100);
}

}  // namespace
}  // namespace rd
