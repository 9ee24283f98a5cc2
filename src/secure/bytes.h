#pragma once
// Byte strings of the secure session, and the one start-up of the crypto library.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace rd::secure {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Starts libsodium once per process (thread-safe; later calls return at once). Every function of
// this library that needs randomness or picks an implementation at run time calls it first.
Status init_crypto();

}  // namespace rd::secure
