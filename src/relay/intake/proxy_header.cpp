#include "relay/intake/proxy_header.h"

#include <algorithm>
#include <cstring>

namespace rd {

namespace {

using State = ProxyParse::State;

constexpr std::size_t V2_FIXED = 16;  // signature, version/command, family, length
constexpr std::string_view V1_PREFIX = "PROXY ";

ProxyParse need_more() { return {}; }
ProxyParse invalid(std::string reason) { return {State::Invalid, {}, std::move(reason)}; }
ProxyParse done(ProxyHeader h) { return {State::Done, std::move(h), {}}; }

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

ProxyEndpoint endpoint(const std::uint8_t* addr, std::size_t addr_len, const std::uint8_t* port) {
    ProxyEndpoint e;
    e.address.v6 = addr_len == 16;
    std::memcpy(e.address.bytes.data(), addr, addr_len);
    e.port = be16(port);
    return e;
}

ProxyParse parse_v2(std::span<const std::uint8_t> in, std::size_t max_body) {
    const std::size_t sig = std::min(in.size(), sizeof PROXY_V2_SIGNATURE);
    if (std::memcmp(in.data(), PROXY_V2_SIGNATURE, sig) != 0) return invalid("bad signature");
    if (in.size() <= 12) return need_more();

    const std::uint8_t ver_cmd = in[12];
    if (ver_cmd >> 4 != 2) return invalid("unsupported version");
    const std::uint8_t command = ver_cmd & 0x0F;
    if (command > 1) return invalid("unsupported command");
    const bool local = command == 0;
    if (in.size() <= 13) return need_more();

    const std::uint8_t family = in[13];
    std::size_t addr_len = 0;  // 0: no address to read
    if (!local) {
        switch (family) {
            case 0x00:
                break;  // UNSPEC: no address carried
            case 0x11:
                addr_len = 4;
                break;  // TCP over IPv4
            case 0x21:
                addr_len = 16;
                break;  // TCP over IPv6
            default:
                return invalid("unsupported address family");
        }
    }
    if (in.size() < V2_FIXED) return need_more();

    const std::size_t body = be16(&in[14]);
    if (body > max_body) return invalid("header too long");
    if (addr_len != 0 && body < 2 * addr_len + 4) return invalid("address block too short");
    if (in.size() < V2_FIXED + body) return need_more();

    ProxyHeader h;
    h.version = 2;
    h.length = V2_FIXED + body;
    if (addr_len != 0) {
        const std::uint8_t* a = &in[V2_FIXED];
        h.source = endpoint(a, addr_len, a + 2 * addr_len);
        h.destination = endpoint(a + addr_len, addr_len, a + 2 * addr_len + 2);
    }
    return done(std::move(h));
}

std::optional<std::uint16_t> parse_port(std::string_view t) {
    if (t.empty() || t.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return std::uint16_t(v);
}

std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t sp = line.find(' ', pos);
        out.push_back(line.substr(pos, sp == std::string_view::npos ? sp : sp - pos));
        if (sp == std::string_view::npos || out.size() > 6) return out;
        pos = sp + 1;
    }
}

ProxyParse parse_v1(std::span<const std::uint8_t> in) {
    const std::string_view text(reinterpret_cast<const char*>(in.data()),
                                std::min(in.size(), PROXY_V1_MAX_LENGTH));
    const std::size_t pre = std::min(text.size(), V1_PREFIX.size());
    if (text.substr(0, pre) != V1_PREFIX.substr(0, pre)) return invalid("bad signature");

    std::size_t end = std::string_view::npos;  // index of the '\r' of "\r\n"
    for (std::size_t i = pre; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            if (i + 1 == text.size())
                return text.size() >= PROXY_V1_MAX_LENGTH ? invalid("header too long")
                                                          : need_more();
            if (text[i + 1] != '\n') return invalid("bad line end");
            end = i;
            break;
        }
        if (c < 0x20 || c > 0x7E) return invalid("bad character in line");
    }
    if (end == std::string_view::npos)
        return text.size() >= PROXY_V1_MAX_LENGTH ? invalid("header too long") : need_more();

    const std::string_view line = text.substr(V1_PREFIX.size(), end - V1_PREFIX.size());
    ProxyHeader h;
    h.version = 1;
    h.length = end + 2;
    // "UNKNOWN" may be followed by anything up to the line end; the peer address stands.
    if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return done(std::move(h));

    const auto f = split_spaces(line);
    if (f.size() != 5) return invalid("bad field count");
    bool want_v6;
    if (f[0] == "TCP4")
        want_v6 = false;
    else if (f[0] == "TCP6")
        want_v6 = true;
    else
        return invalid("unsupported address family");
    const auto src = parse_ip(f[1]);
    const auto dst = parse_ip(f[2]);
    if (!src || !dst || src->v6 != want_v6 || dst->v6 != want_v6) return invalid("bad address");
    const auto sport = parse_port(f[3]);
    const auto dport = parse_port(f[4]);
    if (!sport || !dport) return invalid("bad port");
    h.source = ProxyEndpoint{*src, *sport};
    h.destination = ProxyEndpoint{*dst, *dport};
    return done(std::move(h));
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

ProxyParse parse_proxy_header(std::span<const std::uint8_t> received, std::size_t max_v2_body) {
    if (received.empty()) return need_more();
    if (received[0] == PROXY_V2_SIGNATURE[0]) return parse_v2(received, max_v2_body);
    if (received[0] == std::uint8_t(V1_PREFIX[0])) return parse_v1(received);
    return invalid("bad signature");
}

bool TrustedProxies::contains(const IpAddress& peer) const {
    const IpAddress a = peer.unmapped();
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](const Range& r) { return in_prefix(a, r.base, r.prefix_bits); });
}

Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
    TrustedProxies out;
    if (trim(list).empty())
        return fail(ErrorKind::InvalidInput, "--trusted-proxy: пустой список адресов");
    std::size_t pos = 0;
    while (pos <= list.size()) {
        const std::size_t comma = std::min(list.find(',', pos), list.size());
        const std::string_view entry = trim(list.substr(pos, comma - pos));
        pos = comma + 1;
        auto bad = [&] {
            return fail(ErrorKind::InvalidInput,
                        "--trusted-proxy: не адрес: \"" + std::string(entry) + "\"");
        };
        const std::size_t slash = entry.find('/');
        auto ip = parse_ip(entry.substr(0, slash));
        if (!ip) return bad();
        *ip = ip->unmapped();
        const int width = ip->v6 ? 128 : 32;
        int bits = width;
        if (slash != std::string_view::npos) {
            const std::string_view b = entry.substr(slash + 1);
            if (b.empty() || b.size() > 3) return bad();
            bits = 0;
            for (char c : b) {
                if (c < '0' || c > '9') return bad();
                bits = bits * 10 + (c - '0');
            }
            if (bits > width) return bad();
        }
        // Keep the base masked, so "10.1.2.3/8" means 10.0.0.0/8.
        out.ranges_.push_back({masked(*ip, bits), bits});
    }
    return out;
}

}  // namespace rd
