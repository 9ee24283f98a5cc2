#pragma once
// Reading the viewer's command line into the place to connect to.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/args.h"
#include "platform/error.h"
#include "protocol/defaults.h"

namespace rd {

inline constexpr const char* DEFAULT_LAN_ADDRESS = "127.0.0.1";
inline constexpr const char* DEFAULT_DEVICE_ID = "myhost";

struct ConnectTarget {
    struct Lan {
        std::string address;  // host:port
        // With a password the viewer takes a secure session when the host offers one.
        std::string password;
        bool operator==(const Lan&) const = default;
    };
    struct Relay {
        std::string server;  // host:port
        std::string id;
        std::string password;
        bool operator==(const Relay&) const = default;
    };
    std::variant<Lan, Relay> value;
    // "--secure": only a secure session (a host that offers none is refused); in relay mode it
    // also sends the relay the password's verifier instead of the password.
    bool secure = false;
    // "--no-clipboard" clears it: the viewer does not offer to share the clipboard.
    bool clipboard = true;
    bool operator==(const ConnectTarget&) const = default;
};

// The viewer's options, one entry each, and its one plain argument, the LAN address.
inline constexpr FlagSpec VIEWER_FLAGS[] = {
    {"--server", true, check_address<RELAY_PORT>},
    {"--id", true, nullptr, "--server"},
    {"--password", true},
    {"--secure", false, nullptr, "--password"},
    {"--no-clipboard", false},
    {"--fullscreen", false},
};
inline constexpr std::size_t VIEWER_POSITIONALS = 1;

// What "viewer --help" prints when the viewer was started as `program`.
std::string viewer_usage(std::string_view program);

// What the options table cannot say about arguments read by read_strict_args: the LAN address
// must read as "host[:port]", and relay mode takes none. None when the arguments are good.
std::optional<UsageError> viewer_args_fault(const std::vector<std::string>& args);

// "--server" (with a value) selects relay mode with "--id" and "--password"; otherwise element 1,
// whatever it holds, is the LAN address. Ports are appended to addresses without a colon.
ConnectTarget parse_viewer_args(const std::vector<std::string>& args);

// "--fullscreen": the window opens full screen.
bool viewer_fullscreen(const std::vector<std::string>& args);
// The arguments without "--fullscreen", which says how to show the host and not where it is:
// what parse_viewer_args reads, so "viewer --fullscreen ADDRESS" connects to ADDRESS.
std::vector<std::string> connection_args(const std::vector<std::string>& args);

// The host as the window's title names it: its LAN address, or its ID and the relay server.
std::string title_peer(const ConnectTarget& target);

// A failure to reach the host or the server at `target`, with what to do about it.
Error connect_failure(const ConnectTarget& target, const Error& e);

}  // namespace rd
