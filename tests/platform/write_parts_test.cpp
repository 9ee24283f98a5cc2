// The gathered write's bookkeeping, shared by both socket backends: whatever share of the
// parts each system call takes, the bytes go out once each, in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/net_internal.h"
#include "test_bytes.h"

namespace rd {
namespace {

using Part = std::span<const std::uint8_t>;

// A socket that takes at most `limit` bytes a call and records what it took; it checks each
// batch has no empty part and no more parts than one call may pass.
struct ChunkedSocket {
    std::size_t limit;
    std::vector<std::uint8_t> taken;
    int calls = 0;

    Result<std::size_t> operator()(std::span<const Part> batch) {
        ++calls;
        EXPECT_LE(batch.size(), detail::MAX_GATHERED_PARTS);
        std::size_t n = 0;
        for (Part part : batch) {
            EXPECT_FALSE(part.empty());
            for (std::uint8_t b : part) {
                if (n == limit) return n;
                taken.push_back(b);
                ++n;
            }
        }
        return n;
    }
};

TEST(WriteParts, EveryByteOnceInOrderWhateverEachCallTakes) {
    const auto header = test::pattern(4, 1), empty = test::pattern(0, 0),
               payload = test::pattern(1000, 2), tail = test::pattern(1, 3);
    const Part parts[] = {header, empty, payload, empty, tail};
    std::vector<std::uint8_t> joined;
    for (Part p : parts) joined.insert(joined.end(), p.begin(), p.end());

    struct Case {
        std::size_t limit;
        int calls;  // system calls the write needs
    };
    // Calls that end inside the header, exactly at a part's end, inside the payload and beyond
    // everything.
    const Case cases[] = {{1, 1005}, {3, 335},  {4, 252},  {5, 201},
                          {999, 2},  {1004, 2}, {1005, 1}, {1 << 20, 1}};
    for (const Case& c : cases) {
        ChunkedSocket socket{c.limit};
        ASSERT_TRUE(detail::write_parts(parts, std::ref(socket))) << c.limit;
        EXPECT_EQ(socket.taken, joined) << c.limit;
        EXPECT_EQ(socket.calls, c.calls) << c.limit;
    }
}

TEST(WriteParts, PartsBeyondWhatOneCallPassesGoAtTheNext) {
    const auto data = test::pattern(40, 5);
    std::vector<Part> parts;
    for (std::size_t i = 0; i < data.size(); ++i) parts.push_back(Part(data).subspan(i, 1));
    ChunkedSocket socket{1 << 20};
    ASSERT_TRUE(detail::write_parts(parts, std::ref(socket)));
    EXPECT_EQ(socket.taken, data);
    EXPECT_EQ(socket.calls, 3);  // 16 + 16 + 8 parts
}

TEST(WriteParts, NothingToWriteMakesNoCall) {
    const std::vector<std::uint8_t> empty;
    const Part parts[] = {empty, empty};
    ChunkedSocket socket{16};
    EXPECT_TRUE(detail::write_parts(parts, std::ref(socket)));
    EXPECT_TRUE(detail::write_parts({}, std::ref(socket)));
    EXPECT_EQ(socket.calls, 0);
}

TEST(WriteParts, ACallThatTakesNothingOrFailsEndsTheWrite) {
    const auto payload = test::pattern(10, 4);
    const Part parts[] = {payload};
    int calls = 0;
    auto zero = detail::write_parts(parts, [&](std::span<const Part> batch) {
        ++calls;
        return Result<std::size_t>(batch[0].size() == 10 ? 6 : 0);  // some bytes, then none
    });
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, ErrorKind::WriteZero);
    EXPECT_EQ(zero.error().message, "failed to write whole buffer");
    EXPECT_EQ(calls, 2);

    auto failed = detail::write_parts(parts, [](std::span<const Part>) {
        return Result<std::size_t>(fail(Error{ErrorKind::Os, "write timed out", 110}));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "write timed out");
}

}  // namespace
}  // namespace rd
