// The handshake messages and the capability set: round trips, refusals of malformed input, and
// how a peer of the plain session reads our first frames.
#include "secure/greeting.h"

#include <gtest/gtest.h>

#include <string>

#include "hex.h"
#include "protocol/wire.h"

namespace rd::secure {
namespace {

Capabilities keyboard_and_clipboard() {
    return Capabilities::of({{static_cast<std::uint16_t>(Feature::FullKeyboard), 1},
                             {static_cast<std::uint16_t>(Feature::Clipboard), 2}});
}

std::vector<HandshakeMsg> samples() {
    HostHello hh;
    hh.nonce.fill(0x11);
    hh.features = keyboard_and_clipboard();
    ViewerHello vh;
    vh.nonce.fill(0x22);
    vh.share.fill(0x33);
    vh.features = Capabilities::of({{1, 1}, {900, 7}});
    HostConfirm hc;
    hc.share.fill(0x44);
    hc.tag.fill(0x55);
    hc.stream.fill(0x66);
    ViewerConfirm vc;
    vc.tag.fill(0x77);
    vc.stream.fill(0x88);
    return {hh, vh, hc, vc, Decline{DeclineReason::WrongPassword}, HostHello{}};
}

TEST(Greeting, EveryMessageRoundTripsAndRefusesEveryCut) {
    for (const HandshakeMsg& m : samples()) {
        SCOPED_TRACE(m.index());
        const Bytes b = encode_handshake(m);
        auto back = decode_handshake(b);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_TRUE(*back == m);
        for (std::size_t n = 0; n < b.size(); ++n) {
            auto cut = decode_handshake(ByteView(b).first(n));
            ASSERT_FALSE(cut) << "a cut to " << n << " bytes decoded";
            EXPECT_EQ(cut.error().kind, ErrorKind::InvalidData);
        }
        Bytes longer = b;
        longer.push_back(0);
        auto extra = decode_handshake(longer);
        ASSERT_FALSE(extra);
        EXPECT_EQ(extra.error().message, "secure handshake: 1 bytes after the message");
    }
}

TEST(Greeting, MalformedPayloadsAreRefused) {
    const auto with_mark = [](std::string_view rest) {
        Bytes b(SECURE_MARK.begin(), SECURE_MARK.end());
        const Bytes r = test::unhex(rest);
        b.insert(b.end(), r.begin(), r.end());
        return b;
    };
    const struct {
        const char* name;
        Bytes payload;
        std::string error;
    } cases[] = {
        {"no_mark", test::unhex("0000000001"), "secure handshake: not a secure session message"},
        {"unknown_kind", with_mark("09"), "secure handshake: unknown message kind 9"},
        {"unknown_decline_reason", with_mark("0507"), "secure handshake: unknown decline reason 7"},
        // A HostHello whose capability count is beyond the cap, and one beyond what arrived:
        // both refused before anything is reserved for them.
        {"too_many_features",
         with_mark("01"
                   "0100"
                   "0100"
                   "00000000000000000000000000000000"
                   "4100000000000000"),
         "secure handshake: capability set of 65 entries (at most 64)"},
        {"count_beyond_payload",
         with_mark("01"
                   "0100"
                   "0100"
                   "00000000000000000000000000000000"
                   "0200000000000000"
                   "01000100"),
         "secure handshake: message ends early"},
        {"huge_count",
         with_mark("01"
                   "0100"
                   "0100"
                   "00000000000000000000000000000000"
                   "ffffffffffffffff"),
         "secure handshake: capability set of 18446744073709551615 entries (at most 64)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = decode_handshake(c.payload);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message, c.error);
    }
}

// A peer that speaks only the plain session fails at once on each of our messages (its
// decoder reads the mark as a variant index far out of range), and a plain Hello, the first
// frame of a plain host, is never taken for ours.
TEST(Greeting, PlainPeersRefuseOurMessagesAndOursNeverLookPlain) {
    for (const HandshakeMsg& m : samples()) {
        const Bytes b = encode_handshake(m);
        auto as_server = decode_server_msg(b);
        ASSERT_FALSE(as_server);
        EXPECT_EQ(as_server.error().message,
                  "invalid value: integer `22234194`, expected variant index 0 <= i < 2");
        auto as_client = decode_client_msg(b);
        ASSERT_FALSE(as_client);
        EXPECT_EQ(as_client.error().message,
                  "invalid value: integer `22234194`, expected variant index 0 <= i < 1");
    }
    const Bytes hello = encode_payload(ServerMsg{ServerMsg::Hello{1920, 1080, {true, true}}});
    EXPECT_FALSE(starts_with_mark(hello));
}

TEST(Capabilities, NegotiationKeepsWhatBothOfferAtTheLowerVersion) {
    using F = FeatureVersion;
    const std::uint16_t KB = static_cast<std::uint16_t>(Feature::FullKeyboard);
    const std::uint16_t CB = static_cast<std::uint16_t>(Feature::Clipboard);
    const struct {
        const char* name;
        std::vector<F> ours, theirs, common;
    } cases[] = {
        {"both_empty", {}, {}, {}},
        {"an_older_peer_offers_nothing", {{KB, 1}, {CB, 1}}, {}, {}},
        {"none_shared", {{KB, 1}}, {{CB, 1}}, {}},
        {"one_shared", {{KB, 1}, {CB, 1}}, {{CB, 1}}, {{CB, 1}}},
        {"lower_version_wins", {{KB, 3}, {CB, 1}}, {{KB, 2}, {CB, 4}}, {{KB, 2}, {CB, 1}}},
        {"unknown_features_ignored", {{KB, 1}}, {{KB, 1}, {777, 1}}, {{KB, 1}}},
        {"version_zero_is_not_offered", {{KB, 1}}, {{KB, 0}}, {}},
        {"repeated_id_keeps_its_highest", {{KB, 1}, {KB, 3}}, {{KB, 5}}, {{KB, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Capabilities got = negotiate(Capabilities::of(c.ours), Capabilities::of(c.theirs));
        EXPECT_EQ(got.entries(), Capabilities::of(c.common).entries());
        EXPECT_EQ(got, negotiate(Capabilities::of(c.theirs), Capabilities::of(c.ours)));
    }
}

}  // namespace
}  // namespace rd::secure
