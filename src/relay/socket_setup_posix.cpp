#include "relay/socket_setup.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace rd::relay_socket {

bool listener_reuse_address() { return true; }

std::error_code set_keepalive(asio::ip::tcp::socket& s, const KeepaliveTimes& t) {
    const int fd = s.native_handle();
    const int on = 1;
    const int idle = static_cast<int>(t.idle.count());
    const int interval = static_cast<int>(t.interval.count());
    const int probes = t.probes;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
        return {errno, std::system_category()};
    }
    return {};
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace rd::relay_socket
