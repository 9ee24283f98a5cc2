#pragma once
// Pieces of the relay's console lines, shared by the server's stages.
#include <chrono>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

namespace rd::relay_text {

// How much of one peer-given field (an ID, a node's name) a console line shows.
inline constexpr std::size_t PRINTABLE_FIELD_MAX = 256;

// A peer's text made safe for one console line: control characters would let a peer forge
// lines or move the cursor, and a field is cut (at a UTF-8 boundary, with "…") so one request
// cannot fill the log. The event log escapes what else a console would act on.
inline std::string printable(std::string_view s) {
    if (s.size() > PRINTABLE_FIELD_MAX) {
        std::size_t cut = PRINTABLE_FIELD_MAX;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        return printable(s.substr(0, cut)) + "…";
    }
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(u < 0x20 || u == 0x7F ? '?' : c);
    }
    return out;
}

// "ip:port", an IPv6 address in brackets.
inline std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
    const auto a = ep.address();
    std::string ip = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return ip + ":" + std::to_string(ep.port());
}

// "0,5 с", "8 с": seconds rounded up to a tenth, with a decimal comma.
inline std::string seconds_text(std::chrono::steady_clock::duration d) {
    const auto tenths = std::chrono::ceil<std::chrono::duration<long long, std::deci>>(d).count();
    std::string s = std::to_string(tenths / 10);
    if (tenths % 10 != 0) s += "," + std::to_string(tenths % 10);
    return s + " с";
}

}  // namespace rd::relay_text
