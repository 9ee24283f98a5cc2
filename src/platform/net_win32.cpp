// winsock2.h must come before the headers that build on it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <mutex>

#include "platform/net.h"
#include "platform/net_internal.h"
#include "platform/utf8.h"

namespace rd {
namespace {

Error os_error(int code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (n > 0 && text != nullptr) {
        std::u16string w(reinterpret_cast<const char16_t*>(text), n);
        while (!w.empty() &&
               (w.back() == u'\r' || w.back() == u'\n' || w.back() == u' ' || w.back() == u'.'))
            w.pop_back();
        message = utf16_to_utf8(w).value_or("socket error");
    } else {
        message = "socket error";
    }
    if (text) LocalFree(text);
    return Error{ErrorKind::Os, message, code};
}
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
        // A connection shut down by the peer reads as the end of the stream.
        if (code == WSAESHUTDOWN) return std::size_t{0};
        return fail(os_error(code));
    }
    return static_cast<std::size_t>(n);
}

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
    return set_int_option(sock_of(handle_), SOL_SOCKET, SO_SNDBUF,
                          static_cast<int>(std::min<std::size_t>(bytes, 1u << 30)));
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

Status Stream::set_keepalive(const KeepaliveTimes& t) {
    tcp_keepalive ka{};
    ka.onoff = 1;
    ka.keepalivetime = static_cast<ULONG>(t.idle.count() * 1000);
    ka.keepaliveinterval = static_cast<ULONG>(t.interval.count() * 1000);
    DWORD returned = 0;
    if (WSAIoctl(sock_of(handle_), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned,
                 nullptr, nullptr) != 0)
        return fail(last_error());
#ifdef TCP_KEEPCNT
    // The probe count is settable from Windows 10 1703 on; older systems keep their default.
    (void)set_int_option(sock_of(handle_), IPPROTO_TCP, TCP_KEEPCNT, t.probes);
#endif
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
    if (auto s = init_sockets(); !s) return fail(s.error());
    auto hp = detail::split_host_port(address);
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
    if (rc != 0) return fail(os_error(rc));
    Error last = detail::no_address_error();
    for (ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
        SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            last = last_error();
            continue;
        }
        if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
            FreeAddrInfoW(list);
            return Stream(to_handle(s));
        }
        last = last_error();
        ::closesocket(s);
    }
    FreeAddrInfoW(list);
    return fail(last);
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
    // No address-reuse option: on Windows SO_REUSEADDR would let another program take the port,
    // and binding over TIME_WAIT connections already works without it.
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

}  // namespace rd
