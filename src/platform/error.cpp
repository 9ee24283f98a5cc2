#include "platform/error.h"

#include <cstdio>

namespace rd {

namespace {

// errno values and Win32 error codes are positive; a negative code is a failed HRESULT,
// which is read in hex (0x887A0005, not -2005270523).
std::string code_text(std::int64_t code) {
    if (code >= 0) return std::to_string(code);
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X",
                  static_cast<unsigned>(static_cast<std::uint32_t>(code)));
    return buf;
}

}  // namespace

std::string describe(const Error& e) {
    switch (e.kind) {
        case ErrorKind::Os:
            return e.message + " (os error " + code_text(e.os_code) + ")";
        case ErrorKind::Other:
            return "\"" + e.message + "\"";
        default:
            return e.message;
    }
}

Error explained(std::string_view what, const Error& e) {
    if (e.kind == ErrorKind::Os)
        return Error{ErrorKind::Os, std::string(what) + ": " + e.message, e.os_code};
    return Error{ErrorKind::InvalidInput, std::string(what) + ": " + describe(e), 0};
}

}  // namespace rd
