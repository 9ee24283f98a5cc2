#include "host/device_identity.h"
#include "platform/console.h"

namespace rd {

std::string load_or_create_device_id() {
    return load_or_create_device_id(device_id_path(IdentityRules::Windows, get_env),
                                    std::chrono::system_clock::now());
}

DeviceInfo device_info() { return device_info(get_env, nullptr, "windows x86_64"); }

}  // namespace rd
