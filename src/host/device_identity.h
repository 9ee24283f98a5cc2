#pragma once
// The host's identity in relay mode: its persistent device ID and the DeviceInfo record that
// describes the machine to the relay server.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rd {

struct DeviceInfo {
    std::string name;
    std::string os;
    std::string version;
};

inline constexpr std::string_view HOST_VERSION = "0.2.0";

// Reads an environment variable as UTF-8; none when unset or not valid Unicode.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Where the device-ID file lives. Windows: %APPDATA%\RemoteDesktop\device-id.txt, or
// RemoteDesktop\device-id.txt under the current directory when APPDATA is unset, empty or not
// valid Unicode. Linux keeps APPDATA when it is set, and otherwise follows the XDG convention:
// $XDG_CONFIG_HOME/RemoteDesktop, else ~/.config/RemoteDesktop, and the current directory
// only when neither can be had.
enum class IdentityRules { Windows, Linux };
std::filesystem::path device_id_path(IdentityRules rules, const EnvLookup& env);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string trim_unicode_space(std::string_view utf8);

// A new 9-digit ID from a time since 1970: 100000000 + (nanoseconds mod 900000000);
// "100000000" for a time before 1970.
std::string device_id_from_time(std::chrono::system_clock::time_point t);

// Returns the trimmed ID stored at `path`; when the file is missing, unreadable, not UTF-8
// or white space only, makes a new ID from `now`, writes it (creating the folders) and
// returns it. File errors are ignored: the new ID is still returned.
std::string load_or_create_device_id(const std::filesystem::path& path,
                                     std::chrono::system_clock::time_point now);
// The same for this platform's file and the current time.
std::string load_or_create_device_id();

// name: COMPUTERNAME, else HOSTNAME (a set but empty variable gives an empty name), else on
// Linux the system's host name, else "ПК". os: the build's operating system and
// architecture ("windows x86_64", "linux x86_64"). version: "0.2.0".
DeviceInfo device_info(const EnvLookup& env,
                       const std::function<std::optional<std::string>()>& system_name,
                       std::string_view os);
// The same for this platform.
DeviceInfo device_info();

}  // namespace rd
