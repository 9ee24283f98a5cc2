// Reading the host's command line.
#include "host/mode.h"

#include <chrono>
#include <string>

#include "host/limits.h"

#include "platform/address.h"
#include "platform/console.h"

namespace rd {

HostMode choose_mode(const std::vector<std::string>& args) {
    if (auto server = arg_value(args, "--server")) return RelayMode{std::move(*server)};
    return LanMode{};
}

namespace {

// The help, with every default taken from where it is defined.
std::string host_usage() {
    const std::string lan_port = std::to_string(LAN_PORT);
    const std::string relay_port = std::to_string(RELAY_PORT);
    const HostLimits limits;
    const std::string viewers = std::to_string(limits.max_sessions);
    const std::string per_source = std::to_string(limits.max_per_source);
    const std::string timeout = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(limits.write_timeout).count());
    return "Использование:\n"
           "  host [--listen АДРЕС[:ПОРТ]]                              режим LAN\n"
           "  host --server АДРЕС[:ПОРТ] [--id ID] [--password ПАРОЛЬ]  через сервер\n"
           "\n"
           "Показывает экран этого компьютера зрителю и выполняет его мышь и клавиатуру.\n"
           "\n"
           "  --listen АДРЕС[:ПОРТ]  где ждать зрителей в режиме LAN (по умолчанию " +
           std::string(LAN_ADDRESS) + ":" + lan_port +
           ";\n"
           "                         127.0.0.1 — только с этого компьютера, например через SSH)\n"
           "  --server АДРЕС[:ПОРТ]  сервер-посредник (порт по умолчанию " +
           relay_port +
           ")\n"
           "  --id ID                ID устройства на сервере (по умолчанию из файла\n"
           "                         RemoteDesktop/device-id.txt в APPDATA)\n"
           "  --password ПАРОЛЬ      пароль для зрителей (по умолчанию нет: войдёт любой, кто "
           "знает "
           "ID)\n"
           "  --capture gdi          захват экрана через GDI (Windows; по умолчанию "
           "Windows.Graphics.Capture)\n"
           "  --max-viewers N        сколько зрителей сразу в режиме LAN (по умолчанию " +
           viewers +
           ")\n"
           "  --max-per-source N     сколько из них с одного адреса (по умолчанию " +
           per_source +
           ")\n"
           "  --write-timeout СЕК    отключить зрителя, не принявшего данных за СЕК секунд,\n"
           "                         в обоих режимах (по умолчанию " +
           timeout +
           ")\n"
           "  --secure               только защищённые сеансы: шифрование и вход по паролю\n"
           "                         (нужен --password; зрителю тоже нужен пароль)\n"
           "  -h, --help             эта справка\n"
           "  --version              версия\n"
           "\n"
           "Примеры:\n"
           "  host\n"
           "  host --listen 127.0.0.1:" +
           lan_port +
           "\n"
           "  host --server relay.example.org --id 123456789 --password тайна\n"
           "  host --capture gdi";
}

}  // namespace

const std::string_view HOST_USAGE = [] {
    static const std::string text = host_usage();
    return std::string_view(text);
}();

Result<LanEndpoint> lan_endpoint(const std::vector<std::string>& args) {
    LanEndpoint where;
    const auto value = arg_value(args, "--listen");
    if (!value) return where;
    auto hp = parse_host_port(with_default_port(*value, LAN_PORT), PortZero::Allowed);
    if (!hp) return fail(ErrorKind::InvalidInput, "--listen " + *value + ": " + hp.error().message);
    where.ip = hp->host;
    where.port = hp->port;
    return where;
}

Result<CaptureBackend> capture_backend(const std::vector<std::string>& args) {
    auto value = arg_value(args, "--capture");
    if (!value) return CaptureBackend::Default;
    if (*value == "gdi") return CaptureBackend::Gdi;
    return fail(ErrorKind::InvalidInput,
                "unknown capture backend \"" + *value + "\" (the only choice is gdi)");
}

}  // namespace rd
