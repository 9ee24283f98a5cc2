#include "viewer/args.h"

#include "platform/console.h"

namespace rd {

const std::string_view VIEWER_USAGE =
    "Использование:\n"
    "  viewer [АДРЕС[:ПОРТ]]                                      режим LAN\n"
    "  viewer --server АДРЕС[:ПОРТ] [--id ID] [--password ПАРОЛЬ]  через сервер\n"
    "\n"
    "Показывает экран хоста в окне и передаёт ему мышь и клавиатуру (ESC — выход).\n"
    "\n"
    "  АДРЕС[:ПОРТ]           хост в режиме LAN (по умолчанию 127.0.0.1, порт 6543;\n"
    "                         адрес IPv6 в скобках: [::1])\n"
    "  --server АДРЕС[:ПОРТ]  сервер-посредник (порт по умолчанию 6544)\n"
    "  --id ID                ID хоста на сервере (по умолчанию myhost)\n"
    "  --password ПАРОЛЬ      пароль хоста (по умолчанию пустой); в режиме LAN с ним\n"
    "                         сеанс защищён, если хост это предлагает\n"
    "  --secure               только защищённый сеанс (нужен --password)\n"
    "  -h, --help             эта справка\n"
    "  --version              версия\n"
    "\n"
    "Примеры:\n"
    "  viewer 192.168.1.5\n"
    "  viewer [::1]:6543\n"
    "  viewer --server relay.example.org --id 123456789 --password тайна";

std::size_t viewer_address_index(const std::vector<std::string>& args) {
    return arg_value(args, "--server") ? 0 : 1;
}

ConnectTarget parse_viewer_args(const std::vector<std::string>& args) {
    bool secure = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--secure" && !value_positions(args, VIEWER_FLAGS)[i]) secure = true;
    }
    if (auto server = arg_value(args, "--server")) {
        return {ConnectTarget::Relay{
                    with_default_port(*server, RELAY_PORT),
                    arg_value(args, "--id").value_or(DEFAULT_DEVICE_ID),
                    arg_value(args, "--password").value_or(""),
                },
                secure};
    }
    const std::string address = args.size() > 1 ? args[1] : DEFAULT_LAN_ADDRESS;
    return {ConnectTarget::Lan{with_default_port(address, LAN_PORT),
                               arg_value(args, "--password").value_or("")},
            secure};
}

}  // namespace rd
