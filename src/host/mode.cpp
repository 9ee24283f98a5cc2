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

// The help, with every default taken from where it is defined and each platform's own parts.
std::string host_usage(std::string_view program) {
    const std::string p(program);
    const HostPlatformHelp platform = host_platform_help();
    const std::string lan_port = std::to_string(LAN_PORT);
    const std::string relay_port = std::to_string(RELAY_PORT);
    const HostLimits limits;
    const std::string viewers = std::to_string(limits.max_sessions);
    const std::string per_source = std::to_string(limits.max_per_source);
    const std::string timeout = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(limits.write_timeout).count());
    std::string text =
        "Использование:\n"
        "  " +
        p +
        " [--listen АДРЕС[:ПОРТ]]                              режим LAN\n"
        "  " +
        p +
        " --server АДРЕС[:ПОРТ] [--id ID] [--password ПАРОЛЬ]  через сервер\n"
        "\n"
        "Показывает экран этого компьютера зрителю и выполняет его мышь и клавиатуру.\n"
        "\n"
        "  --listen АДРЕС[:ПОРТ]  где ждать зрителей в режиме LAN, адрес IPv4 (по умолчанию " +
        std::string(LAN_ADDRESS) + ":" + lan_port +
        ";\n"
        "                         127.0.0.1 — только с этого компьютера, например через SSH);\n"
        "                         без --secure пароля в режиме LAN нет: войдёт любой, кто\n"
        "                         достучится до порта\n"
        "  --server АДРЕС[:ПОРТ]  сервер-посредник (порт по умолчанию " +
        relay_port +
        ")\n"
        "  --id ID                ID устройства на сервере (по умолчанию из файла\n"
        "                         " +
        std::string(platform.id_file) +
        ")\n"
        "  --password ПАРОЛЬ      пароль для зрителей (по умолчанию нет: войдёт любой, кто "
        "знает ID)\n";
    if (platform.gdi_capture) {
        text +=
            "  --capture gdi          захват экрана через GDI (старые Windows и Wine; по "
            "умолчанию\n"
            "                         Windows.Graphics.Capture)\n";
    }
    text += "  --max-viewers N        сколько зрителей сразу в режиме LAN (по умолчанию " +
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
            "  --no-clipboard         не делить буфер обмена со зрителем (без него в\n"
            "                         защищённом сеансе текст буфера обмена ходит в обе\n"
            "                         стороны)\n" +
            common_help_lines(25) + "  " + p +
            "\n"
            "  " +
            p + " --listen 127.0.0.1:" + lan_port +
            "\n"
            "  " +
            p + " --server relay.example.org --id 123456789 --password тайна";
    if (platform.gdi_capture) text += "\n  " + p + " --capture gdi";
    return text;
}

namespace {

// Four decimal parts from 0 to 255, as the LAN listener takes its address.
bool is_ipv4(std::string_view ip, unsigned* first = nullptr) {
    unsigned parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::size_t digits = 0;
        unsigned v = 0;
        while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9' && digits < 3) {
            v = v * 10 + static_cast<unsigned>(ip[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || v > 255) return false;
        if (parts == 0 && first != nullptr) *first = v;
        ++parts;
        if (parts < 4) {
            if (i >= ip.size() || ip[i] != '.') return false;
            ++i;
        }
    }
    return i == ip.size();
}

}  // namespace

bool is_loopback_ipv4(std::string_view ip) {
    unsigned first = 0;
    return is_ipv4(ip, &first) && first == 127;
}

std::optional<std::string> check_listen(std::string_view name, std::string_view value) {
    auto read = parse_host_port(with_default_port(value, LAN_PORT), PortZero::Allowed);
    if (!read) return bad_value(name, value, read.error().message);
    if (!is_ipv4(read->host)) {
        return bad_value(name, value,
                         "в режиме LAN хост слушает только адрес IPv4: 0.0.0.0 (все сети) или "
                         "адрес одной из них, например 127.0.0.1");
    }
    return std::nullopt;
}

std::optional<std::string> check_capture(std::string_view name, std::string_view value) {
    auto backend = capture_backend({"host", std::string(name), std::string(value)});
    if (!backend) return bad_value(name, value, backend.error().message);
    if (*backend == CaptureBackend::Gdi && !host_platform_help().gdi_capture) {
        return bad_value(name, value, "захват через GDI есть только в Windows");
    }
    return std::nullopt;
}

std::optional<std::string> check_host_count(std::string_view name, std::string_view value) {
    auto limits = host_limits({"host", std::string(name), std::string(value)});
    if (!limits) return limits.error().message;
    return std::nullopt;
}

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
                "неизвестный способ захвата \"" + *value + "\" (есть только gdi)");
}

}  // namespace rd
