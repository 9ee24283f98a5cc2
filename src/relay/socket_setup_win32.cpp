#include "relay/socket_setup.h"

#include "platform/win_error.h"

namespace rd::relay_socket {

bool listener_reuse_address() { return false; }

std::error_code set_keepalive(asio::ip::tcp::socket& s, const KeepaliveTimes& t) {
    // The setter the host and the viewer use, so the relay's timers and probe count agree.
    if (auto st = set_socket_keepalive(static_cast<Stream::Handle>(s.native_handle()), t); !st)
        return {static_cast<int>(st.error().os_code), std::system_category()};
    return {};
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
