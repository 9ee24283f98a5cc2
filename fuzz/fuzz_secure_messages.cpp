// decode_viewer_record and decode_host_record on arbitrary bytes (what an authenticated peer may
// put in a record): no crash, no read past the input, and a value that decodes encodes back to
// bytes that decode to the same value.
#include <cstdio>
#include <cstdlib>

#include "protocol/secure_messages.h"

namespace {

template <class Decode>
void round_trip(std::span<const std::uint8_t> input, Decode decode) {
    auto first = decode(input);
    if (!first) return;
    const auto bytes = rd::encode_record(*first);
    auto second = decode(std::span<const std::uint8_t>(bytes));
    if (!second || !(*second == *first)) {
        std::fprintf(stderr, "a decoded record does not survive its own encoding\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    round_trip(input, [](std::span<const std::uint8_t> p) { return rd::decode_viewer_record(p); });
    round_trip(input, [](std::span<const std::uint8_t> p) { return rd::decode_host_record(p); });
    return 0;
}
