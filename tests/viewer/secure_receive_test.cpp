// The receive loop of a secure session over a real connection, the test playing the host with
// its own record stream: sealed Frames are applied, and a record that fails to open ends the
// loop with nothing of it, or of anything after it, on the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <vector>

#include "protocol/wire.h"
#include "secure/records.h"
#include "viewer/receive.h"
#include "viewer_test_util.h"

namespace rd {
namespace {

using namespace std::chrono_literals;
using test::frame;
using test::solid_tile;

std::uint32_t pixel(SharedFramebuffer& fb, std::uint32_t x, std::uint32_t y) {
    std::lock_guard lock(fb.mutex);
    return fb.pixels[y * fb.width + x];
}

std::vector<std::uint8_t> frame_payload(std::uint32_t colour) {
    return encode_payload(frame({solid_tile(0, 0, 8, 8, colour)}));
}

struct Case {
    const char* name;
    // After one good Frame (0x111111): what the host sends next, with its record stream.
    std::function<void(Stream&, secure::RecordWriter&)> send;
    std::uint32_t shown;  // the screen when the loop has ended
};

TEST(SecureReceiveLoop, NothingOfAFailedRecordReachesTheScreen) {
    const Case cases[] = {
        {"an altered record, then a good one",
         [](Stream& s, secure::RecordWriter& w) {
             auto sealed = w.seal(frame_payload(0x222222));
             std::vector<std::uint8_t> bad(sealed.begin(), sealed.end());
             bad[bad.size() - 3] ^= 0x80;
             ASSERT_TRUE(send_frame(s, bad));
             ASSERT_TRUE(w.send(s, frame_payload(0x333333)));
         },
         0x111111},
        {"a replayed record",
         [](Stream& s, secure::RecordWriter& w) {
             auto sealed = w.seal(frame_payload(0x222222));
             const std::vector<std::uint8_t> copy(sealed.begin(), sealed.end());
             ASSERT_TRUE(send_frame(s, copy));
             ASSERT_TRUE(send_frame(s, copy));
             ASSERT_TRUE(w.send(s, frame_payload(0x333333)));
         },
         0x222222},
        {"a plain Frame",
         [](Stream& s, secure::RecordWriter&) {
             ASSERT_TRUE(send_msg(s, frame({solid_tile(0, 0, 8, 8, 0x333333)})));
         },
         0x111111},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        secure::RecordKey key{};
        key[0] = 7;
        auto writer = secure::RecordWriter::create(key);
        ASSERT_TRUE(writer);
        auto reader = secure::RecordReader::create(key, writer->header());
        ASSERT_TRUE(reader);
        auto [viewer_end, host] = test::loopback_pair();
        auto made = make_shared_framebuffer(16, 16);
        ASSERT_TRUE(made);
        auto fb = *made;
        auto done = std::async(std::launch::async, [&, v = std::move(viewer_end)]() mutable {
            receive_secure_loop(std::move(v), fb, 16, std::move(*reader));
        });
        ASSERT_TRUE(writer->send(host, frame_payload(0x111111)));
        ASSERT_TRUE(test::wait_until([&] { return pixel(*fb, 0, 0) == 0x111111u; }, 10s));
        c.send(host, *writer);
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "the loop went on";
        EXPECT_EQ(pixel(*fb, 0, 0), c.shown) << std::hex << pixel(*fb, 0, 0);
        host.shutdown_both();
        done.wait();
    }
}

}  // namespace
}  // namespace rd
