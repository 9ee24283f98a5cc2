// winsock2.h before windows.h, and mstcpip.h after both.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <mstcpip.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/address.h"
#include "platform/net.h"
#include "platform/net_internal.h"
#include "platform/utf8.h"
#include "platform/win_error.h"

namespace rd {
namespace {

Error os_error(int code) { return windows_error(static_cast<std::uint32_t>(code), "socket error"); }
Error last_error() { return os_error(WSAGetLastError()); }

SOCKET sock_of(Stream::Handle h) { return static_cast<SOCKET>(h); }
constexpr Stream::Handle to_handle(SOCKET s) {
    return s == INVALID_SOCKET ? Stream::INVALID : static_cast<Stream::Handle>(s);
}

Status set_int_option(SOCKET s, int level, int name, int value) {
    if (::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0)
        return fail(last_error());
    return {};
}

struct AddrInfoFree {
    void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
};
using AddrInfoList = std::unique_ptr<ADDRINFOW, AddrInfoFree>;

// Splits "host:port" and resolves it to TCP addresses; a lookup failure reads as on Linux,
// with the system's reason.
Result<AddrInfoList> resolve(std::string_view address) {
    if (auto s = init_sockets(); !s) return fail(s.error());
    auto hp = parse_host_port(address, PortZero::Allowed);
    if (!hp) return fail(hp.error());
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* list = nullptr;
    std::u16string host = utf8_to_utf16(hp->host);
    std::u16string port = utf8_to_utf16(std::to_string(hp->port));
    int rc = GetAddrInfoW(reinterpret_cast<const wchar_t*>(host.c_str()),
                          reinterpret_cast<const wchar_t*>(port.c_str()), &hints, &list);
    if (rc != 0) {
        const std::string reason = windows_error_text(static_cast<std::uint32_t>(rc));
        return fail(ErrorKind::InvalidInput, "failed to lookup address information: " +
                                                 (reason.empty() ? "socket error" : reason));
    }
    return AddrInfoList(list);
}

}  // namespace

Status init_sockets() {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA data;
        result = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (result != 0) return fail(os_error(result));
    return {};
}

Result<std::size_t> Stream::read_some(void* buf, std::size_t len) {
    const int n = ::recv(sock_of(handle_), static_cast<char*>(buf),
                         static_cast<int>(std::min(len, MAX_IO_CHUNK)), 0);
    if (n == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        // After shutdown_both on another handle of this connection (a session ending its
        // reader), Winsock fails the read with WSAESHUTDOWN where Linux returns 0: read it as
        // the end of the stream. A peer's own shutdown already reads as 0 bytes.
        if (code == WSAESHUTDOWN) return std::size_t{0};
        return fail(os_error(code));
    }
    return static_cast<std::size_t>(n);
}

// A blocking recv on Windows is woken only by input, so it does the waiting itself.
Status Stream::wait_for_input() { return {}; }

Status Stream::write_all(const void* buf, std::size_t len) {
    const auto* p = static_cast<const char*>(buf);
    while (len > 0) {
        const int n = ::send(sock_of(handle_), p, static_cast<int>(std::min(len, MAX_IO_CHUNK)), 0);
        if (n == SOCKET_ERROR) {
            const int code = WSAGetLastError();
            // SO_SNDTIMEO ran out.
            if (code == WSAETIMEDOUT) return fail(Error{ErrorKind::Os, "write timed out", code});
            return fail(os_error(code));
        }
        if (n == 0) return fail(detail::write_zero_error());
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

Status Stream::write_all(std::span<const std::span<const std::uint8_t>> parts) {
    return detail::write_parts(
        parts, [&](std::span<const std::span<const std::uint8_t>> batch) -> Result<std::size_t> {
            WSABUF bufs[detail::MAX_GATHERED_PARTS];
            for (std::size_t i = 0; i < batch.size(); ++i) {
                bufs[i].len = static_cast<ULONG>(batch[i].size());
                bufs[i].buf = reinterpret_cast<char*>(const_cast<std::uint8_t*>(batch[i].data()));
            }
            DWORD sent = 0;
            // No OVERLAPPED: a blocking send of all the buffers, under SO_SNDTIMEO as send.
            if (::WSASend(sock_of(handle_), bufs, static_cast<DWORD>(batch.size()), &sent, 0,
                          nullptr, nullptr) != 0) {
                const int code = WSAGetLastError();
                if (code == WSAETIMEDOUT)
                    return fail(Error{ErrorKind::Os, "write timed out", code});
                return fail(os_error(code));
            }
            return static_cast<std::size_t>(sent);
        });
}

Result<std::size_t> Stream::try_write(std::span<const std::span<const std::uint8_t>>) {
    return fail(ErrorKind::Other, "writes that never wait are not available here");
}

Result<std::vector<bool>> wait_any_writable(std::span<Stream* const>, std::chrono::milliseconds) {
    return fail(ErrorKind::Other, "writes that never wait are not available here");
}

Result<Stream> Stream::duplicate() const {
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(sock_of(handle_), GetCurrentProcessId(), &info) != 0)
        return fail(last_error());
    SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(last_error());
    return Stream(to_handle(s));
}

Status Stream::set_nodelay(bool on) {
    return set_int_option(sock_of(handle_), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

Status Stream::set_write_timeout(std::chrono::milliseconds timeout) {
    const DWORD ms = static_cast<DWORD>(std::min<std::int64_t>(timeout.count(), 0x7FFFFFFF));
    if (::setsockopt(sock_of(handle_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
                     sizeof ms) != 0)
        return fail(last_error());
    return {};
}

Status Stream::limit_unsent(std::size_t bytes) {
    // The send buffer holds the data in flight as well as the unsent bytes, so it gets room for
    // a link's bandwidth-delay product beside them (256 KiB: 50 Mbit/s at 40 ms round trip).
    constexpr std::size_t IN_FLIGHT = 256 * 1024;
    return set_int_option(sock_of(handle_), SOL_SOCKET, SO_SNDBUF,
                          static_cast<int>(std::min<std::size_t>(bytes + IN_FLIGHT, 1u << 30)));
}

Result<bool> Stream::wait_writable(std::chrono::milliseconds timeout) {
    // select, which every Winsock (and Wine) has; a failed connection shows in the error set.
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock_of(handle_), &writable);
    FD_SET(sock_of(handle_), &failed);
    const std::int64_t ms = std::min<std::int64_t>(timeout.count(), 1 << 30);
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
    const int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == SOCKET_ERROR) return fail(last_error());
    return n > 0;
}

Result<std::size_t> Stream::unsent_bytes() const { return std::size_t{0}; }

Status Stream::set_keepalive(const KeepaliveTimes& t) { return set_socket_keepalive(handle_, t); }

Status set_socket_keepalive(Stream::Handle handle, const KeepaliveTimes& t) {
    // The per-socket TCP options, in seconds, with their values from the Windows SDK's
    // ws2ipdef.h (mingw-w64 10 does not declare them): TCP_KEEPIDLE from Windows 10 1709 on,
    // TCP_KEEPCNT from 1703 on.
    constexpr int OPT_TCP_KEEPIDLE = 3;
    constexpr int OPT_TCP_KEEPCNT = 16;
    constexpr int OPT_TCP_KEEPINTVL = 17;
    const SOCKET s = sock_of(handle);
    if (auto st = set_int_option(s, SOL_SOCKET, SO_KEEPALIVE, 1); !st) return st;
    const bool timers_set =
        set_int_option(s, IPPROTO_TCP, OPT_TCP_KEEPIDLE, static_cast<int>(t.idle.count())) &&
        set_int_option(s, IPPROTO_TCP, OPT_TCP_KEEPINTVL, static_cast<int>(t.interval.count()));
    if (!timers_set) {
        // Older systems set both timers (in milliseconds) through the ioctl only.
        tcp_keepalive ka{};
        ka.onoff = 1;
        ka.keepalivetime = static_cast<ULONG>(t.idle.count() * 1000);
        ka.keepaliveinterval = static_cast<ULONG>(t.interval.count() * 1000);
        DWORD returned = 0;
        if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr,
                     nullptr) != 0)
            return fail(last_error());
    }
    // Before Windows 10 1703 the count is fixed at 10 probes and the option is refused;
    // the timers above still hold there.
    (void)set_int_option(s, IPPROTO_TCP, OPT_TCP_KEEPCNT, t.probes);
    return {};
}

void Stream::shutdown_both() {
    if (handle_ != INVALID) ::shutdown(sock_of(handle_), SD_BOTH);
}

void Stream::close() {
    if (handle_ != INVALID) {
        ::closesocket(sock_of(handle_));
        handle_ = INVALID;
    }
}

Result<Stream> connect_tcp(std::string_view address) {
    auto list = resolve(address);
    if (!list) return fail(list.error());
    Error last = detail::no_address_error();
    for (ADDRINFOW* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
        SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            last = last_error();
            continue;
        }
        if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0)
            return Stream(to_handle(s));
        last = last_error();
        ::closesocket(s);
    }
    return fail(last);
}

SocketFailure socket_failure(const Error& e) {
    if (e.kind != ErrorKind::Os) return SocketFailure::Other;
    switch (e.os_code) {
        case WSAEADDRINUSE:
            return SocketFailure::AddressInUse;
        case WSAECONNREFUSED:
            return SocketFailure::ConnectionRefused;
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
            return SocketFailure::Unreachable;
        default:
            return SocketFailure::Other;
    }
}

Result<Listener> Listener::bind(std::string_view ip, std::uint16_t port, int backlog) {
    if (auto s = init_sockets(); !s) return fail(s.error());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (InetPtonA(AF_INET, std::string(ip).c_str(), &addr.sin_addr) != 1)
        return fail(ErrorKind::InvalidInput, "invalid IPv4 address: " + std::string(ip));
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(last_error());
    Listener l(to_handle(s));
    // No SO_REUSEADDR: on Windows it would let another program take the port, and binding over
    // TIME_WAIT connections already works without it. SO_EXCLUSIVEADDRUSE keeps any other
    // program from binding the port over ours with that option.
    const BOOL on = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
        return fail(last_error());
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(last_error());
    if (::listen(s, backlog) != 0) return fail(last_error());
    return l;
}

Result<Stream> Listener::accept() {
    SOCKET s = ::accept(static_cast<SOCKET>(handle_), nullptr, nullptr);
    if (s == INVALID_SOCKET) return fail(last_error());
    return Stream(to_handle(s));
}

std::uint16_t Listener::local_port() const {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (::getsockname(static_cast<SOCKET>(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

void Listener::close() {
    if (handle_ != Stream::INVALID) {
        ::closesocket(static_cast<SOCKET>(handle_));
        handle_ = Stream::INVALID;
    }
}

// ---- bounded waits: a connect with a deadline, a wait for bytes to read, the peer's address

namespace {

using SteadyClock = std::chrono::steady_clock;

timeval time_left(SteadyClock::time_point deadline) {
    const auto left =
        std::max(std::chrono::ceil<std::chrono::microseconds>(deadline - SteadyClock::now()),
                 std::chrono::microseconds(0));
    timeval tv{};
    tv.tv_sec = static_cast<long>(left.count() / 1'000'000);
    tv.tv_usec = static_cast<long>(left.count() % 1'000'000);
    return tv;
}

// One non-blocking connect, waited for with select until `deadline` (select, unlike WSAPoll,
// reports a refused connect); the socket is blocking again on success.
Status connect_before(SOCKET s, const ADDRINFOW& ai, SteadyClock::time_point deadline,
                      std::string_view address, std::chrono::milliseconds timeout) {
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) return fail(last_error());
    if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(last_error());
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval tv = time_left(deadline);
        const int r = ::select(0, nullptr, &writable, &failed, &tv);
        if (r == SOCKET_ERROR) return fail(last_error());
        if (r == 0) return fail(detail::connect_timeout_error(address, timeout));
        if (FD_ISSET(s, &failed)) {
            int err = 0;
            int len = sizeof err;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
                return fail(last_error());
            return fail(os_error(err != 0 ? err : WSAECONNREFUSED));
        }
    }
    u_long off = 0;
    if (::ioctlsocket(s, FIONBIO, &off) != 0) return fail(last_error());
    return {};
}

}  // namespace

Result<Stream> connect_tcp(std::string_view address, std::chrono::milliseconds timeout) {
    auto list = resolve(address);
    if (!list) return fail(list.error());
    const auto deadline = SteadyClock::now() + timeout;
    Error last = detail::no_address_error();
    for (ADDRINFOW* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
        SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            last = last_error();
            continue;
        }
        Stream stream(to_handle(s));
        auto ok = connect_before(s, *ai, deadline, address, timeout);
        if (ok) return stream;
        last = ok.error();
        if (last.kind == ErrorKind::TimedOut) break;
    }
    return fail(last);
}

Result<bool> Stream::wait_readable(std::chrono::milliseconds timeout) const {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock_of(handle_), &readable);
    timeval tv = time_left(SteadyClock::now() + timeout);
    const int r = ::select(0, &readable, nullptr, nullptr, &tv);
    if (r == SOCKET_ERROR) return fail(last_error());
    return r > 0;
}

std::string Stream::peer_address() const {
    sockaddr_storage addr{};
    int len = sizeof addr;
    if (::getpeername(sock_of(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
    char ip[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(addr);
        if (!InetNtopA(AF_INET, &a.sin_addr, ip, sizeof ip)) return "?";
        return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    }
    if (addr.ss_family == AF_INET6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(addr);
        if (!InetNtopA(AF_INET6, &a.sin6_addr, ip, sizeof ip)) return "?";
        return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a.sin6_port));
    }
    return "?";
}

}  // namespace rd
