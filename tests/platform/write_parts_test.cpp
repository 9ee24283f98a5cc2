// The gathered write's bookkeeping, shared by both socket backends: whatever share of the
// parts each system call takes, the bytes go out once each, in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/net_internal.h"
#include "test_bytes.h"

namespace rd {
namespace {

using Part = std::span<const std::uint8_t>;

// A socket that takes at most `limit` bytes a call, from the parts as the backends lay them
// out (the first one without its first `skip` bytes), and records what it took.
struct ChunkedSocket {
    std::size_t limit;
    std::vector<std::uint8_t> taken;
    int calls = 0;

    Result<std::size_t> operator()(std::span<const Part> left, std::size_t skip) {
        ++calls;
        std::size_t n = 0;
        for (Part part : left) {
            part = part.subspan(std::exchange(skip, 0));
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
    auto zero = detail::write_parts(parts, [&](std::span<const Part>, std::size_t skip) {
        ++calls;
        return Result<std::size_t>(skip == 0 ? 6 : 0);  // some bytes, then none
    });
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, ErrorKind::WriteZero);
    EXPECT_EQ(zero.error().message, "failed to write whole buffer");
    EXPECT_EQ(calls, 2);

    auto failed = detail::write_parts(parts, [](std::span<const Part>, std::size_t) {
        return Result<std::size_t>(fail(Error{ErrorKind::Os, "write timed out", 110}));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "write timed out");
}

}  // namespace
}  // namespace rd
