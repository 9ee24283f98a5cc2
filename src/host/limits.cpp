#include "host/limits.h"

#include <charconv>

#include "platform/console.h"

namespace rd {

namespace {

Result<std::uint64_t> bounded_option(const std::vector<std::string>& args, const char* flag,
                                     std::uint64_t fallback) {
    auto text = arg_value(args, flag);
    if (!text) return fallback;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc{} || end != text->data() + text->size() || v < HOST_OPTION_MIN ||
        v > HOST_OPTION_MAX)
        return fail(ErrorKind::InvalidInput,
                    std::string(flag) + " ждёт целое число от " + std::to_string(HOST_OPTION_MIN) +
                        " до " + std::to_string(HOST_OPTION_MAX) + ", а не \"" + *text + "\"");
    return v;
}

}  // namespace

Result<HostLimits> host_limits(const std::vector<std::string>& args) {
    HostLimits limits;
    auto sessions = bounded_option(args, "--max-viewers", limits.max_sessions);
    if (!sessions) return fail(sessions.error());
    auto per_source = bounded_option(args, "--max-per-source", limits.max_per_source);
    if (!per_source) return fail(per_source.error());
    auto seconds = bounded_option(
        args, "--write-timeout",
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(limits.write_timeout).count()));
    if (!seconds) return fail(seconds.error());
    limits.max_sessions = static_cast<std::size_t>(*sessions);
    limits.max_per_source = static_cast<std::size_t>(*per_source);
    limits.write_timeout = std::chrono::seconds(*seconds);
    return limits;
}

}  // namespace rd
