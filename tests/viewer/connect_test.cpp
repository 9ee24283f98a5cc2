#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "protocol/wire.h"
#include "viewer/connect.h"
#include "viewer_test_util.h"

namespace rd {
namespace {

using test::frame;
using test::hello;

// connect_viewer against a test host (or relay server) that runs `script` on the accepted
// connection.
Result<ViewerConnection> connect_to_script(bool relay, std::function<void(Stream&)> script,
                                           Stream* keep = nullptr,
                                           const ViewerTimeouts& timeouts = {}) {
    Listener l = test::loopback_listener();
    const std::string address = test::address_of(l);
    auto server = std::async(std::launch::async, [&] {
        auto s = l.accept();
        if (!s) return Stream();
        script(*s);
        return std::move(*s);
    });
    ConnectTarget target = relay ? ConnectTarget{ConnectTarget::Relay{address, "office", "pw"}}
                                 : ConnectTarget{ConnectTarget::Lan{address}};
    auto result = connect_viewer(target, timeouts);
    Stream s = server.get();
    if (keep != nullptr) *keep = std::move(s);
    return result;
}

TEST(ConnectViewer, LanTakesTheScreenSizeAndSplitsTheConnection) {
    Stream host;
    auto conn = connect_to_script(
        false, [](Stream& s) { ASSERT_TRUE(send_msg(s, hello(1920, 1080))); }, &host);
    ASSERT_TRUE(conn) << describe(conn.error());
    EXPECT_EQ(conn->width, 1920u);
    EXPECT_EQ(conn->height, 1080u);
    // The write handle reaches the host, the read handle hears it: one connection, two handles.
    ASSERT_TRUE(send_msg(conn->write, ClientMsg{{InputEvent::Key{SpecialKey::Tab}}}));
    auto got = recv_client_msg(host);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->input, (InputEvent{InputEvent::Key{SpecialKey::Tab}}));
    ASSERT_TRUE(send_msg(host, frame({})));
    auto next = recv_server_msg(conn->read, 1024);
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::holds_alternative<ServerMsg::Frame>(next->value));
}

TEST(ConnectViewer, AFrameBeforeHelloFails) {
    auto conn = connect_to_script(false, [](Stream& s) { ASSERT_TRUE(send_msg(s, frame({}))); });
    ASSERT_FALSE(conn);
    EXPECT_EQ(describe(conn.error()), "\"ожидался Hello\"");
}

TEST(ConnectViewer, ScreenSizesAboveTheBoundAreRefusedAndZeroIsAccepted) {
    struct Case {
        std::uint32_t w, h;
        bool ok;
    };
    for (const Case c :
         {Case{0xFFFFFFFF, 0xFFFFFFFF, false}, Case{16385, 1, false}, Case{1, 16385, false},
          Case{16384, 16384, true}, Case{0, 0, true}, Case{0, 1080, true}}) {
        auto conn =
            connect_to_script(false, [&](Stream& s) { ASSERT_TRUE(send_msg(s, hello(c.w, c.h))); });
        EXPECT_EQ(conn.has_value(), c.ok) << c.w << "x" << c.h;
        if (!conn) {
            EXPECT_EQ(conn.error().kind, ErrorKind::InvalidData);
        }
    }
}

// A host or relay server that accepts and then does not say (all of) what it must: the wait
// ends with kind TimedOut and a text naming what did not come, the connection still open.
TEST(ConnectViewer, SilentHostsAndRelaysAreGivenUpOn) {
    struct Case {
        const char* name;
        bool relay;
        std::function<void(Stream&)> script;
        std::string says;
    };
    const ViewerTimeouts short_waits{VIEWER_CONNECT_TIMEOUT, std::chrono::milliseconds(200),
                                     std::chrono::milliseconds(300)};
    for (const Case& c : {
             Case{"silent_host", false, [](Stream&) {}, " не прислал Hello за 300 мс"},
             Case{"host_stops_inside_hello", false,
                  [](Stream& s) {
                      const std::uint8_t part[] = {16, 0, 0, 0, 0, 0, 0};
                      ASSERT_TRUE(s.write_all(part, sizeof part));
                  },
                  " не прислал Hello за 300 мс"},
             Case{"silent_relay", true, [](Stream& s) { ASSERT_TRUE(recv_relay_request(s)); },
                  " не ответил за 200 мс"},
             Case{"relay_pairs_then_the_host_is_silent", true,
                  [](Stream& s) {
                      ASSERT_TRUE(recv_relay_request(s));
                      ASSERT_TRUE(send_msg(s, RelayReply{RelayReply::Tag::Paired, ""}));
                  },
                  " не прислал Hello за 300 мс"},
         }) {
        SCOPED_TRACE(c.name);
        auto conn = connect_to_script(c.relay, c.script, nullptr, short_waits);
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().kind, ErrorKind::TimedOut);
        const std::string& text = conn.error().message;
        EXPECT_TRUE(text.size() > c.says.size() &&
                    text.compare(text.size() - c.says.size(), c.says.size(), c.says) == 0)
            << text;
    }
}

TEST(ConnectViewer, AHostThatClosesBeforeHelloFails) {
    auto conn = connect_to_script(false, [](Stream& s) { s.close(); });
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message, "failed to fill whole buffer");
}

TEST(ConnectViewer, RelaySendsTheViewerRequestAndGoesOnAfterAPositiveReply) {
    for (auto tag : {RelayReply::Tag::Accepted, RelayReply::Tag::Paired}) {
        RelayRequest seen;
        auto conn = connect_to_script(true, [&](Stream& s) {
            auto req = recv_relay_request(s);
            ASSERT_TRUE(req);
            seen = *req;
            ASSERT_TRUE(send_msg(s, RelayReply{tag, ""}));
            ASSERT_TRUE(send_msg(s, hello(800, 600)));
        });
        ASSERT_TRUE(conn) << describe(conn.error());
        EXPECT_EQ(conn->width, 800u);
        EXPECT_EQ(seen, (RelayRequest{RelayRequest::Viewer{"office", "pw"}}));
    }
}

TEST(ConnectViewer, ARelayRefusalFailsWithTheServersText) {
    auto conn = connect_to_script(true, [](Stream& s) {
        ASSERT_TRUE(recv_relay_request(s));
        ASSERT_TRUE(send_msg(s, RelayReply{RelayReply::Tag::Refused, "host not found"}));
    });
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, ErrorKind::Other);
    EXPECT_EQ(conn.error().message, "host not found");
}

TEST(ConnectViewer, NothingListeningFailsWithThePlatformError) {
    Listener l = test::loopback_listener();
    const std::string address = test::address_of(l);
    l.close();
    auto conn = connect_viewer({ConnectTarget::Lan{address}});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, ErrorKind::Os);
}

}  // namespace
}  // namespace rd
