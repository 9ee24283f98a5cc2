#include "relay/forward/socket_setup.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

namespace rd::relay_socket {

std::error_code prepare_listener(asio::ip::tcp::acceptor& a, const asio::ip::tcp::endpoint& where) {
    std::error_code ec;
    a.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec && where.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
    return ec;
}

std::uint64_t raise_descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit want = lim;
        want.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
    }
    return lim.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(lim.rlim_cur);
}

std::uint64_t descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

bool set_queue_sizes(asio::ip::tcp::socket& s, const QueueSizes& q) {
    const int fd = s.native_handle();
    // The kernel doubles SO_RCVBUF for its bookkeeping and offers about half as window.
    const int rcv = static_cast<int>(q.receive);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    // Unsent bytes below this mark make the socket writable; the send buffer itself keeps
    // growing as the link needs, so bytes in flight on a long link are not limited.
    const int lowat = static_cast<int>(q.unsent);
    if (setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat) == 0) return true;
    const int snd = static_cast<int>(q.unsent);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
    return false;
}

std::optional<std::size_t> unsent_bytes(asio::ip::tcp::socket& s) {
    int n = 0;
    if (::ioctl(s.native_handle(), SIOCOUTQNSD, &n) != 0 || n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
}

std::size_t segment_size(asio::ip::tcp::socket& s) {
    int mss = 0;
    socklen_t len = sizeof mss;
    if (getsockopt(s.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &mss, &len) != 0 || mss < 0)
        return 0;
    return static_cast<std::size_t>(mss);
}

QueueSizes queue_sizes_of(asio::ip::tcp::socket& s) {
    const int fd = s.native_handle();
    int rcv = 0, lowat = 0;
    socklen_t len = sizeof rcv;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
    len = sizeof lowat;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, &len) != 0) {
        len = sizeof lowat;
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &lowat, &len);
        lowat /= 2;
    }
    // SO_RCVBUF reads back doubled (see above).
    return {static_cast<std::size_t>(rcv / 2), static_cast<std::size_t>(lowat)};
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace rd::relay_socket
