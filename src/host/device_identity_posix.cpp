#include <unistd.h>

#include "host/device_identity.h"
#include "host/mode.h"
#include "platform/console.h"
#include "platform/utf8.h"

namespace rd {

std::string load_or_create_device_id() {
    return load_or_create_device_id(device_id_path(IdentityRules::Linux, get_env),
                                    std::chrono::system_clock::now());
}

HostPlatformHelp host_platform_help() {
    return {.id_file =
                "$XDG_CONFIG_HOME/RemoteDesktop/device-id.txt, иначе\n"
                "                         ~/.config/RemoteDesktop/device-id.txt",
            .gdi_capture = false,
            .capture_failed =
                "экран не захватить: хосту нужен X-сервер — запустите его в "
                "графическом сеансе или задайте DISPLAY (например DISPLAY=:0)"};
}

DeviceInfo device_info() {
    // Linux has no exported computer name by habit: fall back to the system's host name.
    auto system_name = []() -> std::optional<std::string> {
        char buf[256] = {};
        if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0' || !is_valid_utf8(buf))
            return std::nullopt;
        return std::string(buf);
    };
    return device_info(get_env, system_name, "linux x86_64");
}

}  // namespace rd
