#include "host/device_identity.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/utf8.h"

namespace rd {
namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `i` of valid UTF-8; sets `len` to its byte count.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

std::filesystem::path utf8_path(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace

std::string trim_unicode_space(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    // Skip from the front.
    while (begin < end) {
        std::size_t len;
        if (!is_unicode_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    // Find the last non-space character by walking forward once.
    std::size_t last_end = begin;
    for (std::size_t i = begin; i < end;) {
        std::size_t len;
        char32_t c = decode_at(s, i, len);
        i += len;
        if (!is_unicode_space(c)) last_end = i;
    }
    return std::string(s.substr(begin, last_end - begin));
}

std::filesystem::path device_id_path(IdentityRules rules, const EnvLookup& env) {
    const std::filesystem::path leaf = std::filesystem::path("RemoteDesktop") / "device-id.txt";
    auto non_empty = [&](std::string_view name) -> std::optional<std::string> {
        auto v = env(name);
        if (v && !v->empty()) return v;
        return std::nullopt;
    };
    if (auto appdata = non_empty("APPDATA")) return utf8_path(*appdata) / leaf;
    if (rules == IdentityRules::Linux) {
        if (auto xdg = non_empty("XDG_CONFIG_HOME")) return utf8_path(*xdg) / leaf;
        if (auto home = non_empty("HOME")) return utf8_path(*home) / ".config" / leaf;
    }
    return leaf;  // relative to the current directory
}

std::string device_id_from_time(std::chrono::system_clock::time_point t) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns < 0) return "100000000";
    return std::to_string(100000000 + static_cast<std::uint64_t>(ns) % 900000000);
}

std::string load_or_create_device_id(const std::filesystem::path& path,
                                     std::chrono::system_clock::time_point now) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            if (!in.bad() && is_valid_utf8(text)) {
                std::string id = trim_unicode_space(text);
                if (!id.empty()) return id;
            }
        }
    }
    std::string id = device_id_from_time(now);
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out << id;  // a failure only means the next start makes another ID
    return id;
}

DeviceInfo device_info(const EnvLookup& env,
                       const std::function<std::optional<std::string>()>& system_name,
                       std::string_view os) {
    DeviceInfo info;
    if (auto v = env("COMPUTERNAME")) {
        info.name = *v;
    } else if (auto h = env("HOSTNAME")) {
        info.name = *h;
    } else if (auto s = system_name ? system_name() : std::nullopt) {
        info.name = *s;
    } else {
        info.name = "ПК";
    }
    info.os = std::string(os);
    info.version = std::string(HOST_VERSION);
    return info;
}

}  // namespace rd
