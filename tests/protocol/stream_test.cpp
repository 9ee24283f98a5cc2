// Framing over real loopback sockets: whole messages, streams that end early, announced
// lengths, gathered writes, waits for input, and writes to a peer that has gone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "protocol/wire.h"
#include "stream_pair.h"
#include "test_bytes.h"

namespace rd {
namespace {

using test::loopback_pair;
using test::StreamPair;

void write_raw(Stream& s, std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(s.write_all(bytes.data(), bytes.size()));
}

TEST(Stream, MessagesCrossInOrderBothWays) {
    StreamPair p = loopback_pair();
    std::vector<std::uint8_t> big(3u << 20);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
    const ServerMsg hello{ServerMsg::Hello{1366, 768, Perms{true, true, false, false}}};
    const ServerMsg frame{ServerMsg::Frame{{Tile{0, 0, 64, 64, big}, Tile{64, 0, 64, 64, {1}}}}};
    const ClientMsg key{InputEvent{InputEvent::Key{SpecialKey::Tab}}};

    // The writer runs on its own thread: a 3 MiB frame does not fit in the socket buffers.
    std::thread writer([&] {
        EXPECT_TRUE(send_msg(p.client, hello));
        EXPECT_TRUE(send_msg(p.client, frame));
    });
    auto m1 = recv_server_msg(p.server, 16u << 20);
    auto m2 = recv_server_msg(p.server, 16u << 20);
    writer.join();
    ASSERT_TRUE(m1) << m1.error().message;
    ASSERT_TRUE(m2) << m2.error().message;
    EXPECT_EQ(*m1, hello);
    EXPECT_EQ(*m2, frame);

    ASSERT_TRUE(send_msg(p.server, key));
    auto k = recv_client_msg(p.client);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, key);
}

TEST(Stream, FrameArrivingByteByByteIsReassembled) {
    StreamPair p = loopback_pair();
    const ClientMsg text{InputEvent{InputEvent::Text{"héllo"}}};
    std::vector<std::uint8_t> payload = encode_payload(text);
    std::vector<std::uint8_t> wire = {static_cast<std::uint8_t>(payload.size()), 0, 0, 0};
    wire.insert(wire.end(), payload.begin(), payload.end());
    std::thread writer([&] {
        for (std::uint8_t b : wire) EXPECT_TRUE(p.client.write_all(&b, 1));
    });
    auto m = recv_client_msg(p.server);
    writer.join();
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(*m, text);
}

TEST(Stream, StreamEndingEarlyFailsToFillTheBuffer) {
    const ClientMsg key{InputEvent{InputEvent::Key{SpecialKey::Up}}};
    const std::vector<std::uint8_t> payload = encode_payload(key);
    struct Case {
        const char* name;
        std::size_t frames_before;  // whole frames sent before the cut
        std::size_t extra_bytes;    // bytes of the next frame sent before closing
    };
    const Case cases[] = {
        {"closed before anything", 0, 0},
        {"closed between two frames", 1, 0},
        {"closed inside the header", 1, 2},
        {"closed inside the payload", 1, 4 + 5},
    };
    for (const auto& c : cases) {
        StreamPair p = loopback_pair();
        for (std::size_t i = 0; i < c.frames_before; ++i) ASSERT_TRUE(send_msg(p.client, key));
        std::vector<std::uint8_t> wire = {static_cast<std::uint8_t>(payload.size()), 0, 0, 0};
        wire.insert(wire.end(), payload.begin(), payload.end());
        wire.resize(c.extra_bytes);
        if (!wire.empty()) write_raw(p.client, wire);
        p.client.close();
        for (std::size_t i = 0; i < c.frames_before; ++i)
            ASSERT_TRUE(recv_client_msg(p.server)) << c.name;
        auto r = recv_client_msg(p.server);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof) << c.name;
        EXPECT_EQ(r.error().message, "failed to fill whole buffer") << c.name;
    }
}

TEST(Stream, ZeroLengthFrameFailsToDecode) {
    StreamPair p = loopback_pair();
    write_raw(p.client, {0, 0, 0, 0});
    auto r = recv_server_msg(p.server, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "io error: unexpected end of file");
}

TEST(Stream, AnnouncedLengthAboveTheCapIsRefusedBeforeReading) {
    StreamPair p = loopback_pair();
    write_raw(p.client, {0x01, 0x00, 0x10, 0x00});  // 1 MiB + 1 announced
    auto r = recv_client_msg(p.server);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    EXPECT_NE(r.error().message.find("exceeds the limit"), std::string::npos);
}

TEST(Stream, HugeAnnouncedLengthCostsOnlyWhatArrives) {
    // 4 GiB - 1 announced under the largest cap, then ten bytes and the end of the stream: the
    // read ends with the stream, having reserved no more than a first chunk.
    StreamPair p = loopback_pair();
    write_raw(p.client, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6});
    p.client.close();
    auto r = recv_frame(p.server, 0xFFFFFFFFu);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to fill whole buffer");
}

TEST(Stream, WritingToAPeerThatHasGoneFailsWithoutSignal) {
    StreamPair p = loopback_pair();
    p.server.close();
    std::vector<std::uint8_t> chunk(64 << 10, 1);
    Status st;
    // The first writes may still be buffered; a later one must fail (and must not raise SIGPIPE,
    // which would end this test process).
    for (int i = 0; i < 1000 && st; ++i) st = p.client.write_all(chunk.data(), chunk.size());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::Os);
}

// A gathered write of several parts, larger than the socket takes at once, to a slow reader:
// every byte arrives once, in order, across the parts' boundaries.
TEST(Stream, GatheredWriteArrivesExactly) {
    StreamPair p = loopback_pair();
    ASSERT_TRUE(p.client.limit_unsent(16 * 1024));
    test::expect_gathered_write_arrives(p);
}

// A frame goes out as its length and its payload, whatever the size.
TEST(Stream, SendFrameWritesTheLengthThenThePayload) {
    StreamPair p = loopback_pair();
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300000}}) {
        const auto payload = test::pattern(size, 5);
        std::thread writer([&] { EXPECT_TRUE(send_frame(p.client, payload)); });
        std::vector<std::uint8_t> got(4 + size);
        ASSERT_TRUE(p.server.read_exact(got.data(), got.size())) << size;
        writer.join();
        const std::uint32_t len = static_cast<std::uint32_t>(size);
        std::vector<std::uint8_t> want(reinterpret_cast<const std::uint8_t*>(&len),
                                       reinterpret_cast<const std::uint8_t*>(&len) + 4);
        want.insert(want.end(), payload.begin(), payload.end());
        EXPECT_TRUE(got == want) << size;
    }
}

// A reader waiting for input is released by each way a session's reader must notice: input,
// the viewer closing, and the session shutting the connection down from its writing handle.
TEST(Stream, WaitForInputEndsOnInputOnThePeersCloseAndOnShutdown) {
    using namespace std::chrono_literals;
    enum class How { Input, PeerCloses, ShutdownOnDuplicate };
    for (How how : {How::Input, How::PeerCloses, How::ShutdownOnDuplicate}) {
        StreamPair p = loopback_pair();
        auto writer = p.server.duplicate();
        ASSERT_TRUE(writer);
        auto waited = std::async(std::launch::async, [&] { return p.server.wait_for_input(); });
        switch (how) {
            case How::Input:
                write_raw(p.client, {7});
                break;
            case How::PeerCloses:
                p.client.close();
                break;
            case How::ShutdownOnDuplicate:
                writer->shutdown_both();
                break;
        }
        const bool ended = waited.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(ended) << static_cast<int>(how);
        if (!ended) p.server.shutdown_both();  // lets the waiting thread go before the pair closes
        EXPECT_TRUE(waited.get()) << static_cast<int>(how);
        // What the wait reported is there for the read.
        std::uint8_t b = 0;
        auto n = p.server.read_some(&b, 1);
        if (how == How::Input) {
            ASSERT_TRUE(n);
            EXPECT_EQ(*n, 1u);
            EXPECT_EQ(b, 7);
        } else {
            EXPECT_TRUE(!n || *n == 0) << static_cast<int>(how);
        }
    }
}

TEST(Stream, DuplicatedHandlesReadAndWriteOnTwoThreads) {
    StreamPair p = loopback_pair();
    auto reader = p.server.duplicate();
    ASSERT_TRUE(reader) << reader.error().message;
    const int n = 200;
    std::thread echo([&] {
        for (int i = 0; i < n; ++i) {
            auto m = recv_client_msg(*reader);
            ASSERT_TRUE(m);
            ASSERT_TRUE(send_msg(p.server, *m));  // the original handle only writes
        }
    });
    for (int i = 0; i < n; ++i) {
        ClientMsg m{InputEvent{InputEvent::Scroll{i}}};
        ASSERT_TRUE(send_msg(p.client, m));
        auto back = recv_client_msg(p.client);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, m);
    }
    echo.join();
}

TEST(Connect, AddressErrors) {
    ASSERT_TRUE(init_sockets());
    struct Case {
        const char* address;
        const char* message;
    };
    const Case cases[] = {
        {"localhost:65536", "invalid port value"},
        {"localhost:port", "invalid port value"},
        {"localhost:", "invalid port value"},
        {"no-colon-at-all", "invalid socket address"},
    };
    for (const auto& c : cases) {
        auto r = connect_tcp(c.address);
        ASSERT_FALSE(r) << c.address;
        EXPECT_EQ(r.error().message, c.message) << c.address;
    }
}

// A name that does not resolve reads the same on both platforms: the text and the
// system's reason after it.
TEST(Connect, UnresolvableNameSaysTheLookupFailedAndWhy) {
    ASSERT_TRUE(init_sockets());
    auto r = connect_tcp("no-such-host.invalid:6543");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    const std::string prefix = "failed to lookup address information: ";
    EXPECT_TRUE(r.error().message.starts_with(prefix)) << r.error().message;
    EXPECT_GT(r.error().message.size(), prefix.size() + 3) << r.error().message;
    EXPECT_NE(r.error().message.back(), '.') << r.error().message;
}

TEST(Connect, RefusedConnectionIsAnOsError) {
    ASSERT_TRUE(init_sockets());
    std::uint16_t port;
    {
        auto l = Listener::bind("127.0.0.1", 0);
        ASSERT_TRUE(l);
        port = l->local_port();
    }
    auto r = connect_tcp("127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Os);
    EXPECT_NE(r.error().os_code, 0);
}

TEST(Listen, SecondListenerOnTheSamePortIsRefused) {
    auto l = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(l);
    auto again = Listener::bind("127.0.0.1", l->local_port());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::Os);
}

}  // namespace
}  // namespace rd
