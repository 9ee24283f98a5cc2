#pragma once
// Reading the viewer's command line into the place to connect to.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/args.h"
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
    bool operator==(const ConnectTarget&) const = default;
};

inline constexpr FlagSpec VIEWER_FLAGS[] = {
    {"--server", true}, {"--id", true}, {"--password", true}, {"--secure"}};
// What "viewer --help" prints.
extern const std::string_view VIEWER_USAGE;

// The index of the positional address: 1 in LAN mode (element 1, whatever it holds), none (0)
// in relay mode, where a positional address is ignored.
std::size_t viewer_address_index(const std::vector<std::string>& args);

// "--server" (with a value) selects relay mode with "--id" and "--password"; otherwise element 1,
// whatever it holds, is the LAN address. Ports are appended to addresses without a colon.
ConnectTarget parse_viewer_args(const std::vector<std::string>& args);

}  // namespace rd
