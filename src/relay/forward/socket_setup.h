#pragma once
// The few socket settings that differ between Linux and Windows, for the relay's Asio sockets.
// socket_setup_posix.cpp and socket_setup_win32.cpp implement them; CMake picks one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>

#include "platform/net.h"
#include "relay/forward/queue_rule.h"

namespace rd::relay_socket {

// Sets the options of a listener opened for `where`, before it binds. An IPv6 listener takes IPv4
// connections too (IPV6_V6ONLY off; Windows has it on by default). Linux: SO_REUSEADDR (restart
// over TIME_WAIT connections, while a second listener on the port is still refused). Windows: no
// SO_REUSEADDR, which would let another program take the port, and SO_EXCLUSIVEADDRUSE, so
// that no other program can bind the port over ours with it.
std::error_code prepare_listener(asio::ip::tcp::acceptor& a, const asio::ip::tcp::endpoint& where);

// Switches on TCP keepalive with the given timers, through the setter the host and the viewer
// use, so the relay's timers and probe count are the same on every platform.
inline std::error_code set_keepalive(asio::ip::tcp::socket& s, const KeepaliveTimes& t) {
    if (auto st = set_socket_keepalive(static_cast<Stream::Handle>(s.native_handle()), t); !st)
        return {static_cast<int>(st.error().os_code), std::system_category()};
    return {};
}

// Raises the process's descriptor limit to its hard limit; returns the limit now in force, or
// 0 where the system has no such limit for sockets (Windows).
std::uint64_t raise_descriptor_limit();
// The descriptor limit in force, or 0 where there is none.
std::uint64_t descriptor_limit();

// Sets the kernel's queues of a forwarding socket: at most about `q.receive` received and not
// yet read, and at most about `q.unsent` written and not yet sent, so a slow reader on one
// side is felt by the writer on the other within that much. May be called again as the
// budget changes. Returns whether the forwarder must also wait for writability before each
// write for the bound to hold (Linux: writability then means "unsent below the mark"); where
// it returns false the send buffer itself is bounded.
bool set_queue_sizes(asio::ip::tcp::socket& s, const QueueSizes& q);
// Bytes written to the socket and not yet sent (Linux), or none where the system does not say.
std::optional<std::size_t> unsent_bytes(asio::ip::tcp::socket& s);
// The socket's largest segment (0 where the system does not say).
std::size_t segment_size(asio::ip::tcp::socket& s);
// What the socket's queues are set to, in the terms set_queue_sizes takes.
QueueSizes queue_sizes_of(asio::ip::tcp::socket& s);

// The error's text as UTF-8 (on Windows Asio's own text is in the ANSI code page).
std::string error_text(const std::error_code& ec);

}  // namespace rd::relay_socket
