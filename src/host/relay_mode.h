#pragma once
// Relay mode: the host connects out to a relay server and serves the viewers it pairs.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "host/limits.h"
#include "host/secure_host.h"

namespace rd {

// Runs relay mode for the life of the process: `server_value` is the element after
// "--server"; `width` and `height` are the screen size for the banners. Each session ends
// when its writes make no progress for `limits.write_timeout`. With `security.on` the relay is
// given the password's verifier instead of the password, and every session is a secure one
// keyed by the device ID; the verifier is derived once, here.
[[noreturn]] void run_relay_mode(const std::vector<std::string>& args,
                                 const std::string& server_value,
                                 std::shared_ptr<LatestFrame> latest, std::uint64_t width,
                                 std::uint64_t height, const HostLimits& limits,
                                 const HostSecurity& security = {});

}  // namespace rd
