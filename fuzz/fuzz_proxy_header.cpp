// parse_proxy_header on arbitrary bytes: no crash, no read past the input, and answers that
// agree with each other: a Done header is Done on exactly its own bytes and needs more on
// fewer, its length stays within the caps, and any address it carries prints as text that
// parses back to it. The same bytes read as text go through the address and list parsers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "relay/intake/proxy_header.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

void check_address(const rd::IpAddress& a) {
    const auto back = rd::parse_ip(rd::to_string(a));
    check(back && *back == a, "an address does not survive its own text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using State = rd::ProxyParse::State;
    const std::span<const std::uint8_t> in(data, size);
    const auto r = rd::parse_proxy_header(in);
    if (r.state == State::Invalid) check(!r.reason.empty(), "Invalid without a reason");
    if (r.state == State::Done) {
        const auto& h = r.header;
        check(h.length <= size, "header longer than the input");
        check(h.version == 2 ? h.length <= 16 + rd::PROXY_V2_DEFAULT_MAX_BODY
                             : h.length <= rd::PROXY_V1_MAX_LENGTH,
              "header longer than its cap");
        const auto exact = rd::parse_proxy_header(in.first(h.length));
        check(exact.state == State::Done && exact.header.length == h.length,
              "not Done on exactly its own bytes");
        check(rd::parse_proxy_header(in.first(h.length - 1)).state == State::NeedMore,
              "Done before the last byte");
        if (h.source) check_address(h.source->address);
        if (h.destination) check_address(h.destination->address);
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto ip = rd::parse_ip(text)) check_address(*ip);
    if (auto list = rd::TrustedProxies::parse(text))
        for (const auto& range : list->ranges())
            check(list->contains(range.base), "a range misses its own base");
    return 0;
}
