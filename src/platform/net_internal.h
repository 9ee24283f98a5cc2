#pragma once
// Portable pieces shared by the socket backends.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace rd::detail {

// The error of a connect that ran out of time: "нет ответа от {address} за 10 с".
Error connect_timeout_error(std::string_view address, std::chrono::milliseconds timeout);

// One system call of a gathered write: writes the bytes of `batch` (at most
// MAX_GATHERED_PARTS non-empty parts, MAX_IO_CHUNK bytes in all) as one stream and returns how
// many the socket took.
using SendSome =
    std::function<Result<std::size_t>(std::span<const std::span<const std::uint8_t>> batch)>;
inline constexpr std::size_t MAX_GATHERED_PARTS = 16;

// Writes `parts` in order through `send_some`, repeating until every byte is taken: each call
// gets what is left, its first part cut where the last call stopped, so a partial write goes
// on exactly there. A call that takes 0 bytes is write_zero_error; empty parts are passed over.
Status write_parts(std::span<const std::span<const std::uint8_t>> parts, const SendSome& send_some);
// The same, except that a call taking 0 bytes ends the write: returns the bytes taken in all.
Result<std::size_t> write_parts_some(std::span<const std::span<const std::uint8_t>> parts,
                                     const SendSome& send_some);

inline Error eof_error() {
    return Error{ErrorKind::UnexpectedEof, "failed to fill whole buffer", 0};
}
inline Error write_zero_error() {
    return Error{ErrorKind::WriteZero, "failed to write whole buffer", 0};
}
inline Error no_address_error() {
    return Error{ErrorKind::InvalidInput, "could not resolve to any addresses", 0};
}

}  // namespace rd::detail
