#include "viewer/args.h"

#include "platform/console.h"

namespace rd {

ConnectTarget parse_viewer_args(const std::vector<std::string>& args) {
    if (auto server = arg_value(args, "--server")) {
        return {ConnectTarget::Relay{
            with_default_port(*server, RELAY_PORT),
            arg_value(args, "--id").value_or(DEFAULT_DEVICE_ID),
            arg_value(args, "--password").value_or(""),
        }};
    }
    const std::string address = args.size() > 1 ? args[1] : DEFAULT_LAN_ADDRESS;
    return {ConnectTarget::Lan{with_default_port(address, LAN_PORT)}};
}

}  // namespace rd
