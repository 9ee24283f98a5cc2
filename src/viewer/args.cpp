#include "viewer/args.h"

#include "platform/console.h"
#include "platform/net.h"

namespace rd {

std::string viewer_usage(std::string_view program) {
    const std::string p(program);
    const std::string lan_port = std::to_string(LAN_PORT);
    return "Использование:\n"
           "  " +
           p +
           " [АДРЕС[:ПОРТ]]                                      режим LAN\n"
           "  " +
           p +
           " --server АДРЕС[:ПОРТ] [--id ID] [--password ПАРОЛЬ]  через сервер\n"
           "\n"
           "Показывает экран хоста в окне и передаёт ему мышь и клавиатуру. Выход — ESC,\n"
           "а в защищённом сеансе, где клавиши передаются хосту целиком (Escape тоже), —\n"
           "F8, затем Q. Клавиша меню — F8: нажмите и отпустите её, затем F — полный экран,\n"
           "1 — 1:1, Q — выход; D — Ctrl+Alt+Del и F8 — послать F8 (эти два — только где\n"
           "клавиши передаются целиком).\n"
           "\n"
           "  АДРЕС[:ПОРТ]           хост в режиме LAN (по умолчанию " +
           std::string(DEFAULT_LAN_ADDRESS) + ", порт " + lan_port +
           ";\n"
           "                         адрес IPv6 в скобках: [::1])\n"
           "  --server АДРЕС[:ПОРТ]  сервер-посредник (порт по умолчанию " +
           std::to_string(RELAY_PORT) +
           ")\n"
           "  --id ID                ID хоста на сервере: его показывает хост при старте\n"
           "                         (\"ваш ID: ...\")\n"
           "  --password ПАРОЛЬ      пароль хоста (по умолчанию пустой); в режиме LAN с ним\n"
           "                         сеанс защищён, если хост это предлагает\n"
           "  --secure               только защищённый сеанс (нужен --password)\n"
           "  --no-clipboard         не делить буфер обмена с хостом (без него в защищённом\n"
           "                         сеансе текст буфера обмена ходит в обе стороны)\n"
           "  --fullscreen           окно во весь экран (F8, затем F — обратно)\n" +
           common_help_lines(25) + "  " + p +
           " 192.168.1.5\n"
           "  " +
           p + " [::1]:" + lan_port +
           "\n"
           "  " +
           p + " --server relay.example.org --id 123456789 --password тайна";
}

std::optional<UsageError> viewer_args_fault(const std::vector<std::string>& args) {
    const bool relay = arg_value(args, "--server").has_value();
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.starts_with('-')) {
            // An option's value (written apart) is not the LAN address.
            for (const FlagSpec& f : VIEWER_FLAGS)
                if (f.takes_value && arg == f.name) ++i;
            continue;
        }
        if (relay) {
            return UsageError{"с --server хост называют по --id, а адрес \"" + arg +
                              "\" здесь лишний"};
        }
        if (auto read = parse_host_port(with_default_port(arg, LAN_PORT)); !read) {
            return UsageError{arg + ": " + read.error().message};
        }
    }
    return std::nullopt;
}

Error connect_failure(const ConnectTarget& target, const Error& e) {
    const auto* relay = std::get_if<ConnectTarget::Relay>(&target.value);
    const std::string address =
        relay != nullptr ? relay->server : std::get<ConnectTarget::Lan>(target.value).address;
    const std::string who = relay != nullptr ? "сервер-посредник" : "хост";
    switch (socket_failure(e)) {
        case SocketFailure::ConnectionRefused:
            return explained(address + " не принимает соединений: " + who +
                                 " там не запущен или слушает другой порт",
                             e);
        case SocketFailure::Unreachable:
            return explained(address + " недостижим: проверьте адрес и сеть", e);
        case SocketFailure::AddressInUse:
        case SocketFailure::Other:
            break;
    }
    if (e.kind == ErrorKind::Os) return explained("связь с " + address + " не удалась", e);
    return e;
}

bool viewer_fullscreen(const std::vector<std::string>& args) {
    const std::vector<bool> values = value_positions(args, VIEWER_FLAGS);
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--fullscreen" && !values[i]) return true;
    }
    return false;
}

std::vector<std::string> connection_args(const std::vector<std::string>& args) {
    const std::vector<bool> values = value_positions(args, VIEWER_FLAGS);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0 && args[i] == "--fullscreen" && !values[i]) continue;
        out.push_back(args[i]);
    }
    return out;
}

std::string title_peer(const ConnectTarget& target) {
    if (const auto* relay = std::get_if<ConnectTarget::Relay>(&target.value)) {
        return "ID " + relay->id + " через " + relay->server;
    }
    return std::get<ConnectTarget::Lan>(target.value).address;
}

ConnectTarget parse_viewer_args(const std::vector<std::string>& args) {
    bool secure = false;
    bool clipboard = true;
    const auto values = value_positions(args, VIEWER_FLAGS);
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--secure" && !values[i]) secure = true;
        if (args[i] == "--no-clipboard" && !values[i]) clipboard = false;
    }
    if (auto server = arg_value(args, "--server")) {
        return {ConnectTarget::Relay{
                    with_default_port(*server, RELAY_PORT),
                    arg_value(args, "--id").value_or(DEFAULT_DEVICE_ID),
                    arg_value(args, "--password").value_or(""),
                },
                secure, clipboard};
    }
    const std::string address = args.size() > 1 ? args[1] : DEFAULT_LAN_ADDRESS;
    return {ConnectTarget::Lan{with_default_port(address, LAN_PORT),
                               arg_value(args, "--password").value_or("")},
            secure, clipboard};
}

}  // namespace rd
