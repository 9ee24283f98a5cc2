#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "socket_options.h"

namespace rd::test {
namespace {

// The option's value, or -1 when it cannot be read.
int int_option(Stream::Handle handle, int level, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(static_cast<int>(handle), level, name, &value, &len) != 0) return -1;
    return value;
}

}  // namespace

std::string keepalive_mismatch(Stream::Handle handle, const KeepaliveTimes& want) {
    std::string out;
    auto check = [&](const char* what, int got, long long expected) {
        if (got != expected) {
            out += std::string(what) + " " + std::to_string(got) + " (want " +
                   std::to_string(expected) + ") ";
        }
    };
    check("SO_KEEPALIVE", int_option(handle, SOL_SOCKET, SO_KEEPALIVE), 1);
    check("TCP_KEEPIDLE", int_option(handle, IPPROTO_TCP, TCP_KEEPIDLE), want.idle.count());
    check("TCP_KEEPINTVL", int_option(handle, IPPROTO_TCP, TCP_KEEPINTVL), want.interval.count());
    check("TCP_KEEPCNT", int_option(handle, IPPROTO_TCP, TCP_KEEPCNT), want.probes);
    return out;
}

}  // namespace rd::test
