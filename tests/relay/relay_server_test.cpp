// The relay server in this process on 127.0.0.1 with a free port, driven by the same client
// code the programs use (rd::Stream, send_msg, recv_relay_reply).
#include "relay/relay_server.h"
#include "relay/event_log.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "loopback.h"
#include "platform/net.h"
#include "protocol/wire.h"

namespace rd {
namespace {

using namespace std::chrono_literals;
using Tag = RelayReply::Tag;

// Polls `cond` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
    return test::wait_until(cond, timeout);
}

using test::closed_within;

// Up to `n` bytes, fewer when the peer closes first or `timeout` passes (the connection is then
// shut down). Reads on a second handle so the first one can wake the reader on timeout.
std::vector<std::uint8_t> read_within(Stream& s, std::size_t n,
                                      std::chrono::milliseconds timeout = 5s) {
    auto reader = s.duplicate();
    if (!reader) return {};
    auto done = std::async(std::launch::async, [r = std::move(*reader), n]() mutable {
        std::vector<std::uint8_t> got(n);
        std::size_t have = 0;
        while (have < n) {
            auto k = r.read_some(got.data() + have, n - have);
            if (!k || *k == 0) break;
            have += *k;
        }
        got.resize(have);
        return got;
    });
    if (done.wait_for(timeout) != std::future_status::ready) s.shutdown_both();
    return done.get();
}

using test::pattern;

std::uint64_t refusals(RelayServer& s, RefusalReason r) {
    return s.stats().refusals[static_cast<std::size_t>(r)].load();
}

RelayRequest host_request(const std::string& id, const std::string& password) {
    return RelayRequest{RelayRequest::Host{id, password, "ПК", "windows x86_64", "0.2.0"}};
}
RelayRequest viewer_request(const std::string& id, const std::string& password) {
    return RelayRequest{RelayRequest::Viewer{id, password}};
}

class RelayTest : public ::testing::Test {
protected:
    static RelayOptions test_options() {
        RelayOptions o;
        o.listen = "127.0.0.1:0";
        o.forward_threads = 2;
        // Throttling and caps have tests of their own.
        o.throttle.free_failures = 1000;
        o.throttle.id_free_failures = 1000;
        o.throttle.lookup_burst = 1e6;
        o.throttle.registration_burst = 1e6;
        return o;
    }

    void start(RelayOptions o = test_options()) {
        o.print = [this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        };
        auto s = RelayServer::start(std::move(o));
        ASSERT_TRUE(s) << describe(s.error());
        server_ = std::move(*s);
        thread_ = std::thread([this] { server_->run(); });
    }

    // Stops the server and closes every connection it holds; its last lines are printed.
    void stop_server() {
        if (!server_) return;
        server_->stop();
        thread_.join();
        server_.reset();
    }

    void TearDown() override {
        stop_server();
        std::lock_guard lock(mu_);
        for (const auto& line : lines_) {
            EXPECT_EQ(line.rfind("RELAY: ", 0), 0u) << line;
            for (const auto& secret : secrets_)
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    Stream connect() {
        auto s = connect_tcp(address());
        EXPECT_TRUE(s) << describe(s.error());
        if (!s) return {};
        EXPECT_TRUE(s->set_nodelay(true));
        return std::move(*s);
    }

    void remember_secret(const std::string& password) {
        if (!password.empty()) secrets_.push_back(password);
    }

    // Sends a request on a fresh connection and returns the connection with its first reply.
    std::pair<Stream, Result<RelayReply>> request(const RelayRequest& req, Stream s = {}) {
        if (!s.is_open()) s = connect();
        std::visit([&](const auto& r) { remember_secret(r.password); }, req.value);
        auto sent = send_msg(s, req);
        EXPECT_TRUE(sent) << describe(sent.error());
        auto reply = recv_relay_reply(s);
        return {std::move(s), std::move(reply)};
    }

    // A host registered under `id`: its connection after the first (positive) reply.
    Stream registered_host(const std::string& id, const std::string& password) {
        auto [s, reply] = request(host_request(id, password));
        EXPECT_TRUE(reply) << describe(reply.error());
        if (reply) {
            EXPECT_EQ(reply->tag, Tag::Accepted);
        }
        return std::move(s);
    }

    // A viewer paired with the host of `id`; checks both sides got their positive reply.
    Stream paired_viewer(Stream& host, const std::string& id, const std::string& password) {
        auto [v, reply] = request(viewer_request(id, password));
        EXPECT_TRUE(reply) << describe(reply.error());
        if (reply) {
            EXPECT_TRUE(reply->positive()) << reply->reason;
        }
        auto second = recv_relay_reply(host);
        EXPECT_TRUE(second) << describe(second.error());
        if (second) {
            EXPECT_EQ(second->tag, Tag::Paired);
        }
        return std::move(v);
    }

    void expect_refused(const Result<RelayReply>& reply, std::string_view reason) {
        ASSERT_TRUE(reply) << describe(reply.error());
        EXPECT_EQ(reply->tag, Tag::Refused);
        EXPECT_EQ(reply->reason, reason);
    }

    bool has_line(std::string_view part) {
        std::lock_guard lock(mu_);
        for (const auto& l : lines_) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    bool line_appears(std::string_view part) {
        return eventually([&] { return has_line(part); });
    }

    std::unique_ptr<RelayServer> server_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> lines_;
    std::vector<std::string> secrets_;
};

TEST(RelayReplyFrame, IsLengthPrefixedTaggedUnion) {
    struct Case {
        RelayReply reply;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {{Tag::Accepted, {}}, {0x04, 0, 0, 0, 0, 0, 0, 0}},
        {{Tag::Paired, {}}, {0x04, 0, 0, 0, 1, 0, 0, 0}},
        {{Tag::Refused, "no"}, {0x0E, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x6E, 0x6F}},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_frame(c.reply), c.bytes) << c.reply.reason;
}

TEST_F(RelayTest, PairsHostAndViewerThenForwardsEveryByteBothWays) {
    start();
    Stream host = registered_host("123456700", "пароль-7731");
    Stream viewer = paired_viewer(host, "123456700", "пароль-7731");
    EXPECT_TRUE(line_appears("RELAY: устройство 123456700 зарегистрировано (127.0.0.1:"));
    EXPECT_TRUE(line_appears("подключён к 123456700"));

    // The host's first frame is the viewer's next frame after its reply.
    const ServerMsg hello{ServerMsg::Hello{1920, 1080, {true, false, false, false}}};
    ASSERT_TRUE(send_msg(host, hello));
    auto got = recv_server_msg(viewer, 1 << 20);
    ASSERT_TRUE(got) << describe(got.error());
    EXPECT_EQ(*got, hello);

    // Several times the relay's buffers each way at once, written in odd-sized pieces.
    const auto down = pattern(3 << 20, 1), up = pattern(3 << 20, 2);
    auto send_all = [](Stream& s, const std::vector<std::uint8_t>& data) {
        for (std::size_t off = 0; off < data.size();) {
            const std::size_t n = std::min<std::size_t>(data.size() - off, 7001);
            if (!s.write_all(data.data() + off, n)) return false;
            off += n;
        }
        return true;
    };
    auto host_reader = host.duplicate();
    auto viewer_reader = viewer.duplicate();
    ASSERT_TRUE(host_reader && viewer_reader);
    auto w1 = std::async(std::launch::async, [&] { return send_all(host, down); });
    auto w2 = std::async(std::launch::async, [&] { return send_all(viewer, up); });
    std::vector<std::uint8_t> got_down(down.size()), got_up(up.size());
    auto r1 = std::async(std::launch::async, [&] {
        return viewer_reader->read_exact(got_down.data(), got_down.size()).has_value();
    });
    EXPECT_TRUE(host_reader->read_exact(got_up.data(), got_up.size()));
    EXPECT_TRUE(r1.get());
    EXPECT_TRUE(w1.get());
    EXPECT_TRUE(w2.get());
    EXPECT_TRUE(got_down == down) << "host to viewer";
    EXPECT_TRUE(got_up == up) << "viewer to host";
}

TEST_F(RelayTest, ViewerPasswordMustEqualTheHostsExactly) {
    start();
    struct Case {
        std::string host_password, viewer_password;
        bool pairs;
    } cases[] = {
        {"", "", true},
        {"секрет-Жук", "секрет-Жук", true},
        {"секрет-Жук", "", false},
        {"", "x", false},
        {"секрет-Жук", "секрет-жук", false},
        {"секрет-Жук", "секрет-Жук!", false},
        {"секрет-Жук", "секрет-Жу", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_password + " / " + c.viewer_password);
        const std::string id = "dev-" + std::to_string(++n);
        Stream host = registered_host(id, c.host_password);
        if (c.pairs) {
            paired_viewer(host, id, c.viewer_password);
            continue;
        }
        auto [v, reply] = request(viewer_request(id, c.viewer_password));
        expect_refused(reply, REASON_WRONG_PASSWORD);
        EXPECT_TRUE(closed_within(v));
        // The wrong guess leaves the host registered for the real viewer.
        paired_viewer(host, id, c.host_password);
    }
}

TEST_F(RelayTest, RefusesViewerWhenNoHostWaitsUnderTheId) {
    start();
    // A host in a session is no longer waiting.
    Stream busy = registered_host("busy", "pw-busy-1");
    Stream busy_viewer = paired_viewer(busy, "busy", "pw-busy-1");
    // A host whose connection ended is forgotten.
    { Stream gone = registered_host("gone", "pw-gone-1"); }
    ASSERT_TRUE(line_appears("RELAY: устройство gone отключилось"));

    for (const char* id : {"nobody", "busy", "gone"}) {
        SCOPED_TRACE(id);
        Stream v = connect();
        ASSERT_TRUE(send_msg(v, viewer_request(id, "pw-busy-1")));
        // The refusal on the wire, byte for byte, then the end of the connection.
        const auto expected = reply_frame({Tag::Refused, std::string(REASON_NOT_ONLINE)});
        EXPECT_EQ(read_within(v, expected.size()), expected);
        EXPECT_TRUE(closed_within(v)) << "connection left open after the refusal";
    }
    EXPECT_TRUE(line_appears("RELAY: отказ 127.0.0.1:"));
    EXPECT_TRUE(line_appears("(ID nobody): устройство с таким ID не в сети"));
}

// A waiting host has nothing to say before its viewer comes: bytes then are a broken or
// foreign client, closed at once rather than swallowed ahead of the session.
TEST_F(RelayTest, ClosesARegisteredHostThatSendsBeforeItIsPaired) {
    start();
    Stream host = registered_host("early", "pw-early-6");
    const std::uint8_t hello_too_soon[] = {16, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(host.write_all(hello_too_soon, sizeof hello_too_soon));
    EXPECT_TRUE(closed_within(host));
    EXPECT_TRUE(line_appears("RELAY: устройство early закрыто: данные до подключения зрителя"));
    auto [v, reply] = request(viewer_request("early", "pw-early-6"));
    expect_refused(reply, REASON_NOT_ONLINE);
}

TEST_F(RelayTest, ClosesConnectionsThatSendNoWholeRequestInTime) {
    RelayOptions o = test_options();
    o.handshake_timeout = 300ms;
    start(o);
    Stream host = registered_host("waiting", "pw-wait-5");

    struct Case {
        const char* what;
        std::vector<std::uint8_t> sent;
    } cases[] = {
        {"nothing", {}},
        {"half a length", {0x20, 0x00}},
        {"part of the payload", {0x20, 0, 0, 0, 1, 0, 0, 0, 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Stream s = connect();
        if (!c.sent.empty()) {
            ASSERT_TRUE(s.write_all(c.sent.data(), c.sent.size()));
        }
        EXPECT_TRUE(closed_within(s));
    }
    EXPECT_TRUE(line_appears("закрыто: нет запроса за 0,3 с"));
    // A registered host waits as long as it likes: it outlived the idle ones.
    paired_viewer(host, "waiting", "pw-wait-5");
}

TEST_F(RelayTest, ClosesOversizedOrMalformedRequests) {
    RelayOptions o = test_options();
    o.handshake_timeout = 60s;  // so a close here is the request check, never the deadline
    o.max_request = 256;
    start(o);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> sent;
    } cases[] = {
        {"one byte over the cap", {0x01, 0x01, 0, 0}},
        {"largest length", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"empty payload", {0, 0, 0, 0}},
        {"unknown request variant", {4, 0, 0, 0, 7, 0, 0, 0}},
        {"text running past the payload", {12, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Stream s = connect();
        ASSERT_TRUE(s.write_all(c.sent.data(), c.sent.size()));
        EXPECT_TRUE(closed_within(s));
    }
    EXPECT_TRUE(line_appears("закрыто: запрос 257 байт, допустимо не больше 256"));

    // A request of exactly the cap (trailing bytes after the value are ignored) is served.
    auto payload = encode_payload(host_request("edge", "pw-edge-2"));
    payload.resize(256, 0xAA);
    Stream s = connect();
    ASSERT_TRUE(send_frame(s, payload));
    remember_secret("pw-edge-2");
    auto reply = recv_relay_reply(s);
    ASSERT_TRUE(reply) << describe(reply.error());
    EXPECT_EQ(reply->tag, Tag::Accepted);
}

TEST_F(RelayTest, EitherSideClosingEndsTheSessionForBoth) {
    start();
    for (bool viewer_closes : {true, false}) {
        SCOPED_TRACE(viewer_closes ? "viewer closes" : "host closes");
        const std::string id = viewer_closes ? "s-1" : "s-2";
        Stream host = registered_host(id, "pw-sess-4");
        Stream viewer = paired_viewer(host, id, "pw-sess-4");
        Stream& closing = viewer_closes ? viewer : host;
        Stream& other = viewer_closes ? host : viewer;
        closing.close();
        EXPECT_TRUE(closed_within(other));
        EXPECT_TRUE(line_appears("RELAY: сеанс " + id + " завершён"));
    }
}

#ifndef _WIN32
// A viewer that stops reading, half-closes and then resets its connection while the host
// streams leaves the relay writing into a connection the peer has reset after its FIN: the
// write fails with EPIPE, which must end that session only, never the relay (a signal would
// end the whole process, and this test with it).
TEST_F(RelayTest, AViewerThatResetsMidStreamEndsOnlyItsOwnSession) {
    start();
    for (int round = 0; round < 20; ++round) {
        const std::string id = "reset-" + std::to_string(round);
        Stream host = registered_host(id, "pw-reset-1");
        Stream viewer = paired_viewer(host, id, "pw-reset-1");
        std::atomic<bool> writing{true};
        std::thread writer([&] {
            const std::vector<std::uint8_t> chunk(64 * 1024, 0x5A);
            while (host.write_all(chunk.data(), chunk.size())) {
            }
            writing = false;
        });
        // Bytes wait unread in the viewer's socket, so its close after the FIN is a reset.
        std::uint8_t first[1];
        ASSERT_TRUE(viewer.read_exact(first, 1));
        ASSERT_EQ(::shutdown(viewer.native(), SHUT_WR), 0);
        viewer.close();
        EXPECT_TRUE(eventually([&] { return !writing.load(); })) << "the host's side ended too";
        ::shutdown(host.native(), SHUT_RDWR);  // unblocks the writer whatever happened
        writer.join();
    }
    // The relay still pairs.
    Stream host = registered_host("after-resets", "pw-reset-2");
    paired_viewer(host, "after-resets", "pw-reset-2");
}
#endif

// A client from a chosen loopback source address (127.x.y.z), optionally with small socket
// buffers. rd::Stream cannot pick its source address, so this one is a plain blocking Asio
// socket with the same framing.
class SourceClient {
public:
    SourceClient(const std::string& source, std::uint16_t port, int buffers = 0) : sock_(io_) {
        std::error_code ec;
        sock_.open(asio::ip::tcp::v4(), ec);
        if (!ec && buffers > 0) {
            sock_.set_option(asio::socket_base::receive_buffer_size(buffers), ec);
            sock_.set_option(asio::socket_base::send_buffer_size(buffers), ec);
        }
        if (!ec) sock_.bind({asio::ip::make_address(source), 0}, ec);
        if (!ec) sock_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) ADD_FAILURE() << "connect from " << source << ": " << ec.message();
    }
    bool send(const RelayRequest& req) {
        std::vector<std::uint8_t> payload = encode_payload(req);
        const std::uint32_t len = static_cast<std::uint32_t>(payload.size());
        std::vector<std::uint8_t> frame{std::uint8_t(len), std::uint8_t(len >> 8),
                                        std::uint8_t(len >> 16), std::uint8_t(len >> 24)};
        frame.insert(frame.end(), payload.begin(), payload.end());
        return write(frame.data(), frame.size());
    }
    // The next reply frame, or an error when none has come within `timeout` (a check the
    // server delays would otherwise be waited for as long as the delay).
    Result<RelayReply> reply(std::chrono::milliseconds timeout = 5s) {
        std::uint8_t h[4];
        std::vector<std::uint8_t> payload;
        std::optional<std::error_code> result;
        asio::async_read(sock_, asio::buffer(h), [&](std::error_code ec, std::size_t) {
            if (ec) {
                result = ec;
                return;
            }
            payload.resize(h[0] | h[1] << 8 | h[2] << 16 | std::uint32_t{h[3]} << 24);
            asio::async_read(sock_, asio::buffer(payload),
                             [&](std::error_code ec, std::size_t) { result = ec; });
        });
        io_.restart();
        io_.run_for(timeout);
        if (!result) {
            std::error_code ignored;
            sock_.close(ignored);
            io_.restart();
            io_.run();  // the cancelled read completes here, while its buffers still exist
            return fail(ErrorKind::Other,
                        "no reply within " + std::to_string(timeout.count()) + " ms");
        }
        if (*result) return fail(ErrorKind::UnexpectedEof, result->message());
        return decode_relay_reply(payload);
    }
    bool write(const void* data, std::size_t n) {
        std::error_code ec;
        asio::write(sock_, asio::buffer(data, n), ec);
        return !ec;
    }
    bool read(void* data, std::size_t n) {
        std::error_code ec;
        asio::read(sock_, asio::buffer(data, n), ec);
        return !ec;
    }
    // True when the relay closes the connection within `timeout`.
    bool closed_within(std::chrono::milliseconds timeout = 5s) {
        auto done = std::async(std::launch::async, [this] {
            char buf[256];
            std::error_code ec;
            while (!ec) sock_.read_some(asio::buffer(buf), ec);
        });
        if (done.wait_for(timeout) == std::future_status::ready) return true;
        std::error_code ec;
        sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        done.wait();
        return false;
    }

    void close() {
        std::error_code ec;
        sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        sock_.close(ec);
    }
    void no_delay() {
        std::error_code ec;
        sock_.set_option(asio::ip::tcp::no_delay(true), ec);
    }
    // Everything until the relay closes the connection, or what came within `timeout`.
    std::vector<std::uint8_t> read_to_end(std::chrono::milliseconds timeout = 10s) {
        std::vector<std::uint8_t> got;
        auto done = std::async(std::launch::async, [&] {
            std::uint8_t buf[16384];
            std::error_code ec;
            while (!ec) {
                const std::size_t n = sock_.read_some(asio::buffer(buf), ec);
                got.insert(got.end(), buf, buf + n);
            }
        });
        if (done.wait_for(timeout) != std::future_status::ready) {
            std::error_code ec;
            sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
            done.wait();
        }
        return got;
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket sock_;
};

// Guessers on `sources` addresses (127.0.{net}.1 on), `per_source` connections each, asking
// for `id` with a wrong password again as soon as they are answered, until stop(). Stop the
// server before join(): it closes the waiting connections.
class Guessers {
public:
    Guessers(std::uint16_t port, const std::string& id, int net, int sources, int per_source) {
        for (int a = 0; a < sources; ++a) {
            for (int k = 0; k < per_source; ++k) {
                threads_.emplace_back([this, port, id, net, a] {
                    const std::string src =
                        "127.0." + std::to_string(net) + "." + std::to_string(a + 1);
                    while (!stop_) {
                        SourceClient g(src, port);
                        if (!g.send(viewer_request(id, "guess-" + id)) || !g.reply(30s)) return;
                    }
                });
            }
        }
    }
    void stop() { stop_ = true; }
    void join() {
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Options for guessers on many addresses: each address alone is never slowed; the ID's checks
// are spaced `spacing` apart after `id_free` failures.
RelayOptions many_addresses(RelayOptions o, int id_free, std::chrono::milliseconds spacing) {
    o.throttle.free_failures = 1000;
    o.throttle.max_waiting = 2;
    o.throttle.id_free_failures = id_free;
    o.throttle.id_first_delay = spacing;
    o.throttle.id_max_delay = spacing;
    return o;
}

// Bytes a side sent just before it closed reach the other side in full, even those the relay
// still held for a receiver that was not reading, and in whatever pieces they came.
struct LastWords {
    const char* what;
    bool host_sends;
    std::size_t piece;
};

void expect_last_words_arrive(std::uint16_t port, const std::string& id, const LastWords& c) {
    SCOPED_TRACE(c.what);
    // Small buffers on the test's side, so the bytes wait in the relay.
    SourceClient host("127.0.0.1", port, 16 * 1024);
    ASSERT_TRUE(host.send(host_request(id, "")));
    ASSERT_TRUE(host.reply());
    SourceClient viewer("127.0.0.1", port, 16 * 1024);
    ASSERT_TRUE(viewer.send(viewer_request(id, "")));
    ASSERT_TRUE(viewer.reply());
    ASSERT_TRUE(host.reply());
    SourceClient& sender = c.host_sends ? host : viewer;
    SourceClient& receiver = c.host_sends ? viewer : host;
    sender.no_delay();

    // Less than the path holds for a receiver that reads nothing (the relay's queues at their
    // floor and the test's small buffers), so the writes end while the receiver reads nothing.
    const auto data = pattern(64 * 1024, static_cast<std::uint8_t>(id.size() + c.piece));
    auto wrote = std::async(std::launch::async, [&] {
        for (std::size_t off = 0; off < data.size(); off += c.piece)
            if (!sender.write(data.data() + off, std::min(c.piece, data.size() - off)))
                return false;
        sender.close();
        return true;
    });
    const bool ended = wrote.wait_for(10s) == std::future_status::ready;
    const auto got = receiver.read_to_end();
    ASSERT_TRUE(ended) << "the sender's writes did not end";
    EXPECT_TRUE(wrote.get());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "forwarded bytes differ";
}

TEST_F(RelayTest, WhatASideSentBeforeItClosedArrivesInFull) {
    start();
    const LastWords cases[] = {
        {"the host, in large writes", true, 65536},
        {"the viewer, in large writes", false, 65536},
        {"the host, in tiny writes", true, 16},
    };
    int n = 0;
    for (const auto& c : cases)
        expect_last_words_arrive(server_->port(), "last-words-" + std::to_string(++n), c);
}

TEST_F(RelayTest, WrongPasswordsSlowDownOnlyTheirSourceAddress) {
    RelayOptions o = test_options();
    o.throttle.free_failures = 1;
    o.throttle.first_delay = 1h;  // a delayed check never comes within the test
    o.throttle.max_delay = 1h;
    o.throttle.max_waiting = 1;
    start(o);
    Stream host = registered_host("known", "pw-known-8");
    remember_secret("guess-1");
    remember_secret("guess-2");

    // The first wrong guess from 127.0.0.2 is answered at once; the next check from there
    // waits, even with the right password.
    SourceClient first("127.0.0.2", server_->port());
    ASSERT_TRUE(first.send(viewer_request("known", "guess-1")));
    expect_refused(first.reply(), REASON_WRONG_PASSWORD);
    auto delayed = std::make_unique<SourceClient>("127.0.0.2", server_->port());
    ASSERT_TRUE(delayed->send(viewer_request("known", "pw-known-8")));
    ASSERT_TRUE(line_appears("RELAY: 127.0.0.2:"));
    EXPECT_TRUE(line_appears("проверка отложена на 3600 с"));
    // Beyond the checks allowed to wait, more are refused outright.
    SourceClient extra("127.0.0.2", server_->port());
    ASSERT_TRUE(extra.send(viewer_request("known", "guess-2")));
    expect_refused(extra.reply(), REASON_TOO_MANY_TRIES);
    // A waiting client that leaves gives its connection (and its place) back at once.
    auto open = [&] { return server_->stats().connections_open.load(); };
    ASSERT_TRUE(eventually([&] { return open() == 2; })) << "the host and the waiting check";
    delayed->close();
    EXPECT_TRUE(eventually([&] { return open() == 1; }));
    SourceClient next("127.0.0.2", server_->port());
    ASSERT_TRUE(next.send(viewer_request("known", "guess-3")));
    remember_secret("guess-3");
    EXPECT_TRUE(line_appears("проверка отложена на 3600 с")) << "not refused: the place is free";
    EXPECT_EQ(refusals(*server_, RefusalReason::TooManyTries), 1u);

    // The real viewer from another address is not held up.
    paired_viewer(host, "known", "pw-known-8");
}

TEST_F(RelayTest, ReportsTheBoundPortAndRefusesABadListenAddress) {
    start();
    EXPECT_TRUE(line_appears("RELAY: слушаю 127.0.0.1:" + std::to_string(server_->port())));
    for (const char* bad :
         {"127.0.0.1", "localhost:6544", "127.0.0.1:65536", "127.0.0.1:x", ":6544"}) {
        RelayOptions o;
        o.listen = bad;
        o.print = [](std::string_view) {};
        auto s = RelayServer::start(o);
        ASSERT_FALSE(s) << bad;
        EXPECT_EQ(s.error().kind, ErrorKind::InvalidInput);
    }
    RelayOptions taken;
    taken.listen = address();
    taken.print = [](std::string_view) {};
    auto s = RelayServer::start(taken);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::Os);
}

// A relay listening on the IPv6 wildcard takes IPv4 clients as well (Windows makes IPv6
// sockets IPv6-only unless told otherwise).
TEST_F(RelayTest, AnIpv6WildcardListenerTakesBothFamilies) {
    RelayOptions o = test_options();
    o.listen = "[::]:0";
    start(o);
    const std::string port = std::to_string(server_->port());
    for (const std::string client : {"127.0.0.1:" + port, "[::1]:" + port}) {
        auto s = connect_tcp(client, std::chrono::seconds(5));
        EXPECT_TRUE(s) << client << ": " << (s ? "" : describe(s.error()));
    }
}

// A Host request for an ID that a live registration holds.
TEST_F(RelayTest, HeldIdIsTakenOverOnlyFromTheSameAddressWithTheSamePassword) {
    start();
    struct Case {
        const char* what;
        std::string holder_ip, holder_pw, newcomer_ip, newcomer_pw;
        bool replaces;
    } cases[] = {
        {"another address, the right password", "127.0.0.50", "pw-a1", "127.0.0.51", "pw-a1",
         false},
        {"the same address, a wrong password", "127.0.0.52", "pw-b1", "127.0.0.52", "pw-b2", false},
        {"no password, a newcomer from elsewhere", "127.0.0.54", "", "127.0.0.55", "", false},
        {"the same address, the same password", "127.0.0.53", "pw-c1", "127.0.0.53", "pw-c1", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "held-" + std::to_string(++n);
        remember_secret(c.holder_pw);
        remember_secret(c.newcomer_pw);
        SourceClient holder(c.holder_ip, server_->port());
        ASSERT_TRUE(holder.send(host_request(id, c.holder_pw)));
        auto accepted = holder.reply();
        ASSERT_TRUE(accepted && accepted->tag == Tag::Accepted);

        SourceClient newcomer(c.newcomer_ip, server_->port());
        ASSERT_TRUE(newcomer.send(host_request(id, c.newcomer_pw)));
        auto reply = newcomer.reply();
        ASSERT_TRUE(reply) << describe(reply.error());
        if (!c.replaces) {
            EXPECT_EQ(reply->tag, Tag::Refused);
            EXPECT_EQ(reply->reason, REASON_ID_TAKEN);
            EXPECT_TRUE(newcomer.closed_within());
        } else {
            EXPECT_EQ(reply->tag, Tag::Accepted);
            EXPECT_TRUE(holder.closed_within()) << "the stale registration stays open";
        }
        // The viewer reaches whoever holds the ID now, and the bytes flow.
        SourceClient& now_holding = c.replaces ? newcomer : holder;
        auto [viewer, paired] = request(viewer_request(id, c.holder_pw));
        ASSERT_TRUE(paired && paired->positive());
        auto second = now_holding.reply();
        ASSERT_TRUE(second && second->tag == Tag::Paired);
        const std::uint8_t bytes[] = {9, 8, 7};
        ASSERT_TRUE(now_holding.write(bytes, sizeof bytes));
        std::uint8_t got[3]{};
        ASSERT_TRUE(viewer.read_exact(got, sizeof got));
        EXPECT_EQ(std::memcmp(got, bytes, 3), 0);
    }
    EXPECT_EQ(refusals(*server_, RefusalReason::IdTaken), 3u);
    EXPECT_TRUE(line_appears("RELAY: устройство held-4 зарегистрировано заново"));
}

// A host in its session, and for the grace after it, still holds its ID: nobody else can
// register it (each try refused and counted), a viewer is not paired with anything under it,
// and the owner's own host registers again as soon as its session ends.
TEST_F(RelayTest, AHostKeepsItsIdThroughItsSessionAndTheGraceAfter) {
    RelayOptions o = test_options();
    o.session_grace = 1h;  // outlasts the test: the claim must not go within it
    start(o);
    struct Case {
        const char* what;
        std::string owner_pw, squatter_ip, squatter_pw;
    } cases[] = {
        {"another address, the right password", "pw-own-1", "127.0.0.71", "pw-own-1"},
        {"the owner's address, another password", "pw-own-2", "127.0.0.70", "guess"},
        {"no password on either side", "", "127.0.0.72", ""},
    };
    int n = 0;
    std::uint64_t refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "in-session-" + std::to_string(++n);
        remember_secret(c.owner_pw);
        remember_secret(c.squatter_pw);
        auto squat = [&] {
            SourceClient squatter(c.squatter_ip, server_->port());
            ASSERT_TRUE(squatter.send(host_request(id, c.squatter_pw)));
            expect_refused(squatter.reply(), REASON_ID_TAKEN);
            ++refused;
        };
        SourceClient owner("127.0.0.70", server_->port());
        ASSERT_TRUE(owner.send(host_request(id, c.owner_pw)));
        auto accepted = owner.reply();
        ASSERT_TRUE(accepted && accepted->tag == Tag::Accepted);
        auto [viewer, paired] = request(viewer_request(id, c.owner_pw));
        ASSERT_TRUE(paired && paired->positive());
        auto told = owner.reply();
        ASSERT_TRUE(told && told->tag == Tag::Paired);

        squat();
        // The right password finds no host to pair with while the owner is in its session.
        auto [late, not_online] = request(viewer_request(id, c.owner_pw));
        expect_refused(not_online, REASON_NOT_ONLINE);

        viewer.close();
        ASSERT_TRUE(owner.closed_within());
        ASSERT_TRUE(line_appears("RELAY: сеанс " + id + " завершён"));
        squat();

        // The owner's host is back at once, and its next viewer reaches it.
        SourceClient back("127.0.0.70", server_->port());
        ASSERT_TRUE(back.send(host_request(id, c.owner_pw)));
        auto again = back.reply();
        ASSERT_TRUE(again) << describe(again.error());
        EXPECT_EQ(again->tag, Tag::Accepted) << again->reason;
        auto [next, ok] = request(viewer_request(id, c.owner_pw));
        ASSERT_TRUE(ok && ok->positive());
        auto told_again = back.reply();
        EXPECT_TRUE(told_again && told_again->tag == Tag::Paired);
    }
    EXPECT_EQ(refusals(*server_, RefusalReason::IdTaken), refused);
}

// Once the grace after a session has run out, the ID is free for anyone.
TEST_F(RelayTest, AnIdIsFreeOnceTheGraceAfterItsSessionRunsOut) {
    RelayOptions o = test_options();
    o.session_grace = 200ms;
    start(o);
    SourceClient owner("127.0.0.73", server_->port());
    ASSERT_TRUE(owner.send(host_request("graced", "pw-grace")));
    auto accepted = owner.reply();
    ASSERT_TRUE(accepted && accepted->tag == Tag::Accepted);
    {
        auto [viewer, paired] = request(viewer_request("graced", "pw-grace"));
        ASSERT_TRUE(paired && paired->positive());
    }
    ASSERT_TRUE(line_appears("RELAY: сеанс graced завершён"));
    std::optional<SourceClient> other;
    EXPECT_TRUE(eventually([&] {
        other.emplace("127.0.0.74", server_->port());
        if (!other->send(host_request("graced", "pw-other"))) return false;
        auto r = other->reply();
        return r && r->tag == Tag::Accepted;
    }));
    remember_secret("pw-other");
}

// Failures on either path count against the source: a refused takeover and a wrong viewer
// password each hold back the source's next check.
TEST_F(RelayTest, RefusedTakeoverAndWrongPasswordBothSlowTheSource) {
    RelayOptions o = test_options();
    o.throttle.free_failures = 1;
    o.throttle.first_delay = 1h;
    o.throttle.max_delay = 1h;
    start(o);
    Stream host = registered_host("guarded", "pw-guard-1");
    struct Case {
        const char* source;
        RelayRequest failing;
        std::string_view reason;
    } cases[] = {
        {"127.0.0.60", host_request("guarded", "pw-guard-1"), REASON_ID_TAKEN},
        {"127.0.0.61", viewer_request("guarded", "guess-61"), REASON_WRONG_PASSWORD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        remember_secret("guess-61");
        SourceClient first(c.source, server_->port());
        ASSERT_TRUE(first.send(c.failing));
        expect_refused(first.reply(), c.reason);
        SourceClient next(c.source, server_->port());
        ASSERT_TRUE(next.send(viewer_request("guarded", "pw-guard-1")));
        EXPECT_TRUE(line_appears(std::string("RELAY: ") + c.source + ":"));
        EXPECT_TRUE(line_appears("проверка отложена на 3600 с"));
    }
    EXPECT_EQ(server_->stats().throttled_checks.load(), 2u);
    paired_viewer(host, "guarded", "pw-guard-1");
}

// Guessers on many source addresses, each asking again as soon as it is answered: the checks
// of the one ID they aim at are spaced, whatever the number of addresses, and the real viewer
// still gets in while they go on.
TEST_F(RelayTest, GuessesFromManyAddressesAtOneIdAreSlowedAndTheRealViewerStillGetsIn) {
    start(many_addresses(test_options(), 3, 100ms));
    Stream host = registered_host("target", "pw-target-7");
    remember_secret("guess-target");
    Guessers guessers(server_->port(), "target", 1, 16, 2);
    auto wrong = [&] { return refusals(*server_, RefusalReason::WrongPassword); };
    ASSERT_TRUE(eventually([&] { return wrong() >= 3; })) << "the guessing did not start";
    const auto t0 = std::chrono::steady_clock::now();
    const auto before = wrong();
    std::this_thread::sleep_for(1500ms);  // the measuring window, not a wait for a state
    const auto checked = wrong() - before;
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(static_cast<double>(checked), secs * 10 + 3)
        << checked << " checks in " << secs << " s";
    EXPECT_GT(server_->stats().throttled_checks.load(), 20u) << "the guessers were not held back";

    // The real viewer, from its own address, asks until it is let in (later, not never).
    bool paired = false;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!paired && std::chrono::steady_clock::now() < end) {
        SourceClient v("127.0.0.1", server_->port());
        ASSERT_TRUE(v.send(viewer_request("target", "pw-target-7")));
        auto r = v.reply();
        ASSERT_TRUE(r) << describe(r.error());
        if (r->positive()) {
            paired = true;
        } else {
            EXPECT_EQ(r->reason, REASON_TOO_MANY_TRIES);
        }
    }
    EXPECT_TRUE(paired);
    guessers.stop();
    stop_server();
    guessers.join();
}

// Guessers on 16 addresses keep one ID's queue of checks full. Once each of them has failed,
// a viewer from an address the relay has never seen goes ahead of all their waiting checks:
// in at the next slot or so, not behind the 32 checks that were waiting before it came.
TEST_F(RelayTest, AViewerFromANewAddressGoesAheadOfGuessersThatFailed) {
    const RelayOptions o = many_addresses(test_options(), 1, 50ms);
    const int sources = 16, per_source = 2;
    start(o);
    Stream host = registered_host("target", "pw-target-8");
    remember_secret("guess-target");
    Guessers guessers(server_->port(), "target", 6, sources, per_source);
    auto wrong = [&] { return refusals(*server_, RefusalReason::WrongPassword); };
    // Past the first wave: every address has failed at least once, and each keeps its
    // allowance of checks waiting.
    ASSERT_TRUE(eventually([&] { return wrong() >= 1u * sources * (per_source + 1); }, 20s));
    const auto before = wrong();
    const auto t0 = std::chrono::steady_clock::now();
    SourceClient v("127.0.7.1", server_->port());
    ASSERT_TRUE(v.send(viewer_request("target", "pw-target-8")));
    auto r = v.reply(10s);
    const auto took = std::chrono::steady_clock::now() - t0;
    const auto meanwhile = wrong() - before;
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_TRUE(r->positive()) << r->reason;
    // The guessers' checks made meanwhile: at most the one whose slot came as the viewer
    // arrived (and one more read early); behind them it would have been about 32, taking
    // 32 slots of 50 ms.
    EXPECT_LE(meanwhile, 2u) << "guessers' checks made before the viewer's";
    EXPECT_LT(took, sources * o.throttle.id_max_delay)
        << std::chrono::duration<double>(took).count() << " s";
    guessers.stop();
    stop_server();
    guessers.join();
}

// A check that waits its source's delay and then its turn in the ID's queue, whose client
// leaves while it waits, gives its place back: the source's next check waits again instead
// of being refused as one too many.
TEST_F(RelayTest, AClientThatLeavesTheQueueGivesItsPlaceBack) {
    RelayOptions o = test_options();
    o.throttle.free_failures = 1;
    o.throttle.first_delay = 50ms;
    o.throttle.max_delay = 50ms;
    o.throttle.max_waiting = 1;
    o.throttle.id_free_failures = 0;
    o.throttle.id_first_delay = 1h;  // a queued check's turn never comes within the test
    o.throttle.id_max_delay = 1h;
    start(o);
    Stream host = registered_host("queued", "pw-queued-1");
    remember_secret("guess-q");
    SourceClient first("127.0.0.70", server_->port());
    ASSERT_TRUE(first.send(viewer_request("queued", "guess-q")));
    expect_refused(first.reply(), REASON_WRONG_PASSWORD);
    auto held = [&] { return server_->stats().throttled_checks.load(); };
    auto too_many = [&] { return refusals(*server_, RefusalReason::TooManyTries); };
    // Held twice at first: the source's delay (just after its failure), then the ID's queue;
    // later only in the queue, or refused were the place still taken.
    for (const std::uint64_t expected : {2, 3, 4}) {
        SCOPED_TRACE(expected);
        SourceClient waiting("127.0.0.70", server_->port());
        ASSERT_TRUE(waiting.send(viewer_request("queued", "pw-queued-1")));
        ASSERT_TRUE(eventually([&] { return held() == expected || too_many() > 0; }));
        EXPECT_EQ(too_many(), 0u);
        waiting.close();
        ASSERT_TRUE(eventually([&] { return server_->stats().connections_open.load() == 1; }));
    }
}

TEST_F(RelayTest, LookupsOfAbsentIdsAreSlowedPerSource) {
    RelayOptions o = test_options();
    o.throttle.lookup_burst = 5;
    o.throttle.lookups_per_second = 5;
    start(o);
    auto lookup = [&](const std::string& src, int i) {
        SourceClient c(src, server_->port());
        EXPECT_TRUE(c.send(viewer_request("absent-" + std::to_string(i), "")));
        auto r = c.reply();
        EXPECT_TRUE(r && r->reason == REASON_NOT_ONLINE);
    };
    const auto t0 = std::chrono::steady_clock::now();
    int answered = 0;
    while (std::chrono::steady_clock::now() - t0 < 1s) lookup("127.0.0.70", answered++);
    EXPECT_LE(answered, 5 + 5 + 2) << "answered in the first second";
    EXPECT_GE(answered, 5);
    const auto held_back = server_->stats().throttled_checks.load();
    EXPECT_GE(held_back, 4u);
    lookup("127.0.0.71", 0);
    EXPECT_EQ(server_->stats().throttled_checks.load(), held_back) << "another source waited";
}

TEST_F(RelayTest, ConnectionsOverTheCapsAreClosedAtOnceWhileOthersPair) {
    RelayOptions o = test_options();
    o.max_per_source = 3;
    o.max_connections = 6;
    start(o);
    // Three held connections from one address (two registered hosts and one pending).
    std::vector<std::unique_ptr<SourceClient>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<SourceClient>("127.0.0.80", server_->port()));
        ASSERT_TRUE(held.back()->send(host_request("flood-" + std::to_string(i), "")));
        ASSERT_TRUE(held.back()->reply());
    }
    held.push_back(std::make_unique<SourceClient>("127.0.0.80", server_->port()));
    ASSERT_TRUE(eventually([&] { return server_->stats().connections_open.load() == 3; }));

    SourceClient over("127.0.0.80", server_->port());
    EXPECT_TRUE(over.closed_within()) << "a fourth from the same address";
    EXPECT_EQ(refusals(*server_, RefusalReason::OverCap), 1u);
    EXPECT_TRUE(line_appears("закрыто: с адреса 127.0.0.80 уже 3 соединений"));

    // Other addresses still register and pair, up to the total.
    SourceClient host("127.0.0.81", server_->port());
    ASSERT_TRUE(host.send(host_request("office-pc", "pw-cap-3")));
    remember_secret("pw-cap-3");
    ASSERT_TRUE(host.reply());
    SourceClient viewer("127.0.0.82", server_->port());
    ASSERT_TRUE(viewer.send(viewer_request("office-pc", "pw-cap-3")));
    auto paired = viewer.reply();
    ASSERT_TRUE(paired && paired->positive());
    SourceClient sixth("127.0.0.83", server_->port());
    ASSERT_TRUE(eventually([&] { return server_->stats().connections_open.load() == 6; }));
    SourceClient seventh("127.0.0.84", server_->port());
    EXPECT_TRUE(seventh.closed_within()) << "over the total";
    EXPECT_TRUE(line_appears("закрыто: всего уже 6 соединений"));

    // A closed connection frees its place.
    held.pop_back();
    ASSERT_TRUE(eventually([&] { return server_->stats().connections_open.load() == 5; }));
    SourceClient again("127.0.0.80", server_->port());
    ASSERT_TRUE(again.send(host_request("flood-2", "")));
    auto r = again.reply();
    EXPECT_TRUE(r && r->tag == Tag::Accepted);
}

// Registrations have a budget below the connection cap: idle hosts cannot take the room
// viewers need to pair, and health says when newcomers are refused.
TEST_F(RelayTest, RegistrationsStopAtTheirBudgetWhileViewersStillPair) {
    RelayOptions o = test_options();
    o.max_connections = 8;
    o.max_registrations = 3;
    start(o);
    EXPECT_TRUE(server_->healthy());
    std::vector<std::unique_ptr<SourceClient>> hosts;
    for (int i = 0; i < 3; ++i) {
        hosts.push_back(
            std::make_unique<SourceClient>("127.0.0.9" + std::to_string(i), server_->port()));
        ASSERT_TRUE(hosts.back()->send(host_request("budget-" + std::to_string(i), "pw-bud")));
        auto r = hosts.back()->reply();
        ASSERT_TRUE(r && r->tag == Tag::Accepted) << i;
    }
    remember_secret("pw-bud");
    EXPECT_FALSE(server_->healthy()) << "the budget is used up";

    SourceClient over("127.0.0.93", server_->port());
    ASSERT_TRUE(over.send(host_request("budget-over", "pw-bud")));
    expect_refused(over.reply(), REASON_TOO_MANY_TRIES);

    SourceClient viewer("127.0.0.94", server_->port());
    ASSERT_TRUE(viewer.send(viewer_request("budget-0", "pw-bud")));
    auto paired = viewer.reply();
    ASSERT_TRUE(paired && paired->positive()) << "a viewer pairs with the budget used up";

    // A host that leaves gives its place back.
    hosts.back()->close();
    ASSERT_TRUE(eventually([&] { return server_->healthy(); }));
    SourceClient next("127.0.0.93", server_->port());
    ASSERT_TRUE(next.send(host_request("budget-next", "pw-bud")));
    auto r = next.reply();
    EXPECT_TRUE(r && r->tag == Tag::Accepted);
}

// Registrations that fill the budget from one network block do not keep hosts of other
// networks out: a newcomer from a block holding fewer is given the place of the oldest host
// waiting from the block that holds the most, until the blocks hold alike.
TEST_F(RelayTest, AFullBudgetMakesRoomForAHostFromAnotherNetwork) {
    RelayOptions o = test_options();
    o.max_connections = 16;
    o.max_registrations = 4;
    start(o);
    std::vector<std::unique_ptr<SourceClient>> crowd;  // all in 127.0.0.0/24
    for (int i = 0; i < 4; ++i) {
        crowd.push_back(
            std::make_unique<SourceClient>("127.0.0.9" + std::to_string(i), server_->port()));
        ASSERT_TRUE(crowd.back()->send(host_request("crowd-" + std::to_string(i), "pw-fair")));
        auto r = crowd.back()->reply();
        ASSERT_TRUE(r && r->tag == Tag::Accepted) << i;
    }
    remember_secret("pw-fair");
    struct Step {
        const char* source;
        bool registers;
    };
    const Step steps[] = {
        {"127.0.0.94", false},  // the crowd's own block makes no room for itself
        {"127.0.5.1", true},    // another network: the crowd's oldest gives way
        {"127.0.6.1", true},    // a third network: the crowd still holds the most
        {"127.0.5.2", false},   // two against the crowd's two: nobody gives way
    };
    std::vector<std::unique_ptr<SourceClient>> newcomers;
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.source);
        newcomers.push_back(std::make_unique<SourceClient>(step.source, server_->port()));
        ASSERT_TRUE(newcomers.back()->send(host_request("new-" + std::to_string(++n), "pw-fair")));
        auto r = newcomers.back()->reply();
        if (step.registers) {
            ASSERT_TRUE(r && r->tag == Tag::Accepted) << (r ? r->reason : r.error().message);
        } else {
            expect_refused(r, REASON_TOO_MANY_TRIES);
        }
    }
    // The crowd's two oldest gave way; its two others and the newcomers are reachable.
    EXPECT_TRUE(crowd[0]->closed_within());
    EXPECT_TRUE(crowd[1]->closed_within());
    EXPECT_TRUE(line_appears("отключено: место отдано хосту из другой сети"));
    int source = 0;
    for (const char* id : {"crowd-2", "crowd-3", "new-2", "new-3"}) {
        SCOPED_TRACE(id);
        SourceClient viewer("127.0.7." + std::to_string(++source), server_->port());
        ASSERT_TRUE(viewer.send(viewer_request(id, "pw-fair")));
        auto paired = viewer.reply();
        EXPECT_TRUE(paired && paired->positive());
    }
}

TEST_F(RelayTest, RegistrationsFromOneSourceAreRateLimited) {
    RelayOptions o = test_options();
    o.throttle.registration_burst = 3;
    o.throttle.registrations_per_second = 0.001;
    start(o);
    remember_secret("pw-rate");
    struct Step {
        const char* source;
        const char* id;
        bool accepted;
    } steps[] = {
        {"127.0.0.95", "rate-a", true},
        // Taking over its own ID is a registration too, and does not refill the bucket.
        {"127.0.0.95", "rate-a", true},
        {"127.0.0.95", "rate-b", true},
        {"127.0.0.95", "rate-c", false},
        {"127.0.0.96", "rate-c", true},  // another source has a bucket of its own
    };
    std::vector<std::unique_ptr<SourceClient>> held;
    for (const auto& st : steps) {
        SCOPED_TRACE(std::string(st.source) + " " + st.id);
        held.push_back(std::make_unique<SourceClient>(st.source, server_->port()));
        ASSERT_TRUE(held.back()->send(host_request(st.id, "pw-rate")));
        auto r = held.back()->reply();
        if (st.accepted) {
            EXPECT_TRUE(r && r->tag == Tag::Accepted);
        } else {
            expect_refused(r, REASON_TOO_MANY_TRIES);
        }
    }
    EXPECT_TRUE(server_->healthy()) << "one source's refusals leave the relay healthy";
}

TEST_F(RelayTest, RepeatedRefusalsFromOneSourceAreSummarisedWithTheirCounts) {
    RelayOptions o = test_options();
    o.log_interval = 200ms;
    start(o);
    Stream host = registered_host("summed", "pw-sum-5");
    remember_secret("guess-s");
    for (int i = 0; i < 7; ++i) {
        SourceClient c("127.0.0.90", server_->port());
        ASSERT_TRUE(c.send(viewer_request("summed", "guess-s")));
        expect_refused(c.reply(), REASON_WRONG_PASSWORD);
    }
    for (int i = 0; i < 3; ++i) {
        SourceClient c("127.0.0.90", server_->port());
        ASSERT_TRUE(c.send(viewer_request("absent", "")));
        expect_refused(c.reply(), REASON_NOT_ONLINE);
    }
    // Every refusal is in the log: printed whole, or counted in a summary line.
    const std::string whole = "RELAY: отказ 127.0.0.90:";
    const std::string summary = "RELAY: 127.0.0.90: за 0,2 с ещё отказов ";
    auto accounted = [&] {
        std::lock_guard lock(mu_);
        int n = 0, printed = 0;
        for (const auto& l : lines_) {
            if (l.rfind(whole, 0) == 0) ++printed;
            if (l.rfind(summary, 0) == 0) n += std::stoi(l.substr(summary.size()));
        }
        return std::pair{n + printed, printed};
    };
    ASSERT_TRUE(eventually([&] { return accounted().first == 10; }))
        << accounted().first << " accounted for";
    EXPECT_LT(accounted().second, 4) << "not summarised: one line per refusal";
    EXPECT_TRUE(has_line("неверный пароль "));
    EXPECT_TRUE(has_line("не в сети "));
}

// Registrations are summarised like refusals, and an ID of several KiB shows as a bounded
// field: a source registering long IDs in a loop cannot grow the log by what it sends.
TEST_F(RelayTest, RegistrationsFromOneSourceAreSummarisedAndLongIdsCut) {
    RelayOptions o = test_options();
    o.log_interval = 200ms;
    start(o);
    std::vector<std::unique_ptr<SourceClient>> hosts;
    for (int i = 0; i < 8; ++i) {
        hosts.push_back(std::make_unique<SourceClient>("127.0.0.91", server_->port()));
        const std::string id = std::to_string(i) + std::string(3000, 'x');
        ASSERT_TRUE(hosts.back()->send(host_request(id, "")));
        auto r = hosts.back()->reply();
        ASSERT_TRUE(r && r->tag == Tag::Accepted) << i;
    }
    const std::string whole = "RELAY: устройство ";
    const std::string summary = "RELAY: 127.0.0.91: за 0,2 с ещё регистраций ";
    auto accounted = [&] {
        std::lock_guard lock(mu_);
        int n = 0, printed = 0;
        for (const auto& l : lines_) {
            if (l.rfind(whole, 0) == 0) {
                ++printed;
                EXPECT_LT(l.size(), 400u) << "an ID printed whole";
            }
            if (l.rfind(summary, 0) == 0) n += std::stoi(l.substr(summary.size()));
        }
        return std::pair{n + printed, printed};
    };
    ASSERT_TRUE(eventually([&] { return accounted().first == 8; }))
        << accounted().first << " accounted for";
    EXPECT_EQ(accounted().second, int(RefusalSummary::REGISTRATIONS_IN_FULL))
        << "not summarised: one line per registration";
}

// A console that stops taking lines never stops the relay; what could not wait is counted.
TEST_F(RelayTest, AStalledConsoleNeitherBlocksPairingNorGrowsWithoutBound) {
    std::mutex console;
    std::unique_lock stall(console, std::defer_lock);
    RelayOptions o = test_options();
    o.log_queue = 4;
    o.print = [&](std::string_view line) {
        std::lock_guard l(console);  // blocks while the test holds the console
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
    };
    auto s = RelayServer::start(std::move(o));
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->run(); });
    stall.lock();
    auto pairing = std::async(std::launch::async, [&] {
        for (int i = 0; i < 5; ++i) {
            const std::string id = "stalled-" + std::to_string(i);
            Stream host = registered_host(id, "");
            paired_viewer(host, id, "");
        }
    });
    EXPECT_EQ(pairing.wait_for(10s), std::future_status::ready) << "pairing waited for the console";
    stall.unlock();
    pairing.wait();
    EXPECT_TRUE(line_appears("RELAY: журнал не успевал, пропущено строк: "));
}

// A viewer that reads slowly while its host keeps sending: what the relay holds between them
// stays small (its socket queues and its buffer), and every byte arrives in order.
TEST_F(RelayTest, SlowViewerKeepsTheRelaysQueuesShortAndGetsEveryByte) {
    start();  // the default bounds: at most 512 KiB a direction, and that on a fast path only
    // Small buffers on the test's own side, so what piles up is the relay's.
    SourceClient host("127.0.0.100", server_->port(), 16 * 1024);
    ASSERT_TRUE(host.send(host_request("slow-link", "")));
    ASSERT_TRUE(host.reply());
    SourceClient viewer("127.0.0.101", server_->port(), 16 * 1024);
    ASSERT_TRUE(viewer.send(viewer_request("slow-link", "")));
    ASSERT_TRUE(viewer.reply());
    ASSERT_TRUE(host.reply());

    const auto data = pattern(48 << 20, 3);
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        for (std::size_t off = 0; off < data.size(); off += 16384) {
            if (!host.write(data.data() + off, 16384)) return;
            written += 16384;
        }
    });
    // First the viewer reads fast (the kernel grows buffers it may grow), then stops.
    std::vector<std::uint8_t> got(data.size());
    std::size_t read = 0;
    for (; read < (16u << 20); read += 16384) ASSERT_TRUE(viewer.read(got.data() + read, 16384));
    std::size_t last = 0;
    auto still = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (written != last) {
                last = written;
                still = now;
            }
            return now - still > 300ms;
        },
        10s));
    // The relay's share per direction: its receive queue, its own buffer and its unsent
    // queue; the rest is the test's own small buffers.
    const std::size_t bound = 768 * 1024;
    EXPECT_LE(written - read, bound) << "bytes between the host's writes and the stalled viewer";
    // Then it reads slowly to the end while the host keeps writing.
    std::size_t most = 0;
    for (int i = 0; read < data.size(); read += 16384, ++i) {
        ASSERT_TRUE(viewer.read(got.data() + read, 16384));
        // (The writer counts a chunk after its write returns, so it may lag behind here.)
        if (const std::size_t w = written; w > read + 16384)
            most = std::max(most, w - read - 16384);
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);  // the viewer's pace
    }
    writer.join();
    EXPECT_LE(most, bound);
    EXPECT_TRUE(got == data) << "forwarded bytes differ";
}

}  // namespace
// --- behind a load balancer ---

// A PROXY version 2 header for a TCP4 client, as HAProxy's send-proxy-v2 writes it.
std::vector<std::uint8_t> proxy_v2(std::array<std::uint8_t, 4> client, std::uint16_t port) {
    std::vector<std::uint8_t> h(std::begin(PROXY_V2_SIGNATURE), std::end(PROXY_V2_SIGNATURE));
    h.insert(h.end(), {0x21, 0x11, 0, 12});  // PROXY command, TCP over IPv4, 12 address bytes
    h.insert(h.end(), client.begin(), client.end());
    h.insert(h.end(), {127, 0, 0, 1});
    h.insert(h.end(), {std::uint8_t(port >> 8), std::uint8_t(port), 0x19, 0x90});
    return h;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class RelayBehindBalancer : public RelayTest {
protected:
    static constexpr const char* BALANCER = "127.0.0.5";

    void start_behind(std::size_t max_per_source = 512) {
        RelayOptions o = test_options();
        o.trusted_proxies = *TrustedProxies::parse(BALANCER);
        o.max_per_source = max_per_source;
        o.handshake_timeout = 1s;
        start(o);
    }
    // A connection through the balancer that has sent its header (and `request`, if any).
    std::unique_ptr<SourceClient> through(const std::vector<std::uint8_t>& header,
                                          const std::optional<RelayRequest>& request = {}) {
        auto c = std::make_unique<SourceClient>(BALANCER, server_->port());
        EXPECT_TRUE(c->write(header.data(), header.size()));
        if (request) {
            EXPECT_TRUE(c->send(*request));
        }
        return c;
    }
};

// The client the header names is the connection's source: in its lines and under its caps,
// whatever the balancer's own address is shared by.
TEST_F(RelayBehindBalancer, TheHeadersClientIsTheSourceForLinesAndCaps) {
    start_behind(2);
    auto v2_host = through(proxy_v2({10, 0, 0, 1}, 4001), host_request("behind-1", ""));
    auto r = v2_host->reply();
    ASSERT_TRUE(r && r->tag == Tag::Accepted);
    EXPECT_TRUE(line_appears("RELAY: устройство behind-1 зарегистрировано (10.0.0.1:4001)"));
    auto v1_host =
        through(bytes_of("PROXY TCP6 2001:db8::7 ::1 4002 6544\r\n"), host_request("behind-2", ""));
    r = v1_host->reply();
    ASSERT_TRUE(r && r->tag == Tag::Accepted);
    EXPECT_TRUE(line_appears("RELAY: устройство behind-2 зарегистрировано ([2001:db8::7]:4002)"));

    // A second connection from 10.0.0.1 fits its cap of 2; a third does not, while a client
    // elsewhere still gets in, though all of them come from the balancer's one address.
    auto second = through(proxy_v2({10, 0, 0, 1}, 4003));
    ASSERT_TRUE(eventually([&] { return server_->stats().connections_open.load() == 3; }));
    auto third = through(proxy_v2({10, 0, 0, 1}, 4004), host_request("behind-3", ""));
    EXPECT_TRUE(third->closed_within());
    EXPECT_TRUE(line_appears("RELAY: 10.0.0.1:4004 закрыто: с адреса 10.0.0.1 уже 2 соединений"));
    auto elsewhere = through(proxy_v2({10, 0, 0, 2}, 4005), host_request("behind-4", ""));
    r = elsewhere->reply();
    EXPECT_TRUE(r && r->tag == Tag::Accepted);
    // A viewer through the balancer pairs with a host through it.
    auto viewer = through(proxy_v2({10, 0, 0, 3}, 4006), viewer_request("behind-4", ""));
    r = viewer->reply();
    EXPECT_TRUE(r && r->tag == Tag::Paired);
    EXPECT_TRUE(line_appears("RELAY: зритель 10.0.0.3:4006 подключён к behind-4"));
}

// A balancer's connection must start with its header; anything else is closed and counted.
// A health check that connects and leaves without a byte is neither.
TEST_F(RelayBehindBalancer, AConnectionWithoutAValidHeaderIsClosedAndCounted) {
    start_behind();
    RelayRequest req = host_request("no-header", "");
    std::vector<std::uint8_t> plain = encode_payload(req);
    const auto len = static_cast<std::uint32_t>(plain.size());
    plain.insert(plain.begin(), {std::uint8_t(len), std::uint8_t(len >> 8), 0, 0});
    auto truncated = proxy_v2({10, 0, 0, 1}, 4001);
    truncated.resize(20);
    auto overlong = proxy_v2({10, 0, 0, 1}, 4001);
    overlong[14] = 0xFF;  // a body far beyond what a balancer sends
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool then_close;  // the client closes after its bytes, instead of waiting
    };
    const std::vector<Case> cases = {
        {"a plain request", plain, false},
        {"HTTP", bytes_of("GET / HTTP/1.0\r\n\r\n"), false},
        {"a v1 line without its end",
         bytes_of("PROXY TCP4 10.0.0.1 127.0.0.1 4001 6544 " + std::string(80, '9')), false},
        {"an oversized v2 body", overlong, false},
        {"a v2 header cut short", truncated, true},
        {"part of a header, then nothing", truncated, false},
    };
    std::uint64_t counted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceClient client(BALANCER, server_->port());
        ASSERT_TRUE(client.write(c.bytes.data(), c.bytes.size()));
        if (c.then_close) {
            client.close();
        } else {
            EXPECT_TRUE(client.closed_within(10s));
        }
        ++counted;
        EXPECT_TRUE(
            eventually([&] { return refusals(*server_, RefusalReason::BadRequest) == counted; }));
    }
    // The first refusal whole, under the balancer's address (no client is known); the rest
    // are summarised as any source's repeated refusals are.
    EXPECT_TRUE(has_line("RELAY: 127.0.0.5:"));
    EXPECT_TRUE(has_line("закрыто: неверный заголовок PROXY"));
    EXPECT_FALSE(has_line("no-header"));
    { SourceClient health_check(BALANCER, server_->port()); }
    ASSERT_TRUE(eventually([&] { return server_->stats().connections_open.load() == 0; }));
    auto after = through(proxy_v2({10, 0, 0, 1}, 4009), host_request("after-check", ""));
    auto r = after->reply();
    EXPECT_TRUE(r && r->tag == Tag::Accepted);
    EXPECT_EQ(refusals(*server_, RefusalReason::BadRequest), counted);
}

// From any address but a trusted balancer's, a header is the client's own bytes: a malformed
// request from that address, under that address, naming no one else.
TEST_F(RelayBehindBalancer, AHeaderFromAnUntrustedAddressIsReadAsARequest) {
    start_behind();
    const std::vector<std::vector<std::uint8_t>> forged = {
        proxy_v2({10, 0, 0, 66}, 4066),
        bytes_of("PROXY TCP4 10.0.0.66 127.0.0.1 4066 6544\r\n"),
    };
    for (const auto& header : forged) {
        SourceClient c("127.0.0.6", server_->port());
        ASSERT_TRUE(c.write(header.data(), header.size()));
        // The relay may already have closed on the header, read as an oversized request, so
        // the request that follows may not be taken.
        (void)c.send(host_request("forged", ""));
        EXPECT_TRUE(c.closed_within());
    }
    EXPECT_TRUE(line_appears("RELAY: 127.0.0.6:"));
    EXPECT_EQ(refusals(*server_, RefusalReason::BadRequest), 2u);
    EXPECT_FALSE(has_line("10.0.0.66"));
    EXPECT_FALSE(has_line("forged"));
}

}  // namespace rd

namespace rd {

// A balancer's header sent to a relay that was not told to expect one is named as such, with
// what to set, instead of being read as a request of some hundred megabytes.
TEST_F(RelayBehindBalancer, AHeaderNobodyExpectedIsNamedWithTheOptionToSet) {
    start(test_options());
    // From two sources, as repeated refusals of one source are summarised.
    const struct {
        const char* what;
        const char* source;
        std::vector<std::uint8_t> sent;
        const char* line;
    } cases[] = {
        {"version 2", "127.0.0.6", proxy_v2({10, 0, 0, 66}, 4066),
         "закрыто: соединение начинается с заголовка PROXY v2, а не с запроса: его шлёт "
         "балансировщик (HAProxy: send-proxy-v2); если это ваш балансировщик, укажите его адрес "
         "в --trusted-proxy"},
        {"version 1", "127.0.0.7", bytes_of("PROXY TCP4 10.0.0.66 127.0.0.1 4066 6544\r\n"),
         "закрыто: соединение начинается с заголовка PROXY v1, а не с запроса: его шлёт "
         "балансировщик (HAProxy: send-proxy); если"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SourceClient client(c.source, server_->port());
        ASSERT_TRUE(client.write(c.sent.data(), c.sent.size()));
        EXPECT_TRUE(client.closed_within());
        EXPECT_TRUE(line_appears(c.line));
    }
    EXPECT_EQ(refusals(*server_, RefusalReason::BadRequest), 2u);
    EXPECT_FALSE(has_line("байт, допустимо"));
}

}  // namespace rd
