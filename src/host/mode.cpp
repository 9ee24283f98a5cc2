// Reading the host's command line.
#include "host/mode.h"

#include "platform/address.h"
#include "platform/console.h"

namespace rd {

HostMode choose_mode(const std::vector<std::string>& args) {
    if (auto server = arg_value(args, "--server")) return RelayMode{std::move(*server)};
    return LanMode{};
}

const std::string_view HOST_USAGE =
    "Использование:\n"
    "  host [--listen АДРЕС[:ПОРТ]]                              режим LAN\n"
    "  host --server АДРЕС[:ПОРТ] [--id ID] [--password ПАРОЛЬ]  через сервер\n"
    "\n"
    "Показывает экран этого компьютера зрителю и выполняет его мышь и клавиатуру.\n"
    "\n"
    "  --listen АДРЕС[:ПОРТ]  где ждать зрителей в режиме LAN (по умолчанию 0.0.0.0:6543;\n"
    "                         127.0.0.1 — только с этого компьютера, например через SSH)\n"
    "  --server АДРЕС[:ПОРТ]  сервер-посредник (порт по умолчанию 6544)\n"
    "  --id ID                ID устройства на сервере (по умолчанию из файла\n"
    "                         RemoteDesktop/device-id.txt в APPDATA)\n"
    "  --password ПАРОЛЬ      пароль для зрителей (по умолчанию нет: войдёт любой, кто знает ID)\n"
    "  --capture gdi          захват экрана через GDI (Windows; по умолчанию "
    "Windows.Graphics.Capture)\n"
    "  --max-viewers N        сколько зрителей сразу в режиме LAN (по умолчанию 32)\n"
    "  --max-per-source N     сколько из них с одного адреса (по умолчанию 4)\n"
    "  --write-timeout СЕК    отключить зрителя, не принявшего данных за СЕК секунд,\n"
    "                         в обоих режимах (по умолчанию 30)\n"
    "  -h, --help             эта справка\n"
    "  --version              версия\n"
    "\n"
    "Примеры:\n"
    "  host\n"
    "  host --listen 127.0.0.1:6543\n"
    "  host --server relay.example.org --id 123456789 --password тайна\n"
    "  host --capture gdi";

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
