#pragma once
// Reading "host:port" text, as every program's address options and every connect take it.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace rd {

struct HostPort {
    std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
};

// Whether port 0 is a port: for a listener it asks the system to pick one; to connect to it
// makes no sense.
enum class PortZero { Refused, Allowed };

// Reads "name:port", "a.b.c.d:port" or "[v6]:port". The port is 1 to 5 decimal digits up to
// 65535, nothing else ("invalid port value"; port 0 too when refused). Text without any ':'
// is "invalid socket address", as is an IPv6 address whose ']' is missing or not followed by
// ":port". A host is required ("missing host"). An IPv6 address without brackets is refused
// with a text saying how to write it, since its last colon cannot be told from a port's; a
// name or IPv4 address with a second colon is refused as one colon too many.
// Nothing is resolved: whether the host exists is for the connect to find out.
Result<HostPort> parse_host_port(std::string_view text, PortZero zero = PortZero::Refused);

}  // namespace rd
