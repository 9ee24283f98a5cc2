#include "relay/intake/proxy_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using State = ProxyParse::State;

Bytes v2(std::uint8_t ver_cmd, std::uint8_t family, const Bytes& body,
         std::uint16_t announced_len) {
    Bytes b(std::begin(PROXY_V2_SIGNATURE), std::end(PROXY_V2_SIGNATURE));
    b.push_back(ver_cmd);
    b.push_back(family);
    b.push_back(std::uint8_t(announced_len >> 8));
    b.push_back(std::uint8_t(announced_len));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes v2(std::uint8_t ver_cmd, std::uint8_t family, const Bytes& body) {
    return v2(ver_cmd, family, body, std::uint16_t(body.size()));
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// 192.0.2.7:51000 -> 198.51.100.1:6544
const Bytes TCP4_BODY = {192, 0, 2, 7, 198, 51, 100, 1, 0xC7, 0x38, 0x19, 0x90};
Bytes tcp6_body() {
    Bytes b(36, 0);
    b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = 0xb8, b[15] = 7;      // 2001:db8::7
    b[16] = 0x20, b[17] = 0x01, b[18] = 0x0d, b[19] = 0xb8, b[31] = 1;  // 2001:db8::1
    b[32] = 0xC7, b[33] = 0x38, b[34] = 0x19, b[35] = 0x90;
    return b;
}
Bytes with_tlv(Bytes body) {
    // PP2_TYPE_AUTHORITY "ab" and a NOOP: skipped, but counted in the header's length.
    body.insert(body.end(), {0x02, 0x00, 0x02, 'a', 'b', 0x04, 0x00, 0x00});
    return body;
}

struct ValidCase {
    const char* name;
    Bytes header;
    int version;
    const char* source;  // nullptr: no address carried
    std::uint16_t source_port;
};

class ProxyValid : public testing::TestWithParam<ValidCase> {};

// Every valid header is Done exactly when its last byte arrives, and needs more before that:
// a parser that decides early would close a trusted balancer's connection on a short read, or
// take the client's first bytes as part of the header.
TEST_P(ProxyValid, NeedsMoreUntilLastByteThenDone) {
    const auto& c = GetParam();
    for (std::size_t n = 0; n < c.header.size(); ++n) {
        const auto r = parse_proxy_header(std::span(c.header.data(), n));
        ASSERT_EQ(r.state, State::NeedMore) << "after " << n << " bytes: " << r.reason;
    }
    // The client's own request follows the header; it must stay untouched.
    Bytes stream = c.header;
    for (std::uint8_t b : {0x05, 0x00, 0x00, 0x00, 0x01}) stream.push_back(b);
    const auto r = parse_proxy_header(stream);
    ASSERT_EQ(r.state, State::Done) << r.reason;
    EXPECT_EQ(r.header.version, c.version);
    EXPECT_EQ(r.header.length, c.header.size());
    if (c.source == nullptr) {
        EXPECT_FALSE(r.header.source);
    } else {
        ASSERT_TRUE(r.header.source);
        EXPECT_EQ(to_string(r.header.source->address), c.source);
        EXPECT_EQ(r.header.source->port, c.source_port);
        ASSERT_TRUE(r.header.destination);
        EXPECT_EQ(r.header.destination->port, 6544);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ProxyValid,
    testing::Values(
        ValidCase{"v2_tcp4", v2(0x21, 0x11, TCP4_BODY), 2, "192.0.2.7", 51000},
        ValidCase{"v2_tcp4_tlvs", v2(0x21, 0x11, with_tlv(TCP4_BODY)), 2, "192.0.2.7", 51000},
        ValidCase{"v2_tcp6", v2(0x21, 0x21, tcp6_body()), 2, "2001:db8::7", 51000},
        ValidCase{"v2_local_empty", v2(0x20, 0x00, {}), 2, nullptr, 0},
        // A health check may still fill in addresses; LOCAL means they are ignored.
        ValidCase{"v2_local_with_addresses", v2(0x20, 0x11, TCP4_BODY), 2, nullptr, 0},
        ValidCase{"v2_proxy_unspec", v2(0x21, 0x00, {}), 2, nullptr, 0},
        ValidCase{"v1_tcp4", text("PROXY TCP4 192.0.2.7 198.51.100.1 51000 6544\r\n"), 1,
                  "192.0.2.7", 51000},
        ValidCase{"v1_tcp6", text("PROXY TCP6 2001:db8::7 2001:db8::1 51000 6544\r\n"), 1,
                  "2001:db8::7", 51000},
        ValidCase{"v1_unknown", text("PROXY UNKNOWN\r\n"), 1, nullptr, 0},
        ValidCase{"v1_unknown_with_rest", text("PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n"), 1, nullptr,
                  0},
        ValidCase{"v1_at_the_limit", text("PROXY UNKNOWN " + std::string(91, 'x') + "\r\n"), 1,
                  nullptr, 0},
        ValidCase{"v1_longest",
                  text("PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 6544\r\n"),
                  1, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535}),
    [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
    const char* name;
    Bytes bytes;
    // Invalid must be decided by this many bytes already (a length the peer announced is
    // never waited for).
    std::size_t decided_by;
};

class ProxyInvalid : public testing::TestWithParam<InvalidCase> {};

TEST_P(ProxyInvalid, RefusedWithReasonAndNeverDone) {
    const auto& c = GetParam();
    for (std::size_t n = 0; n <= c.bytes.size(); ++n) {
        const auto r = parse_proxy_header(std::span(c.bytes.data(), n));
        ASSERT_NE(r.state, State::Done) << "after " << n << " bytes";
        if (n >= c.decided_by) {
            ASSERT_EQ(r.state, State::Invalid) << "after " << n << " bytes";
            EXPECT_FALSE(r.reason.empty());
        }
    }
}

Bytes v2_with_sig_byte(std::size_t i, std::uint8_t value) {
    Bytes b = v2(0x21, 0x11, TCP4_BODY);
    b[i] = value;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ProxyInvalid,
    testing::Values(
        InvalidCase{"a_plain_request", {0x1E, 0x00, 0x00, 0x00, 0x01, 0x00}, 1},
        InvalidCase{"v2_bad_signature_start", v2_with_sig_byte(1, 0x00), 2},
        InvalidCase{"v2_bad_signature_end", v2_with_sig_byte(11, 0x0B), 12},
        InvalidCase{"v2_version_1", v2(0x11, 0x11, TCP4_BODY), 13},
        InvalidCase{"v2_command_2", v2(0x22, 0x11, TCP4_BODY), 13},
        InvalidCase{"v2_udp4", v2(0x21, 0x12, TCP4_BODY), 14},
        InvalidCase{"v2_unix", v2(0x21, 0x31, Bytes(216, 0)), 14},
        InvalidCase{"v2_tcp4_block_short", v2(0x21, 0x11, Bytes(8, 1)), 16},
        InvalidCase{"v2_tcp6_block_short", v2(0x21, 0x21, TCP4_BODY), 16},
        // 65,535 announced, 12 sent: refused on the length alone.
        InvalidCase{"v2_length_oversized", v2(0x21, 0x11, TCP4_BODY, 0xFFFF), 16},
        InvalidCase{"v2_length_just_over_cap",
                    v2(0x21, 0x11, Bytes(PROXY_V2_DEFAULT_MAX_BODY + 1, 0)), 16},
        InvalidCase{"v1_lower_case", text("proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"), 1},
        InvalidCase{"v1_no_space", text("PROXYTCP4 1.2.3.4 5.6.7.8 1 2\r\n"), 6},
        InvalidCase{"v1_tcp5", text("PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n"), 32},
        InvalidCase{"v1_v6_address_for_tcp4", text("PROXY TCP4 ::1 5.6.7.8 1 2\r\n"), 28},
        InvalidCase{"v1_v4_address_for_tcp6", text("PROXY TCP6 1.2.3.4 ::1 1 2\r\n"), 28},
        InvalidCase{"v1_bad_address", text("PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n"), 34},
        InvalidCase{"v1_port_too_big", text("PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"), 36},
        InvalidCase{"v1_port_sign", text("PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n"), 33},
        InvalidCase{"v1_missing_port", text("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"), 30},
        InvalidCase{"v1_extra_field", text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"), 34},
        InvalidCase{"v1_double_space", text("PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n"), 33},
        InvalidCase{"v1_bare_line_feed", text("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"), 31},
        InvalidCase{"v1_cr_without_lf", text("PROXY UNKNOWN\rX\r\n"), 15},
        InvalidCase{"v1_nul_byte", Bytes{'P', 'R', 'O', 'X', 'Y', ' ', 0, '\r', '\n'}, 7},
        // No line end within 107 bytes: refused at 107, however much more arrives.
        InvalidCase{"v1_too_long", text("PROXY UNKNOWN " + std::string(200, 'x') + "\r\n"),
                    PROXY_V1_MAX_LENGTH},
        InvalidCase{"v1_cr_at_the_limit",
                    text("PROXY UNKNOWN " + std::string(PROXY_V1_MAX_LENGTH - 15, 'x') + "\r\n"),
                    PROXY_V1_MAX_LENGTH}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyHeader, CallerCapOnV2BodyIsHonoured) {
    const Bytes h = v2(0x21, 0x11, with_tlv(TCP4_BODY));
    EXPECT_EQ(parse_proxy_header(h, 20).state, State::Done);
    EXPECT_EQ(parse_proxy_header(h, 19).state, State::Invalid);
}

TEST(IpAddress, ParseAndCanonicalText) {
    const std::pair<const char*, const char*> ok[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"0.0.0.0", "0.0.0.0"},
        {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:DB8::1", "2001:db8::1"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longer run shortens
        {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4"},               // the first of equal runs
        {"::ffff:192.0.2.1", "::ffff:c000:201"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
    };
    for (const auto& [in, want] : ok) {
        const auto ip = parse_ip(in);
        ASSERT_TRUE(ip) << in;
        EXPECT_EQ(to_string(*ip), want) << in;
        EXPECT_EQ(parse_ip(to_string(*ip)), ip) << in;
    }
    for (const char* bad : {"",
                            "1.2.3",
                            "1.2.3.4.5",
                            "256.1.1.1",
                            "1.2.3.04444",
                            "1..2.3",
                            " 1.2.3.4",
                            "1.2.3.4 ",
                            "1:2:3:4:5:6:7:8:9",
                            "1::2::3",
                            "12345::",
                            ":1",
                            "1:",
                            ":::",
                            "g::",
                            "1:2:3:4:5:6:7:",
                            "1::2:3:4:5:6:7:8",
                            "::1.2.3.4:5",
                            "1:2:3:4:5:6:7:1.2.3.4",
                            "[::1]",
                            "fe80::1%eth0"})
        EXPECT_FALSE(parse_ip(bad)) << '"' << bad << '"';

    EXPECT_EQ(parse_ip("::ffff:10.1.2.3")->unmapped(), IpAddress::v4_of(10, 1, 2, 3));
    EXPECT_TRUE(parse_ip("::1")->unmapped().v6);
}

TEST(TrustedProxies, ParsesListsAndMatchesPeers) {
    struct Case {
        const char* list;
        std::vector<const char*> trusted, untrusted;
    };
    const Case cases[] = {
        {"127.0.0.1", {"127.0.0.1", "::ffff:127.0.0.1"}, {"127.0.0.2", "::1"}},
        {"10.0.0.0/8, 2001:db8::/32",
         {"10.200.1.1", "::ffff:10.0.0.1", "2001:db8:ffff::1"},
         {"11.0.0.1", "2001:db9::1", "::a00:1"}},
        {"10.1.2.3/8", {"10.9.9.9"}, {"9.1.2.3"}},  // the host bits are dropped
        {"192.168.1.128/25", {"192.168.1.200"}, {"192.168.1.127"}},
        {"::ffff:127.0.0.1", {"127.0.0.1"}, {"127.0.0.2"}},
        {"0.0.0.0/0", {"203.0.113.9"}, {"2001:db8::1"}},
    };
    for (const auto& c : cases) {
        auto t = TrustedProxies::parse(c.list);
        ASSERT_TRUE(t) << c.list << ": " << t.error().message;
        for (const char* a : c.trusted)
            EXPECT_TRUE(t->contains(*parse_ip(a))) << c.list << " " << a;
        for (const char* a : c.untrusted)
            EXPECT_FALSE(t->contains(*parse_ip(a))) << c.list << " " << a;
    }
    for (const char* bad : {"", " ", "1.2.3.4,", ",1.2.3.4", "1.2.3.4/33", "::1/129", "1.2.3.4/",
                            "1.2.3.4/x", "relay.example", "1.2.3.4:80"}) {
        auto t = TrustedProxies::parse(bad);
        ASSERT_FALSE(t) << '"' << bad << '"';
        EXPECT_EQ(t.error().kind, ErrorKind::InvalidInput);
        EXPECT_TRUE(t.error().message.starts_with("--trusted-proxy: ")) << t.error().message;
    }
}

}  // namespace
}  // namespace rd
