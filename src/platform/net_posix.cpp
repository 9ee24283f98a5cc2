#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net.h"
#include "platform/net_internal.h"

namespace rd {
namespace {

Error os_error(int code) {
    char buf[256];
    const char* text = strerror_r(code, buf, sizeof buf);
    return Error{ErrorKind::Os, text, code};
}
Error last_error() { return os_error(errno); }

int fd_of(Stream::Handle h) { return static_cast<int>(h); }

Status set_int_option(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return fail(last_error());
    return {};
}

}  // namespace

Status init_sockets() { return {}; }

Result<std::size_t> Stream::read_some(void* buf, std::size_t len) {
    len = std::min(len, MAX_IO_CHUNK);
    for (;;) {
        ssize_t n = ::recv(fd_of(handle_), buf, len, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(last_error());
    }
}

Status Stream::write_all(const void* buf, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(buf);
    while (len > 0) {
        // MSG_NOSIGNAL: a peer that has gone gives EPIPE, never SIGPIPE.
        ssize_t n = ::send(fd_of(handle_), p, std::min(len, MAX_IO_CHUNK), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // SO_SNDTIMEO ran out with nothing taken.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return fail(Error{ErrorKind::Os, "write timed out", ETIMEDOUT});
            return fail(last_error());
        }
        if (n == 0) return fail(detail::write_zero_error());
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<Stream> Stream::duplicate() const {
    int fd = ::fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(last_error());
    return Stream(fd);
}

Status Stream::set_nodelay(bool on) {
    return set_int_option(fd_of(handle_), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

Status Stream::set_write_timeout(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    if (::setsockopt(fd_of(handle_), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return fail(last_error());
    return {};
}

Status Stream::limit_unsent(std::size_t bytes) {
    return set_int_option(fd_of(handle_), IPPROTO_TCP, TCP_NOTSENT_LOWAT,
                          static_cast<int>(std::min<std::size_t>(bytes, 1u << 30)));
}

Result<bool> Stream::wait_writable(std::chrono::milliseconds timeout) {
    pollfd p{fd_of(handle_), POLLOUT, 0};
    for (;;) {
        const int n =
            ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(timeout.count(), 1 << 30)));
        if (n >= 0) return n > 0;
        if (errno != EINTR) return fail(last_error());
    }
}

Result<std::size_t> Stream::unsent_bytes() const {
    int n = 0;
    if (::ioctl(fd_of(handle_), SIOCOUTQNSD, &n) != 0) return fail(last_error());
    return static_cast<std::size_t>(std::max(n, 0));
}

Status Stream::set_keepalive(const KeepaliveTimes& t) {
    const int fd = fd_of(handle_);
    if (auto s = set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1); !s) return s;
    if (auto s = set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(t.idle.count()));
        !s)
        return s;
    if (auto s =
            set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(t.interval.count()));
        !s)
        return s;
    return set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, t.probes);
}

void Stream::shutdown_both() {
    if (handle_ != INVALID) ::shutdown(fd_of(handle_), SHUT_RDWR);
}

void Stream::close() {
    if (handle_ != INVALID) {
        ::close(fd_of(handle_));
        handle_ = INVALID;
    }
}

Result<Stream> connect_tcp(std::string_view address) {
    auto hp = detail::split_host_port(address);
    if (!hp) return fail(hp.error());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(hp->port);
    int rc = ::getaddrinfo(hp->host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) return fail(last_error());
        return fail(ErrorKind::InvalidInput,
                    std::string("failed to lookup address information: ") + gai_strerror(rc));
    }
    Error last = detail::no_address_error();
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = last_error();
            continue;
        }
        int r;
        do {
            r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        } while (r != 0 && errno == EINTR);
        if (r == 0) {
            ::freeaddrinfo(list);
            return Stream(fd);
        }
        last = last_error();
        ::close(fd);
    }
    ::freeaddrinfo(list);
    return fail(last);
}

Result<Listener> Listener::bind(std::string_view ip, std::uint16_t port, int backlog) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, std::string(ip).c_str(), &addr.sin_addr) != 1) {
        return fail(ErrorKind::InvalidInput, "invalid IPv4 address: " + std::string(ip));
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail(last_error());
    Listener l(fd);
    // Lets a restarted program bind over connections still in TIME_WAIT; a second listener on
    // the same port is still refused on Linux.
    if (auto s = set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); !s) return fail(s.error());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(last_error());
    if (::listen(fd, backlog) != 0) return fail(last_error());
    return l;
}

Result<Stream> Listener::accept() {
    for (;;) {
        int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return Stream(fd);
        if (errno != EINTR) return fail(last_error());
    }
}

std::uint16_t Listener::local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

void Listener::close() {
    if (handle_ != Stream::INVALID) {
        ::close(static_cast<int>(handle_));
        handle_ = Stream::INVALID;
    }
}

}  // namespace rd
