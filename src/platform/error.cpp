#include "platform/error.h"

namespace rd {

std::string describe(const Error& e) {
    switch (e.kind) {
        case ErrorKind::Os:
            return e.message + " (os error " + std::to_string(e.os_code) + ")";
        case ErrorKind::Other:
            return "\"" + e.message + "\"";
        default:
            return e.message;
    }
}

}  // namespace rd
