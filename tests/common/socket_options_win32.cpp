#include <winsock2.h>

#include "socket_options.h"

namespace rd::test {

std::string keepalive_mismatch(Stream::Handle handle, const KeepaliveTimes&) {
    DWORD value = 0;
    int len = sizeof value;
    if (::getsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_KEEPALIVE,
                     reinterpret_cast<char*>(&value), &len) != 0) {
        return "SO_KEEPALIVE unreadable (error " + std::to_string(WSAGetLastError()) + ")";
    }
    return value != 0 ? "" : "SO_KEEPALIVE off";
}

}  // namespace rd::test
