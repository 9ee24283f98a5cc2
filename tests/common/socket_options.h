#pragma once
// The keepalive settings of a connected socket as the operating system reports them, for
// tests that check what the socket layer really set. Portable header; one source per platform.
#include <string>

#include "platform/net.h"

namespace rd::test {

// Empty when keepalive is on for `handle` with the timers and probe count of `want`;
// otherwise what differs. On Windows only the on/off state can be read back (the Winsock
// headers of the cross toolchain declare no options for the timers), so only that is checked.
std::string keepalive_mismatch(Stream::Handle handle, const KeepaliveTimes& want);

}  // namespace rd::test
