#include "secure/bytes.h"

#include <sodium.h>

namespace rd::secure {

Status init_crypto() {
    // sodium_init is itself safe to call from several threads and returns 1 once started.
    if (sodium_init() < 0) return fail(ErrorKind::Other, "the crypto library could not start");
    return {};
}

}  // namespace rd::secure
