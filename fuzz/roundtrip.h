#pragma once
// Shared body of the message fuzz targets: a payload that decodes must encode back to a value
// that decodes to the same thing, in exactly encoded_size bytes.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <span>

#include "protocol/wire.h"

namespace rd::fuzz {

template <class Decode>
void check_round_trip(const std::uint8_t* data, std::size_t size, Decode decode) {
    auto first = decode(std::span<const std::uint8_t>(data, size));
    if (!first) return;
    const auto bytes = encode_payload(*first);
    if (bytes.size() != encoded_size(*first)) {
        std::fprintf(stderr, "encoded_size %zu, encode_payload wrote %zu bytes\n",
                     encoded_size(*first), bytes.size());
        std::abort();
    }
    auto second = decode(std::span<const std::uint8_t>(bytes));
    if (!second) {
        std::fprintf(stderr, "re-encoded value does not decode: %s\n",
                     second.error().message.c_str());
        std::abort();
    }
    if (!(*second == *first)) {
        std::fprintf(stderr, "re-encoded value decodes to a different value\n");
        std::abort();
    }
}

}  // namespace rd::fuzz
