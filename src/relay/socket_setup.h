#pragma once
// The few socket settings that differ between Linux and Windows, for the relay's Asio sockets.
// socket_setup_posix.cpp and socket_setup_win32.cpp implement them; CMake picks one.
#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "platform/net.h"

namespace rd::relay_socket {

// Whether the listener sets SO_REUSEADDR: yes on Linux (restart over TIME_WAIT connections,
// while a second listener on the port is still refused); no on Windows, where the option would
// let another program take the port.
bool listener_reuse_address();

// Switches on TCP keepalive with the given timers.
std::error_code set_keepalive(asio::ip::tcp::socket& s, const KeepaliveTimes& t);

// The error's text as UTF-8 (on Windows Asio's own text is in the ANSI code page).
std::string error_text(const std::error_code& ec);

}  // namespace rd::relay_socket
