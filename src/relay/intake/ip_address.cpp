#include "relay/intake/ip_address.h"

#include <cstddef>
#include <cstdio>

namespace rd {

namespace {

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view t) {
    std::array<std::uint8_t, 4> out{};
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= t.size() || t[pos] != '.') return std::nullopt;
            ++pos;
        }
        unsigned value = 0;
        int digits = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9' && digits < 4) {
            value = value * 10 + unsigned(t[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
        out[std::size_t(part)] = std::uint8_t(value);
    }
    if (pos != t.size()) return std::nullopt;
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view t) {
    // Groups before and after the one "::", each at most 8 in all.
    std::array<std::uint16_t, 8> head{}, tail{};
    int nhead = 0, ntail = 0;
    bool compressed = false;
    std::size_t pos = 0;
    if (t.size() < 2 || t.size() > 45) return std::nullopt;
    if (t[0] == ':') {
        if (t[1] != ':') return std::nullopt;
        compressed = true;
        pos = 2;
    }
    bool dotted_tail = false;
    std::array<std::uint8_t, 4> v4{};
    while (pos < t.size()) {
        // One group: hex digits up to ':' or the end; a dotted quad may end the address.
        std::size_t end = pos;
        while (end < t.size() && t[end] != ':') ++end;
        const std::string_view group = t.substr(pos, end - pos);
        int& count = compressed ? ntail : nhead;
        auto& groups = compressed ? tail : head;
        if (group.find('.') != std::string_view::npos) {
            if (end != t.size() || nhead + ntail > 6) return std::nullopt;
            auto q = parse_v4(group);
            if (!q) return std::nullopt;
            v4 = *q;
            dotted_tail = true;
            pos = end;
            break;
        }
        if (group.empty() || group.size() > 4 || nhead + ntail >= 8) return std::nullopt;
        unsigned value = 0;
        for (char c : group) {
            const int h = hex_value(c);
            if (h < 0) return std::nullopt;
            value = value * 16 + unsigned(h);
        }
        groups[std::size_t(count++)] = std::uint16_t(value);
        pos = end;
        if (pos == t.size()) break;
        ++pos;  // the ':'
        if (pos < t.size() && t[pos] == ':') {
            if (compressed) return std::nullopt;  // a second "::"
            compressed = true;
            ++pos;
        } else if (pos == t.size()) {
            return std::nullopt;  // a single trailing ':'
        }
    }
    const int groups_total = nhead + ntail + (dotted_tail ? 2 : 0);
    if (compressed ? groups_total > 7 : groups_total != 8) return std::nullopt;

    std::array<std::uint16_t, 8> all{};
    for (int i = 0; i < nhead; ++i) all[std::size_t(i)] = head[std::size_t(i)];
    const int tail_start = 8 - ntail - (dotted_tail ? 2 : 0);
    for (int i = 0; i < ntail; ++i) all[std::size_t(tail_start + i)] = tail[std::size_t(i)];
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = std::uint8_t(all[i] >> 8);
        out[2 * i + 1] = std::uint8_t(all[i]);
    }
    if (dotted_tail)
        for (std::size_t i = 0; i < 4; ++i) out[12 + i] = v4[i];
    return out;
}

}  // namespace

IpAddress IpAddress::v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

IpAddress IpAddress::unmapped() const {
    if (!v6) return *this;
    for (std::size_t i = 0; i < 10; ++i)
        if (bytes[i] != 0) return *this;
    if (bytes[10] != 0xff || bytes[11] != 0xff) return *this;
    return v4_of(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::optional<IpAddress> parse_ip(std::string_view text) {
    if (auto v4 = parse_v4(text)) {
        IpAddress ip;
        for (std::size_t i = 0; i < 4; ++i) ip.bytes[i] = (*v4)[i];
        return ip;
    }
    if (auto v6 = parse_v6(text)) {
        IpAddress ip;
        ip.v6 = true;
        ip.bytes = *v6;
        return ip;
    }
    return std::nullopt;
}

IpAddress masked(const IpAddress& a, int bits) {
    const int width = a.v6 ? 128 : 32;
    bits = bits < 0 ? 0 : bits > width ? width : bits;
    IpAddress out = a;
    const std::size_t whole = std::size_t(bits / 8);
    if (whole < out.bytes.size()) {
        out.bytes[whole] &= std::uint8_t(0xFF00 >> (bits % 8));
        for (std::size_t i = whole + 1; i < out.bytes.size(); ++i) out.bytes[i] = 0;
    }
    return out;
}

bool in_prefix(const IpAddress& a, const IpAddress& base, int bits) {
    return a.v6 == base.v6 && masked(a, bits) == masked(base, bits);
}

std::string to_string(const IpAddress& a) {
    char buf[48];
    if (!a.v6) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a.bytes[0], a.bytes[1], a.bytes[2],
                      a.bytes[3]);
        return buf;
    }
    std::array<unsigned, 8> g{};
    for (std::size_t i = 0; i < 8; ++i) g[i] = unsigned(a.bytes[2 * i]) << 8 | a.bytes[2 * i + 1];
    // The longest run of at least two zero groups, the first of equal runs.
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (g[std::size_t(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[std::size_t(j)] == 0) ++j;
        if (j - i > best_len && j - i >= 2) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(buf, sizeof buf, "%x", g[std::size_t(i)]);
        out += buf;
    }
    return out;
}

}  // namespace rd
