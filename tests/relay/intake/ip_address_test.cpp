// Address prefixes: the networks a trusted-balancer rule names and the blocks the throttle
// aggregates sources by compare exactly the bits given, a partial last byte included.
#include "relay/intake/ip_address.h"

#include <gtest/gtest.h>

namespace rd {
namespace {

IpAddress ip(const char* text) {
    auto a = parse_ip(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(IpAddress{});
}

TEST(IpPrefix, ComparesExactlyTheBitsItNames) {
    const struct Case {
        const char* base;
        int bits;
        const char* address;
        bool inside;
    } cases[] = {
        // A partial last byte: 25 bits, the 25th deciding.
        {"192.168.1.128", 25, "192.168.1.128", true},
        {"192.168.1.128", 25, "192.168.1.255", true},
        {"192.168.1.128", 25, "192.168.1.127", false},
        {"192.168.1.0", 25, "192.168.1.127", true},
        {"192.168.1.0", 25, "192.168.1.128", false},
        {"192.168.1.128", 25, "192.168.0.200", false},  // an earlier byte differs
        {"192.168.1.128", 25, "193.168.1.200", false},
        {"10.0.0.0", 31, "10.0.0.1", true},
        {"10.0.0.0", 31, "10.0.0.2", false},
        {"10.0.0.0", 9, "10.127.255.255", true},
        {"10.0.0.0", 9, "10.128.0.0", false},
        // Whole bytes: the byte after the prefix is not compared.
        {"10.1.2.0", 24, "10.1.2.255", true},
        {"10.1.2.0", 24, "10.1.3.0", false},
        {"10.1.2.3", 32, "10.1.2.3", true},
        {"10.1.2.3", 32, "10.1.2.2", false},
        {"0.0.0.0", 0, "255.255.255.255", true},
        // IPv6, and the families never mixing.
        {"2001:db8:1::", 48, "2001:db8:1:ffff::1", true},
        {"2001:db8:1::", 48, "2001:db8:2::1", false},
        {"2001:db8::", 33, "2001:db8:7fff::", true},
        {"2001:db8::", 33, "2001:db8:8000::", false},
        {"::", 0, "10.0.0.1", false},
        {"0.0.0.0", 0, "::", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(in_prefix(ip(c.address), ip(c.base), c.bits), c.inside)
            << c.address << " in " << c.base << "/" << c.bits;
}

TEST(IpPrefix, MaskedClearsTheBitsPastThePrefix) {
    const struct Case {
        const char* address;
        int bits;
        const char* expected;
    } cases[] = {
        {"192.168.1.200", 25, "192.168.1.128"},
        {"192.168.1.200", 24, "192.168.1.0"},
        {"192.168.1.200", 1, "128.0.0.0"},
        {"192.168.1.200", 0, "0.0.0.0"},
        {"192.168.1.200", 40, "192.168.1.200"},  // clamped to the width
        {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::"},
        {"2001:db8:1:2:3:4:5:6", 50, "2001:db8:1::"},
        {"2001:db8:1:ffff::", 50, "2001:db8:1:c000::"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_string(masked(ip(c.address), c.bits)), c.expected)
            << c.address << "/" << c.bits;
}

}  // namespace
}  // namespace rd
