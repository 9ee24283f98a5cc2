#pragma once
// Error values returned up the call chain instead of exceptions.
//
// An Error carries a kind and its message text. Texts that the system defines (decoding
// messages, "failed to fill whole buffer", ...) are stored byte for byte. OS errors are
// translated once, where the OS call is made, and keep the OS error number in `os_code`.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace rd {

enum class ErrorKind {
    Other,          // an error the system defines by its text alone
    UnexpectedEof,  // the stream ended before a whole frame arrived
    WriteZero,      // a write call took no bytes
    InvalidData,    // a payload or a peer's value that does not decode or is out of bounds
    InvalidInput,   // a caller's argument that cannot be used (an address, a port, a size)
    Os,             // a platform call failed; `os_code` holds the OS error number
    TimedOut,       // a bounded wait (a connect, a reply) ran out
};

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
    std::int64_t os_code = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error{kind, std::move(message), 0});
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The diagnostic description printed after "Error: ": OS errors as
// "{text} (os error {code})" (a negative code, a failed HRESULT, in hex as 0x8887xxxx), errors of
// kind Other as their text in double quotes, every other kind as its bare text.
std::string describe(const Error& e);

// `e` as a person at the console should read it: `what` (what happened and what to do), then
// the error's own description, which for an OS error keeps its code:
// "{what}: {text} (os error {code})", otherwise "{what}: {describe(e)}". For the line an entry
// point prints; the kind no longer tells the failures apart.
Error explained(std::string_view what, const Error& e);

}  // namespace rd
