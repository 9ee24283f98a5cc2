#pragma once
// How "--redis" names Redis, and where its password comes from. Built on every platform, so
// the relay reads its command line alike everywhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/address.h"
#include "platform/console.h"
#include "platform/error.h"

namespace rd::fleet {

// Redis's own port, for an address given without one.
inline constexpr std::uint16_t REDIS_PORT = 6379;
// "--redis" text as a host and a port: "HOST:PORT", "[v6]:PORT", or a host alone for
// REDIS_PORT. Errors as parse_host_port's (port 0 refused).
inline Result<HostPort> redis_address(std::string_view text) {
    return parse_host_port(with_default_port(text, REDIS_PORT));
}

// Where Redis is and how to speak to it, as "--redis" gives it: "HOST[:PORT]" as above, or a
// URL "redis://[USER@]HOST[:PORT][/DB]", or "rediss://..." for TLS. USER is an ACL user (the
// default user when none); the password never appears in the text: a URL with one is refused
// with a text that says where it goes instead.
struct RedisTarget {
    HostPort where;
    std::string user;  // empty: Redis's default user
    unsigned db = 0;
    bool tls = false;
    bool operator==(const RedisTarget&) const = default;
};
Result<RedisTarget> parse_redis_target(std::string_view text);

// The Redis password: the contents of `file` (one trailing newline dropped) when given, else
// the environment variable RELAY_REDIS_PASSWORD, else none. An empty file, or a password of
// more than one line, is refused.
Result<std::optional<std::string>> load_redis_password(const std::optional<std::string>& file);

}  // namespace rd::fleet
