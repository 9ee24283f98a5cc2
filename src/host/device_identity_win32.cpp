#include "host/device_identity.h"
#include "host/mode.h"
#include "platform/console.h"

namespace rd {

std::string load_or_create_device_id() {
    return load_or_create_device_id(device_id_path(IdentityRules::Windows, get_env),
                                    std::chrono::system_clock::now());
}

HostPlatformHelp host_platform_help() {
    return {.id_file = "%APPDATA%\\RemoteDesktop\\device-id.txt",
            .gdi_capture = true,
            .capture_failed =
                "экран не захватить: запустите хост в сеансе пользователя с рабочим "
                "столом; на старых Windows и в Wine — с --capture gdi"};
}

DeviceInfo device_info() { return device_info(get_env, nullptr, "windows x86_64"); }

}  // namespace rd
