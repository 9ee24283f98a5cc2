#pragma once
// IPv4 and IPv6 addresses as plain bytes, with strict text parsing and canonical text.
//
// Used where the relay reads an address from outside (a PROXY header, an option) and keys
// its tables on it; portable and free of platform headers, so the parsers that take network
// input build (and are fuzzed) everywhere.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rd {

struct IpAddress {
    bool v6 = false;
    // IPv4: bytes[0..3] in network order, the rest zero. IPv6: all 16 bytes.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it maps; any other
    // address unchanged. A dual-stack listener reports IPv4 peers in the mapped form.
    IpAddress unmapped() const;
    bool operator==(const IpAddress&) const = default;
};

// Dotted quad ("192.0.2.7": four decimal parts 0-255, no sign, at most 3 digits each) or
// RFC 4291 IPv6 text (hex groups, one "::", an optional trailing dotted quad); no zone, no
// brackets, no surrounding space. None for anything else.
std::optional<IpAddress> parse_ip(std::string_view text);

// The address with every bit past the first `bits` cleared (`bits` is clamped to the
// address's width: 32 for IPv4, 128 for IPv6).
IpAddress masked(const IpAddress& a, int bits);
// Whether `a` lies in the network of `base`'s first `bits` bits: the same family, and exactly
// those bits equal, whole bytes and the leading bits of a partial last byte (a /25 compares
// 25 bits, no more, no fewer).
bool in_prefix(const IpAddress& a, const IpAddress& base, int bits);

// "192.0.2.7", or RFC 5952 IPv6 text ("2001:db8::1", lower case, the longest run of two or
// more zero groups shortened to "::").
std::string to_string(const IpAddress& a);

}  // namespace rd
