#pragma once
// The PROXY protocol header that a TCP load balancer (HAProxy's send-proxy / send-proxy-v2)
// puts before a connection's first byte, naming the client it accepted.
//
// parse_proxy_header is pure and incremental: call it with every byte received so far on a
// connection (from its first byte) until it says Done or Invalid. It never reads past the
// span it is given, never allocates from a length it read, and decides Invalid as soon as the
// bytes so far cannot start a valid header, so a peer cannot make the caller buffer more than
// the header's cap. Version 2 (binary) and version 1 (text) are both read.
//
// Which connections must carry a header is policy: TrustedProxies holds the balancer
// addresses (`--trusted-proxy ADDR[,ADDR...]`). Only a connection from one of them is parsed;
// its header is required, and Invalid closes it. On any other connection the bytes are the
// client's own and no header is honoured.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "relay/intake/ip_address.h"

namespace rd {

// The 12-byte signature that starts a version 2 header.
inline constexpr std::uint8_t PROXY_V2_SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// A version 1 line is at most this long, "\r\n" included.
inline constexpr std::size_t PROXY_V1_MAX_LENGTH = 107;
// Default cap on a version 2 header's address-and-TLV part (its 16-bit length field allows
// 65,535). HAProxy sends 12 (TCP4) or 36 (TCP6) bytes plus the TLVs configured.
inline constexpr std::size_t PROXY_V2_DEFAULT_MAX_BODY = 1024;

struct ProxyEndpoint {
    IpAddress address;
    std::uint16_t port = 0;
};

struct ProxyHeader {
    int version = 0;         // 1 or 2
    std::size_t length = 0;  // bytes the header takes at the start of the stream
    // The client and the address it reached. None for a v2 LOCAL command (the balancer's own
    // health check), an UNSPEC family, or v1 "UNKNOWN": then the connection's own peer address
    // stands.
    std::optional<ProxyEndpoint> source;
    std::optional<ProxyEndpoint> destination;
};

struct ProxyParse {
    enum class State { NeedMore, Done, Invalid };
    State state = State::NeedMore;
    ProxyHeader header;  // when Done
    std::string reason;  // when Invalid: what was wrong, for the log line (no peer bytes)
};

ProxyParse parse_proxy_header(std::span<const std::uint8_t> received,
                              std::size_t max_v2_body = PROXY_V2_DEFAULT_MAX_BODY);

// The addresses whose connections must start with a PROXY header.
class TrustedProxies {
public:
    struct Range {
        IpAddress base;  // masked to prefix_bits
        int prefix_bits = 0;
    };

    bool empty() const { return ranges_.empty(); }
    // IPv4-mapped IPv6 peers are matched as the IPv4 address they map.
    bool contains(const IpAddress& peer) const;
    const std::vector<Range>& ranges() const { return ranges_; }

    // "ADDR[,ADDR...]": each ADDR an IPv4 or IPv6 address, optionally "/BITS" for a whole
    // network (10.0.0.0/8, 2001:db8::/32); space around the commas is allowed. An empty list
    // or a malformed entry fails with kind InvalidInput naming the entry.
    static Result<TrustedProxies> parse(std::string_view list);

private:
    std::vector<Range> ranges_;
};

}  // namespace rd
