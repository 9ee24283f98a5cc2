#pragma once
// What the stream tests share beside the loopback pair: the parts of a gathered write, and a
// slow reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "platform/net.h"
#include "test_bytes.h"

namespace rd::test {

// A message's header, an empty part, a payload of megabytes and a short tail; and the bytes
// they make joined.
struct GatheredParts {
    std::vector<std::uint8_t> header, empty, payload, tail, joined;
    std::vector<std::span<const std::uint8_t>> spans;

    static GatheredParts make() {
        GatheredParts g{pattern(4, 1), {}, pattern(4 << 20, 2), pattern(3, 3), {}, {}};
        g.spans = {g.header, g.empty, g.payload, g.tail};
        for (auto part : g.spans) g.joined.insert(g.joined.end(), part.begin(), part.end());
        return g;
    }
};

// Reads `total` bytes from `s` on a thread of its own, 8 KiB at a time with a pause after
// each (a reader of about 8 MB/s at most); gives what arrived, less if the stream ended.
inline std::future<std::vector<std::uint8_t>> read_slowly(Stream& s, std::size_t total) {
    return std::async(std::launch::async, [&s, total] {
        std::vector<std::uint8_t> got, buf(8 * 1024);
        while (got.size() < total) {
            auto n = s.read_some(buf.data(), std::min(buf.size(), total - got.size()));
            if (!n || *n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return got;
    });
}

// Writes GatheredParts to a slow reader through `p.client` as it is set up, and checks that every
// byte arrived once, in order.
inline void expect_gathered_write_arrives(StreamPair& p) {
    const auto parts = GatheredParts::make();
    auto got = read_slowly(p.server, parts.joined.size());
    const Status st = p.client.write_all(parts.spans);
    if (!st) p.server.shutdown_both();  // ends the reader
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_TRUE(got.get() == parts.joined) << "bytes lost, repeated or out of order";
}

}  // namespace rd::test
