// Handshakes over real loopback sockets, the host on a thread of its own: what each side ends
// with for every pairing of secure and plain peers, and records flowing after success.
#include "secure/handshake.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "loopback.h"
#include "protocol/wire.h"
#include "test_bytes.h"

namespace rd::secure {
namespace {

using namespace std::chrono_literals;

SecureOptions options(std::string_view password, Capabilities features = {}) {
    SecureOptions o;
    o.prs.assign(password.begin(), password.end());
    o.features = std::move(features);
    return o;
}

const char* name_of(Refusal r) {
    switch (r) {
        case Refusal::PlainPeer:
            return "PlainPeer";
        case Refusal::WrongPassword:
            return "WrongPassword";
        case Refusal::NoCommonVersion:
            return "NoCommonVersion";
        case Refusal::BadMessage:
            return "BadMessage";
        case Refusal::Connection:
            return "Connection";
        case Refusal::TimedOut:
            return "TimedOut";
    }
    return "?";
}

std::string outcome(const HandshakeResult& r) { return r ? "ok" : name_of(r.error().refusal); }

// The host's side as the LAN listener runs it: one handshake, then the connection closes.
std::future<HandshakeResult> host_side(Stream& s, SecureOptions o) {
    return std::async(std::launch::async, [&s, o = std::move(o)] {
        auto r = host_handshake(s, o);
        if (!r) s.shutdown_both();
        return r;
    });
}

// The viewer's side: a secure viewer with `password`, or a viewer without one that declines.
std::string secure_viewer(Stream& s, const std::optional<std::string>& password) {
    auto first = read_host_first_frame(s, 10s);
    if (!first) return std::string("first frame: ") + name_of(first.error().refusal);
    if (!password) {
        EXPECT_TRUE(first->secure);
        EXPECT_TRUE(decline_secure(s, DeclineReason::NoPassword));
        return "declined";
    }
    return outcome(viewer_handshake(s, *first, options(*password)));
}

TEST(Handshake, EachPairingEndsAsItShould) {
    const struct {
        const char* name;
        std::optional<std::string> viewer_password;
        std::string host, viewer;
    } cases[] = {
        {"same_password", "correct horse", "ok", "ok"},
        {"wrong_password", "battery staple", "WrongPassword", "WrongPassword"},
        {"empty_password_against_a_real_one", "", "WrongPassword", "WrongPassword"},
        {"viewer_without_password", std::nullopt, "PlainPeer", "declined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = test::loopback_pair();
        auto host = host_side(p.server, options("correct horse"));
        EXPECT_EQ(secure_viewer(p.client, c.viewer_password), c.viewer);
        EXPECT_EQ(outcome(host.get()), c.host);
    }
}

// A viewer that knows nothing of secure sessions: it takes the host's greeting for a
// ServerMsg, fails to decode it and closes; or it sends a plain ClientMsg first.
TEST(Handshake, SecureHostRefusesPlainViewers) {
    const struct {
        const char* name;
        std::function<void(Stream&)> viewer;
    } cases[] = {
        {"reads_the_greeting_as_a_server_message",
         [](Stream& s) {
             auto m = recv_server_msg(s, 1 << 20);
             ASSERT_FALSE(m);
             EXPECT_EQ(m.error().message,
                       "invalid value: integer `22234194`, expected variant index 0 <= i < 2");
             s.close();
         }},
        {"sends_input_first",
         [](Stream& s) {
             ASSERT_TRUE(send_msg(s, ClientMsg{InputEvent{InputEvent::Text{"hi"}}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = test::loopback_pair();
        auto host = host_side(p.server, options("pw"));
        c.viewer(p.client);
        auto r = host.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(name_of(r.error().refusal), std::string("PlainPeer")) << r.error().error.message;
    }
}

// A plain host's Hello: the viewer that requires security ends without sending a byte, and a
// plain viewer reads the same Hello as always.
TEST(Handshake, PlainHostIsRecognisedBeforeTheViewerSendsAnything) {
    auto p = test::loopback_pair();
    const ServerMsg hello{ServerMsg::Hello{800, 600, {true, true, false, false}}};
    ASSERT_TRUE(send_msg(p.server, hello));
    auto first = read_host_first_frame(p.client, 10s);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->secure);
    auto decoded = decode_server_msg(first->payload);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, hello);
    auto r = viewer_handshake(p.client, *first, options("pw"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().refusal, Refusal::PlainPeer);
    p.client.close();
    std::uint8_t byte;
    auto n = p.server.read_some(&byte, 1);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u) << "the viewer sent something to a plain host";
}

// After success: the negotiated features on both sides, messages both ways as records, and
// the authenticated end.
TEST(Handshake, SessionCarriesRecordsBothWays) {
    using F = FeatureVersion;
    auto p = test::loopback_pair();
    const std::uint16_t KB = static_cast<std::uint16_t>(Feature::FullKeyboard);
    const std::uint16_t CB = static_cast<std::uint16_t>(Feature::Clipboard);
    auto host = host_side(p.server, options("pw", Capabilities::of({F{KB, 1}, F{CB, 2}})));
    auto first = read_host_first_frame(p.client, 10s);
    ASSERT_TRUE(first);
    auto viewer = viewer_handshake(p.client, *first, options("pw", Capabilities::of({F{CB, 1}})));
    auto hs = host.get();
    ASSERT_TRUE(viewer) << viewer.error().error.message;
    ASSERT_TRUE(hs) << hs.error().error.message;
    const Capabilities common = Capabilities::of({F{CB, 1}});
    EXPECT_EQ(viewer->common, common);
    EXPECT_EQ(hs->common, common);

    const Bytes input = encode_payload(ClientMsg{InputEvent{InputEvent::Text{"secret text"}}});
    ASSERT_TRUE(viewer->writer.send(p.client, input));
    auto got = hs->reader.recv(p.server, CLIENT_MSG_MAX_PAYLOAD);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(Bytes(got->message.begin(), got->message.end()) == input);

    const Bytes frame = test::pattern(3 << 20, 9);
    auto sent = std::async(std::launch::async, [&] {
        EXPECT_TRUE(hs->writer.send(p.server, frame));
        EXPECT_TRUE(hs->writer.send_end(p.server));
    });
    auto big = viewer->reader.recv(p.client, frame.size());
    ASSERT_TRUE(big) << big.error().message;
    EXPECT_TRUE(Bytes(big->message.begin(), big->message.end()) == frame);
    auto end = viewer->reader.recv(p.client, frame.size());
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->end);
    sent.get();
}

// The record cipher: AES-256-GCM only when both sides offer it, XChaCha20-Poly1305 otherwise;
// either way both sides agree and records flow both ways.
TEST(Handshake, RecordCipherIsTheOneBothOffer) {
    const bool aes = aes256gcm_available();
    const struct {
        const char* name;
        bool host_aes, viewer_aes;
        RecordCipher expected;
    } cases[] = {
        {"both_offer_aes", true, true,
         aes ? RecordCipher::Aes256Gcm : RecordCipher::XChaCha20Poly1305},
        {"host_without_aes", false, true, RecordCipher::XChaCha20Poly1305},
        {"viewer_without_aes", true, false, RecordCipher::XChaCha20Poly1305},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = test::loopback_pair();
        SecureOptions ho = options("pw");
        ho.aes_records = c.host_aes;
        SecureOptions vo = options("pw");
        vo.aes_records = c.viewer_aes;
        auto host = host_side(p.server, ho);
        auto first = read_host_first_frame(p.client, 10s);
        ASSERT_TRUE(first);
        auto viewer = viewer_handshake(p.client, *first, vo);
        auto hs = host.get();
        ASSERT_TRUE(viewer) << viewer.error().error.message;
        ASSERT_TRUE(hs) << hs.error().error.message;
        EXPECT_EQ(viewer->cipher, c.expected);
        EXPECT_EQ(hs->cipher, c.expected);
        // The cipher is not a feature of the session.
        EXPECT_EQ(viewer->common, Capabilities{});

        const Bytes up = test::pattern(300, 4);
        ASSERT_TRUE(viewer->writer.send(p.client, up));
        auto got = hs->reader.recv(p.server, up.size());
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_TRUE(Bytes(got->message.begin(), got->message.end()) == up);
        const Bytes down = test::pattern(70'000, 5);
        auto sent =
            std::async(std::launch::async, [&] { EXPECT_TRUE(hs->writer.send(p.server, down)); });
        auto back = viewer->reader.recv(p.client, down.size());
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_TRUE(Bytes(back->message.begin(), back->message.end()) == down);
        sent.get();
    }
}

// One guess per connection: a viewer that answers with a forged confirmation and then tries
// a second hello gets a refusal and nothing more on that connection.
TEST(Handshake, OneGuessPerConnection) {
    auto p = test::loopback_pair();
    auto host = host_side(p.server, options("the real one"));
    auto first = read_host_first_frame(p.client, 10s);
    ASSERT_TRUE(first && first->secure);
    auto hh = decode_handshake(first->payload);
    ASSERT_TRUE(hh);
    ViewerHello hello;
    hello.nonce.fill(1);
    auto party = cpace::CpaceParty::start(cpace::Role::Initiator, as_bytes("guess one"), {}, {},
                                          viewer_hello_ad(hello));
    ASSERT_TRUE(party);
    hello.share = party->share();
    ASSERT_TRUE(send_frame(p.client, encode_handshake(hello)));
    auto confirm = recv_frame(p.client, HANDSHAKE_MAX_PAYLOAD);
    ASSERT_TRUE(confirm);
    auto hc = decode_handshake(*confirm);
    ASSERT_TRUE(hc && std::holds_alternative<HostConfirm>(*hc));
    ASSERT_TRUE(send_frame(p.client, encode_handshake(ViewerConfirm{})));
    (void)send_frame(p.client, encode_handshake(hello));  // a second guess on the same connection
    auto r = host.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().refusal, Refusal::WrongPassword);
    auto decline = recv_frame(p.client, HANDSHAKE_MAX_PAYLOAD);
    ASSERT_TRUE(decline);
    auto d = decode_handshake(*decline);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::get<Decline>(*d).reason, DeclineReason::WrongPassword);
    auto more = recv_frame(p.client, HANDSHAKE_MAX_PAYLOAD);
    ASSERT_FALSE(more) << "the host answered a second guess";
}

// A viewer that connects and says nothing: the host gives up at its deadline.
TEST(Handshake, SilentViewerTimesOut) {
    auto p = test::loopback_pair();
    SecureOptions o = options("pw");
    o.timeout = 200ms;
    auto r = host_handshake(p.server, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().refusal, Refusal::TimedOut);
}

// Each direction has its own key, and each session its own pair: with one key both ways, a
// record reflected to its sender (under a stream header swapped on the way) would open there.
TEST(KeySchedule, DirectionsAndSessionsGetTheirOwnKeys) {
    cpace::Isk isk{};
    isk.fill(7);
    cpace::Isk other_isk = isk;
    other_isk[63] ^= 1;
    const Bytes sid(32, 1), other_sid(32, 2);
    const SessionKeys k = derive_session_keys(isk, sid);
    EXPECT_NE(k.host_to_viewer, k.viewer_to_host);
    for (const SessionKeys& o :
         {derive_session_keys(other_isk, sid), derive_session_keys(isk, other_sid)}) {
        EXPECT_NE(o.host_to_viewer, k.host_to_viewer);
        EXPECT_NE(o.viewer_to_host, k.viewer_to_host);
    }
    const SessionKeys again = derive_session_keys(isk, sid);
    EXPECT_EQ(again.host_to_viewer, k.host_to_viewer);
    EXPECT_EQ(again.viewer_to_host, k.viewer_to_host);
}

// Forwards frames both ways between a host's and a viewer's connection, letting `edit` change
// each frame on the way (the frame's direction and its index in that direction).
class FrameProxy {
public:
    using Edit = std::function<void(bool to_viewer, int index, Bytes& frame)>;
    FrameProxy(Stream& host, Stream& viewer, Edit edit)
        : host_(host.duplicate().value()),
          viewer_(viewer.duplicate().value()),
          edit_(std::move(edit)) {
        down_ = std::thread([this, &host] { pump(host, viewer_, true); });
        up_ = std::thread([this, &viewer] { pump(viewer, host_, false); });
    }
    ~FrameProxy() {
        down_.join();
        up_.join();
    }

private:
    void pump(Stream& from, Stream& to, bool to_viewer) {
        for (int i = 0;; ++i) {
            auto f = recv_frame(from, 1 << 20);
            if (!f) break;
            edit_(to_viewer, i, *f);
            if (!send_frame(to, *f)) break;
        }
        to.shutdown_both();
        from.shutdown_both();
    }
    Stream host_, viewer_;
    Edit edit_;
    std::thread down_, up_;
};

// Whatever an active party in the middle changes in either greeting (a capability version, a
// nonce, the version chosen) changes the key: both sides end with WrongPassword, never with a
// session on terms one side did not offer.
TEST(Handshake, GreetingsAlteredOnTheWayFail) {
    using F = FeatureVersion;
    // Offsets in HostHello: mark 4, kind 1, versions 4, nonce 16, count 8, then entries.
    // In ViewerHello: mark 4, kind 1, version 2, nonce 16, count 8, then entries.
    const struct {
        const char* name;
        bool to_viewer;
        std::size_t offset;
    } cases[] = {
        {"host_capability_version", true, 4 + 1 + 4 + 16 + 8 + 2},
        {"host_nonce", true, 4 + 1 + 4},
        {"host_highest_version", true, 4 + 1 + 2},
        {"viewer_capability_version", false, 4 + 1 + 2 + 16 + 8 + 2},
        {"viewer_nonce", false, 4 + 1 + 2 + 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto to_host = test::loopback_pair();
        auto to_viewer = test::loopback_pair();
        const Capabilities offer = Capabilities::of({F{1, 1}, F{2, 1}});
        std::string host_result, viewer_result;
        {
            FrameProxy proxy(to_host.client, to_viewer.server, [&](bool down, int index, Bytes& f) {
                if (down == c.to_viewer && index == 0) f[c.offset] ^= 0x02;
            });
            auto host = host_side(to_host.server, options("pw", offer));
            auto first = read_host_first_frame(to_viewer.client, 10s);
            ASSERT_TRUE(first);
            viewer_result =
                outcome(viewer_handshake(to_viewer.client, *first, options("pw", offer)));
            host_result = outcome(host.get());
            to_viewer.client.shutdown_both();
            to_host.server.shutdown_both();
        }
        EXPECT_EQ(viewer_result, "WrongPassword");
        EXPECT_EQ(host_result, "WrongPassword");
    }
}

// The channel name is bound into the key: the same password under another device ID fails.
TEST(Handshake, ChannelIsBoundIntoTheKey) {
    const struct {
        const char* host_channel;
        const char* viewer_channel;
        std::string both;
    } cases[] = {{"123456789", "123456789", "ok"}, {"123456789", "123456780", "WrongPassword"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewer_channel);
        auto p = test::loopback_pair();
        SecureOptions ho = options("pw"), vo = options("pw");
        ho.channel = c.host_channel;
        vo.channel = c.viewer_channel;
        auto host = host_side(p.server, ho);
        auto first = read_host_first_frame(p.client, 10s);
        ASSERT_TRUE(first);
        EXPECT_EQ(outcome(viewer_handshake(p.client, *first, vo)), c.both);
        EXPECT_EQ(outcome(host.get()), c.both);
    }
}

}  // namespace
}  // namespace rd::secure
