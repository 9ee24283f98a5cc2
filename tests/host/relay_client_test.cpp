// The host's relay exchange over real loopback sockets, and the reconnect loop on a fake clock.
#include <gtest/gtest.h>

#include <thread>

#include "host/relay_client.h"
#include "loopback.h"
#include "protocol/wire.h"
#include "socket_options.h"

namespace rd {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A scripted relay server: accepts one connection, reads the request frame, then sends the
// given reply frames (raw payloads) and closes.
class ScriptedRelay {
public:
    explicit ScriptedRelay(std::vector<Bytes> replies) {
        listener_ = test::loopback_listener();
        thread_ = std::thread([this, replies = std::move(replies)] {
            auto s = listener_.accept();
            if (!s) return;
            std::uint8_t header[4];
            if (!s->read_exact(header, 4)) return;
            const std::uint32_t len =
                header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24;
            request_.assign(header, header + 4);
            request_.resize(4 + len);
            if (!s->read_exact(request_.data() + 4, len)) return;
            for (const Bytes& r : replies) {
                if (!send_frame(*s, r)) return;
            }
        });
    }
    ~ScriptedRelay() {
        if (thread_.joinable()) thread_.join();
    }
    std::string address() const { return test::address_of(listener_); }
    const Bytes& request() {
        thread_.join();
        return request_;
    }

private:
    Listener listener_;
    std::thread thread_;
    Bytes request_;
};

Bytes reply(RelayReply::Tag tag, std::string reason = "") {
    return encode_payload(RelayReply{tag, reason});
}

const RelayIdentity kIdentity{"123456700", "", DeviceInfo{"ПК", "windows x86_64", "0.2.0"}};

TEST(RelayHandshake, RegistrationFrameIsByteExact) {
    ScriptedRelay relay({reply(RelayReply::Tag::Refused, "no")});
    auto s = connect_tcp(relay.address());
    ASSERT_TRUE(s);
    auto r = relay_handshake(*s, kIdentity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no");
    const Bytes& got = relay.request();
    ASSERT_EQ(got.size(), 4u + 76u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), (Bytes{0x4C, 0, 0, 0}));
    const Bytes name = {0x04, 0, 0, 0, 0, 0, 0, 0, 0xD0, 0x9F, 0xD0, 0x9A};
    EXPECT_EQ(Bytes(got.begin() + 4 + 4 + 17 + 8, got.begin() + 4 + 4 + 17 + 8 + 12), name);
}

TEST(RelayHandshake, Replies) {
    struct Case {
        const char* name;
        std::vector<Bytes> replies;
        std::optional<std::string> error;  // none: success
    };
    const Case cases[] = {
        {"registered, then paired",
         {reply(RelayReply::Tag::Accepted), reply(RelayReply::Tag::Paired)},
         std::nullopt},
        {"tags 1 and 0 alike",
         {reply(RelayReply::Tag::Paired), reply(RelayReply::Tag::Accepted)},
         std::nullopt},
        {"refused at registration", {reply(RelayReply::Tag::Refused, "ID занят")}, "ID занят"},
        {"refused after registration",
         {reply(RelayReply::Tag::Accepted), reply(RelayReply::Tag::Refused, "сервер закрывается")},
         "сервер закрывается"},
        {"server closes while waiting to be paired",
         {reply(RelayReply::Tag::Accepted)},
         "failed to fill whole buffer"},
        {"server closes at once", {}, "failed to fill whole buffer"},
        {"unknown tag",
         {Bytes{3, 0, 0, 0}},
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
    };
    for (const auto& c : cases) {
        ScriptedRelay relay(c.replies);
        auto s = connect_tcp(relay.address());
        ASSERT_TRUE(s);
        auto r = relay_handshake(*s, kIdentity);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, *c.error) << c.name;
        } else {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message;
        }
    }
}

TEST(RelayAttempt, PairedConnectionGoesToTheSession) {
    ScriptedRelay relay({reply(RelayReply::Tag::Accepted), reply(RelayReply::Tag::Paired)});
    std::vector<std::string> lines;
    bool ran = false;
    AttemptEnd e = relay_attempt(
        relay.address(), kIdentity,
        [&](Stream s) {
            ran = s.is_open();
            return Error{ErrorKind::Other, "session over", 0};
        },
        [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_TRUE(ran);
    EXPECT_EQ(e.error.message, "session over");
    EXPECT_TRUE(e.session_ran);
    EXPECT_EQ(lines, std::vector<std::string>{"HOST: зритель подключился — трансляция."});
}

// A registration waits for hours behind NATs that drop idle mappings: keepalive is what makes
// a silently dead connection end, so the host registers again. Read back from the socket the
// session is handed, which is the one that waited.
TEST(RelayAttempt, TheConnectionToTheServerHasKeepaliveOn) {
    ScriptedRelay relay({reply(RelayReply::Tag::Accepted), reply(RelayReply::Tag::Paired)});
    std::string mismatch = "the session never ran";
    (void)relay_attempt(
        relay.address(), kIdentity,
        [&](Stream s) {
            mismatch = test::keepalive_mismatch(s.native(), HOST_KEEPALIVE);
            return Error{};
        },
        [](std::string_view) {});
    EXPECT_EQ(mismatch, "");
}

TEST(RelayAttempt, ConnectErrors) {
    auto never = [](Stream) { return Error{}; };
    auto quiet = [](std::string_view) {};
    for (const char* address : {"localhost:70000", "[::1]:x"}) {
        const AttemptEnd e = relay_attempt(address, kIdentity, never, quiet);
        EXPECT_EQ(e.error.message, "invalid port value") << address;
        EXPECT_FALSE(e.session_ran) << address;
    }

    // Nothing listens on a port just given up: said as what that means, the system's text after.
    ASSERT_TRUE(init_sockets());
    std::string closed;
    {
        const Listener gone = test::loopback_listener();
        closed = test::address_of(gone);
    }
    const Error e = relay_attempt(closed, kIdentity, never, quiet).error;
    EXPECT_EQ(e.kind, ErrorKind::Os);
    EXPECT_EQ(socket_failure(e), SocketFailure::ConnectionRefused);
    EXPECT_TRUE(e.message.starts_with("сервер " + closed +
                                      " не принимает соединений: сервер-посредник там не "
                                      "запущен или слушает другой порт: "))
        << e.message;
}

// A relay that accepts and never answers, and one whose accept queue is full (it never
// completes the connect): both end the attempt in bounded time as a failure of its own.
TEST(RelayAttempt, SilentRelayIsATimedOutAttempt) {
    ASSERT_TRUE(init_sockets());
    auto never = [](Stream) { return Error{}; };
    auto quiet = [](std::string_view) {};
    const RelayTimeouts quick{std::chrono::milliseconds(300), std::chrono::milliseconds(200)};

    const Listener mute = test::loopback_listener();
    const std::string mute_address = test::address_of(mute);
    Error e = relay_attempt(mute_address, kIdentity, never, quiet, quick).error;
    EXPECT_EQ(e.kind, ErrorKind::TimedOut);
    EXPECT_EQ(e.message, "сервер не ответил на регистрацию за 200 мс");

    auto full = Listener::bind("127.0.0.1", 0, 0);
    ASSERT_TRUE(full);
    const std::string full_address = "127.0.0.1:" + std::to_string(full->local_port());
    std::vector<Stream> queued;
    for (int i = 0; i < 8; ++i) {
        auto s = connect_tcp(full_address, std::chrono::milliseconds(300));
        if (!s) break;
        queued.push_back(std::move(*s));
    }
    e = relay_attempt(full_address, kIdentity, never, quiet, quick).error;
    EXPECT_EQ(e.kind, ErrorKind::TimedOut);
    EXPECT_EQ(e.message, "нет ответа от " + full_address + " за 300 мс");
}

class FakeClock final : public Clock {
public:
    explicit FakeClock(std::vector<std::string>& events) : events_(events) {}
    std::chrono::steady_clock::time_point now() override { return t_; }
    void sleep_for(std::chrono::nanoseconds d) override {
        events_.push_back(
            "sleep " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
        t_ += d;
    }

private:
    std::vector<std::string>& events_;
    std::chrono::steady_clock::time_point t_{};
};

// A failed attempt is an error line and a 3 s wait; a session that ended is its viewer's
// departure, said as in LAN mode, and the host registers again at once.
TEST(RelayLoop, FailuresWaitAndDeparturesRegisterAgainAtOnce) {
    struct Case {
        const char* name;
        AttemptEnd end;
        std::vector<std::string> lines;  // after "attempt"
    };
    const Error eof{ErrorKind::UnexpectedEof, "failed to fill whole buffer", 0};
    const Case cases[] = {
        {"refused",
         {Error{ErrorKind::Other, "неверный пароль", 0}, false},
         {"HOST: ошибка (неверный пароль). Переподключение через 3 с…", "sleep 3000"}},
        {"relay closed before pairing",
         {eof, false},
         {"HOST: ошибка (failed to fill whole buffer). Переподключение через 3 с…", "sleep 3000"}},
        {"viewer closed the connection",
         {eof, true},
         {"HOST: зритель отключился (закрыл соединение).", "HOST: сессия завершена. Снова жду…"}},
        {"session ended with its own error",
         {Error{ErrorKind::Other, "screen size changed", 0}, true},
         {"HOST: зритель отключился (screen size changed).", "HOST: сессия завершена. Снова жду…"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> events;
        FakeClock clock(events);
        auto attempt = [&] {
            events.push_back("attempt");
            return c.end;
        };
        relay_loop(
            attempt, [&](std::string_view l) { events.emplace_back(l); }, clock, 2);
        std::vector<std::string> expected;
        for (int n = 0; n < 2; ++n) {
            expected.push_back("attempt");
            expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        }
        EXPECT_EQ(events, expected) << c.name;
    }
}

TEST(RelayLoop, RealAttemptsAgainstARefusingServer) {
    std::vector<std::string> events;
    FakeClock clock(events);
    ScriptedRelay relay({reply(RelayReply::Tag::Refused, "нет такого")});
    const std::string address = relay.address();
    relay_loop(
        [&] {
            return relay_attempt(
                address, kIdentity, [](Stream) { return Error{}; }, [](std::string_view) {});
        },
        [&](std::string_view l) { events.emplace_back(l); }, clock, 1);
    EXPECT_EQ(events, (std::vector<std::string>{
                          "HOST: ошибка (нет такого). Переподключение через 3 с…", "sleep 3000"}));
}

TEST(RelaySettingsTest, IdPasswordAndServer) {
    int stored_reads = 0;
    auto stored = [&] {
        ++stored_reads;
        return std::string("555666777");
    };
    struct Case {
        std::vector<std::string> args;
        std::string server_value;
        const char *server, *id, *password;
        int stored_reads;
    };
    const Case cases[] = {
        {{"host", "--server", "10.0.0.5"}, "10.0.0.5", "10.0.0.5:6544", "555666777", "", 1},
        {{"host", "--server", "r:7000", "--id", "office", "--password", "pw"},
         "r:7000",
         "r:7000",
         "office",
         "pw",
         0},
        {{"host", "--server", "::1"}, "::1", "::1", "555666777", "", 1},
        {{"host", "--server", "[::1]"}, "[::1]", "[::1]:6544", "555666777", "", 1},
    };
    for (const auto& c : cases) {
        stored_reads = 0;
        RelaySettings s = relay_settings(c.args, c.server_value, stored, DeviceInfo{"n", "o", "v"});
        EXPECT_EQ(s.server, c.server);
        EXPECT_EQ(s.who.id, c.id);
        EXPECT_EQ(s.who.password, c.password);
        EXPECT_EQ(stored_reads, c.stored_reads);  // with --id the stored ID is not touched
    }
}

}  // namespace
}  // namespace rd
