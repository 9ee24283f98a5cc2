#include "platform/address.h"

namespace rd {

namespace {

Result<std::uint16_t> parse_port(std::string_view text, PortZero zero) {
    auto bad = [] { return fail(ErrorKind::InvalidInput, "invalid port value"); };
    if (text.empty() || text.size() > 5) return bad();
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return bad();
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535 || (value == 0 && zero == PortZero::Refused)) return bad();
    return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<HostPort> parse_host_port(std::string_view text, PortZero zero) {
    auto invalid = [] { return fail(ErrorKind::InvalidInput, "invalid socket address"); };
    std::string_view host, port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return invalid();
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return invalid();
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            const std::string a(text);
            // A name or an IPv4 address has no colon of its own: this is one colon too many
            // ("127.0.0.1:6544:7"), not an IPv6 address.
            if (text.substr(0, text.find(':')).find('.') != std::string_view::npos)
                return fail(ErrorKind::InvalidInput,
                            "лишнее двоеточие в \"" + a + "\": адрес пишется АДРЕС:ПОРТ");
            return fail(ErrorKind::InvalidInput, "адрес IPv6 пишется в квадратных скобках: [" + a +
                                                     "] или [" + a + "]:порт");
        }
    }
    auto p = parse_port(port, zero);
    if (!p) return fail(p.error());
    if (host.empty()) return fail(ErrorKind::InvalidInput, "missing host");
    return HostPort{std::string(host), *p};
}

}  // namespace rd
