#include "relay/socket_setup.h"

// winsock2.h before windows.h, and mstcpip.h after both.
#include <winsock2.h>

#include <windows.h>

#include <mstcpip.h>

namespace rd::relay_socket {

bool listener_reuse_address() { return false; }

std::error_code set_keepalive(asio::ip::tcp::socket& s, const KeepaliveTimes& t) {
    // SIO_KEEPALIVE_VALS sets the idle time and the probe interval; Windows then sends a fixed
    // number of probes (10) unless TCP_KEEPCNT is known (Windows 10 1703 and later).
    tcp_keepalive vals{};
    vals.onoff = 1;
    vals.keepalivetime = static_cast<ULONG>(t.idle.count() * 1000);
    vals.keepaliveinterval = static_cast<ULONG>(t.interval.count() * 1000);
    DWORD returned = 0;
    const SOCKET sock = s.native_handle();
    if (WSAIoctl(sock, SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
        return {WSAGetLastError(), std::system_category()};
    }
    constexpr int TCP_KEEPCNT_OPTION = 16;  // TCP_KEEPCNT; absent from older SDK headers
    const DWORD probes = static_cast<DWORD>(t.probes);
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT_OPTION, reinterpret_cast<const char*>(&probes),
               sizeof probes);  // best effort: older systems keep their own count
    return {};
}

std::uint64_t raise_descriptor_limit() { return 0; }
std::uint64_t descriptor_limit() { return 0; }

bool limit_queues(asio::ip::tcp::socket& s, std::size_t bytes) {
    // No unsent-bytes mark here: a fixed send buffer (which also stops Windows growing it) and
    // receive buffer bound both queues.
    const SOCKET sock = s.native_handle();
    const int n = static_cast<int>(bytes);
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&n), sizeof n);
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&n), sizeof n);
    return false;
}

std::string error_text(const std::error_code& ec) {
    // Asio reports Winsock errors in its own system category, formatted in the ANSI code page.
    if (ec.category() != asio::system_category() && ec.category() != std::system_category()) {
        return ec.message();
    }
    wchar_t* text = nullptr;
    const DWORD len = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(ec.value()), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (len == 0 || text == nullptr) return "socket error";  // the code follows in the description
    DWORD n = len;
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
    std::string out;
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (size > 0) {
        out.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), size, nullptr,
                            nullptr);
    }
    LocalFree(text);
    return out;
}

}  // namespace rd::relay_socket
