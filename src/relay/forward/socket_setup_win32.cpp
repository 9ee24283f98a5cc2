#include "relay/forward/socket_setup.h"

#include "platform/win_error.h"

namespace rd::relay_socket {

std::error_code prepare_listener(asio::ip::tcp::acceptor& a, const asio::ip::tcp::endpoint& where) {
    std::error_code ec;
    const BOOL on = TRUE;
    if (setsockopt(a.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return {WSAGetLastError(), asio::system_category()};
    if (where.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
    return ec;
}

std::uint64_t raise_descriptor_limit() { return 0; }
std::uint64_t descriptor_limit() { return 0; }

bool set_queue_sizes(asio::ip::tcp::socket& s, const QueueSizes& q) {
    // No unsent-bytes mark here: a fixed send buffer (which also stops Windows growing it) and
    // receive buffer bound both queues.
    const SOCKET sock = s.native_handle();
    const int rcv = static_cast<int>(q.receive), snd = static_cast<int>(q.unsent);
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcv), sizeof rcv);
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&snd), sizeof snd);
    return false;
}

std::optional<std::size_t> unsent_bytes(asio::ip::tcp::socket&) { return std::nullopt; }

std::size_t segment_size(asio::ip::tcp::socket&) {
    // Not every Windows version reports it; the fixed buffers need no minimum of their own.
    return 0;
}

QueueSizes queue_sizes_of(asio::ip::tcp::socket& s) {
    const SOCKET sock = s.native_handle();
    int rcv = 0, snd = 0;
    int len = sizeof rcv;
    getsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&rcv), &len);
    len = sizeof snd;
    getsockopt(sock, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&snd), &len);
    return {static_cast<std::size_t>(rcv), static_cast<std::size_t>(snd)};
}

std::string error_text(const std::error_code& ec) {
    // Asio reports Winsock errors in its own system category, formatted in the ANSI code page.
    if (ec.category() != asio::system_category() && ec.category() != std::system_category()) {
        return ec.message();
    }
    std::string text = windows_error_text(static_cast<std::uint32_t>(ec.value()));
    return text.empty() ? "socket error" : text;  // the code follows in the description
}

}  // namespace rd::relay_socket
