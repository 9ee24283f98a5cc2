// Stream behaviour that only the Linux backend shows: there SO_SNDTIMEO bounds the time one
// call waits in all and then the call returns with the bytes it took, so a write to a slow
// reader is made of partial writes. (On Windows the timeout fails the whole call instead.)
#include <gtest/gtest.h>

#include <chrono>

#include "stream_pair.h"

namespace rd {
namespace {

// A gathered write that takes longer than the write timeout to a reader that never stops:
// each call takes part of the bytes, and the next one starts where it stopped, in the middle
// of a part.
TEST(StreamPosix, GatheredWriteGoesOnWherePartialWritesStopped) {
    using namespace std::chrono_literals;
    test::Pair p = test::connected_pair();
    ASSERT_TRUE(p.a.limit_unsent(16 * 1024));
    ASSERT_TRUE(p.a.set_write_timeout(200ms));
    test::expect_gathered_write_arrives(p);
}

}  // namespace
}  // namespace rd
