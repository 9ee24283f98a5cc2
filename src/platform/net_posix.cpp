#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/address.h"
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

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// The socket addresses of "host:port" text, in the resolver's order.
Result<AddressList> resolve(std::string_view address) {
    auto hp = parse_host_port(address, PortZero::Allowed);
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
    return AddressList(list, &::freeaddrinfo);
}

}  // namespace

Status init_sockets() {
    // Every send here passes MSG_NOSIGNAL, but splice(2) into a socket has no such flag: a
    // write into a connection the peer reset after its FIN fails with EPIPE and raises SIGPIPE,
    // whose default action ends the process. Ignored, the call fails with EPIPE like any other.
    static const bool ignored = [] {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        return sigaction(SIGPIPE, &sa, nullptr) == 0;
    }();
    if (!ignored) return fail(last_error());
    return {};
}

Result<std::size_t> Stream::read_some(void* buf, std::size_t len) {
    len = std::min(len, MAX_IO_CHUNK);
    for (;;) {
        ssize_t n = ::recv(fd_of(handle_), buf, len, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(last_error());
    }
}

Status Stream::wait_for_input() {
    pollfd p{fd_of(handle_), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return fail(last_error());
    }
    return {};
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

namespace {

// One sendmsg of `batch`; `flags` beside MSG_NOSIGNAL (a peer that has gone gives EPIPE,
// never SIGPIPE). EAGAIN comes back as itself, for the caller to read.
ssize_t send_batch(int fd, std::span<const std::span<const std::uint8_t>> batch, int flags) {
    iovec iov[detail::MAX_GATHERED_PARTS];
    for (std::size_t i = 0; i < batch.size(); ++i)
        iov[i] = {const_cast<std::uint8_t*>(batch[i].data()), batch[i].size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = batch.size();
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace

Status Stream::write_all(std::span<const std::span<const std::uint8_t>> parts) {
    return detail::write_parts(
        parts, [&](std::span<const std::span<const std::uint8_t>> batch) -> Result<std::size_t> {
            const ssize_t n = send_batch(fd_of(handle_), batch, 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            // SO_SNDTIMEO ran out with nothing taken.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return fail(Error{ErrorKind::Os, "write timed out", ETIMEDOUT});
            return fail(last_error());
        });
}

Result<std::size_t> Stream::try_write(std::span<const std::span<const std::uint8_t>> parts) {
    return detail::write_parts_some(
        parts, [&](std::span<const std::span<const std::uint8_t>> batch) -> Result<std::size_t> {
            const ssize_t n = send_batch(fd_of(handle_), batch, MSG_DONTWAIT);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return fail(last_error());
        });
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

Result<std::vector<bool>> wait_any_writable(std::span<Stream* const> streams,
                                            std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i)
        fds[i] = {fd_of(streams[i]->native()), POLLOUT, 0};
    for (;;) {
        const int n = ::poll(fds.data(), fds.size(),
                             static_cast<int>(std::min<std::int64_t>(timeout.count(), 1 << 30)));
        if (n >= 0) break;
        if (errno != EINTR) return fail(last_error());
    }
    // An error or a hang-up counts as writable: the next write reports it.
    std::vector<bool> ready(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i) ready[i] = fds[i].revents != 0;
    return ready;
}

Result<std::size_t> Stream::unsent_bytes() const {
    int n = 0;
    if (::ioctl(fd_of(handle_), SIOCOUTQNSD, &n) != 0) return fail(last_error());
    return static_cast<std::size_t>(std::max(n, 0));
}

Status Stream::set_keepalive(const KeepaliveTimes& t) { return set_socket_keepalive(handle_, t); }

Status set_socket_keepalive(Stream::Handle handle, const KeepaliveTimes& t) {
    const int fd = fd_of(handle);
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
    auto list = resolve(address);
    if (!list) return fail(list.error());
    Error last = detail::no_address_error();
    for (addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = last_error();
            continue;
        }
        int r;
        do {
            r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        } while (r != 0 && errno == EINTR);
        if (r == 0) return Stream(fd);
        last = last_error();
        ::close(fd);
    }
    return fail(last);
}

SocketFailure socket_failure(const Error& e) {
    if (e.kind != ErrorKind::Os) return SocketFailure::Other;
    switch (e.os_code) {
        case EADDRINUSE:
            return SocketFailure::AddressInUse;
        case ECONNREFUSED:
            return SocketFailure::ConnectionRefused;
        case ENETUNREACH:
        case EHOSTUNREACH:
            return SocketFailure::Unreachable;
        default:
            return SocketFailure::Other;
    }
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

// ---- bounded waits: a connect with a deadline, a wait for bytes to read, the peer's address

namespace {

using SteadyClock = std::chrono::steady_clock;

// Polls one descriptor for `events` until `deadline`; 1 when ready, 0 when the time ran out.
Result<int> poll_until(int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (r >= 0) return r;
        if (errno != EINTR) return fail(last_error());
    }
}

// One non-blocking connect, waited for until `deadline`; the socket is blocking again on
// success. An error of kind TimedOut means the deadline passed.
Status connect_before(int fd, const addrinfo& ai, SteadyClock::time_point deadline,
                      std::string_view address, std::chrono::milliseconds timeout) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(last_error());
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return fail(last_error());
        auto ready = poll_until(fd, POLLOUT, deadline);
        if (!ready) return fail(ready.error());
        if (*ready == 0) return fail(detail::connect_timeout_error(address, timeout));
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(last_error());
        if (err != 0) return fail(os_error(err));
    }
    if (::fcntl(fd, F_SETFL, flags) != 0) return fail(last_error());
    return {};
}

}  // namespace

Result<Stream> connect_tcp(std::string_view address, std::chrono::milliseconds timeout) {
    auto list = resolve(address);
    if (!list) return fail(list.error());
    const auto deadline = SteadyClock::now() + timeout;
    Error last = detail::no_address_error();
    for (addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = last_error();
            continue;
        }
        Stream s(fd);
        auto ok = connect_before(fd, *ai, deadline, address, timeout);
        if (ok) return s;
        last = ok.error();
        if (last.kind == ErrorKind::TimedOut) break;
    }
    return fail(last);
}

Result<bool> Stream::wait_readable(std::chrono::milliseconds timeout) const {
    auto ready = poll_until(fd_of(handle_), POLLIN, SteadyClock::now() + timeout);
    if (!ready) return fail(ready.error());
    return *ready > 0;
}

std::string Stream::peer_address() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_of(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
    char ip[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
        if (!::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip)) return "?";
        return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    }
    if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        if (!::inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip)) return "?";
        return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a.sin6_port));
    }
    return "?";
}

}  // namespace rd
