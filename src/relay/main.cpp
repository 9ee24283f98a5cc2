// relay: the pairing server of relay mode.
//
//   relay [--listen ADDR[:PORT]] [--metrics ADDR:PORT] [--max-per-source N]
//         [--trusted-proxy ADDR[,ADDR...]]
//         [--redis HOST:PORT|redis[s]://[USER@]HOST[:PORT][/DB] --node NAME --advertise ADDR:PORT
//          [--node-secret-file PATH] [--redis-password-file PATH] [--redis-ca FILE]]
//
// Options are strict: an unknown option, one without its value or a value that does not parse
// prints "Error: ..." and a hint on standard error and exits with status 2; "--opt=value" is the
// same as "--opt value". Prints one line per event on standard output ("RELAY: ..."); a start-up
// failure prints "Error: " and its description on standard error and exits with status 1, or
// with status 2 when it is a fault of the settings that a restart would meet again (the
// fleet's secret missing, unreadable or a placeholder, the node's name taken).
#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/address.h"
#include "platform/args.h"
#include "platform/console.h"
#include "relay/fleet/cluster.h"
#include "relay/fleet/fleet_directory.h"
#include "relay/forward/socket_setup.h"
#include "relay/intake/proxy_header.h"
#include "relay/limits.h"
#include "relay/metrics/metrics.h"
#include "relay/relay_server.h"

namespace {

// The help, with every default taken from where it is defined.
std::string relay_usage(std::string_view program) {
    const std::string p(program);
    const std::string pad(p.size() + 1, ' ');
    const std::string port = std::to_string(rd::RELAY_PORT);
    return "Использование: " + p +
           " [--listen АДРЕС[:ПОРТ]] [--metrics АДРЕС:ПОРТ] [--max-per-source "
           "N]\n"
           "               " +
           pad +
           "[--trusted-proxy АДРЕС[,АДРЕС...]]\n"
           "               " +
           pad +
           "[--redis АДРЕС --node ИМЯ --advertise АДРЕС:ПОРТ [--node-secret-file "
           "ПУТЬ]\n"
           "               " +
           pad +
           " [--redis-password-file ПУТЬ] [--redis-ca ФАЙЛ]]\n"
           "\n"
           "Сервер-посредник: соединяет хост, зарегистрированный под ID, со зрителем, который\n"
           "назвал этот ID и пароль, и передаёт их сеанс в обе стороны.\n"
           "\n"
           "  --listen АДРЕС[:ПОРТ]   где принимать хосты и зрителей (по умолчанию 0.0.0.0:" +
           port +
           ")\n"
           "  --metrics АДРЕС:ПОРТ    HTTP: /metrics (Prometheus), /healthz и /livez (по умолчанию "
           "выключено)\n"
           "  --max-per-source N      соединений с одного адреса одновременно (по умолчанию " +
           std::to_string(rd::DEFAULT_MAX_PER_SOURCE) +
           "; 0 — без предела)\n"
           "  --trusted-proxy АДРЕС[,АДРЕС...]\n"
           "                          балансировщики (адрес или сеть/биты), чьи соединения "
           "начинаются\n"
           "                          с заголовка PROXY v2 или v1; адрес клиента берётся из него\n"
           "  --redis АДРЕС           режим кластера: общий каталог узлов в Redis (по умолчанию "
           "выключен);\n"
           "                          ХОСТ[:ПОРТ] или redis://[ПОЛЬЗОВАТЕЛЬ@]ХОСТ[:ПОРТ][/БАЗА],\n"
           "                          rediss://... — через TLS\n"
           "  --redis-password-file ПУТЬ\n"
           "                          пароль Redis (иначе из переменной RELAY_REDIS_PASSWORD;\n"
           "                          ни в адресе, ни в командной строке не принимается)\n"
           "  --redis-ca ФАЙЛ         для rediss://: сертификаты УЦ сервера Redis (по умолчанию\n"
           "                          системные)\n"
           "  --node ИМЯ              имя этого узла, своё у каждого узла кластера\n"
           "  --advertise АДРЕС:ПОРТ  где этот узел принимает связи от других узлов (IPv4)\n"
           "  --node-secret-file ПУТЬ общий секрет связи узлов (иначе из переменной "
           "RELAY_NODE_SECRET,\n"
           "                          иначе из учётных данных systemd node-secret в\n"
           "                          $CREDENTIALS_DIRECTORY; в командной строке не "
           "принимается)\n" +
           rd::common_help_lines(26) + "  " + p +
           "\n"
           "  " +
           p + " --listen [::]:" + port +
           "\n"
           "  " +
           p + " --listen 0.0.0.0:" + port +
           " --metrics 127.0.0.1:9464 --max-per-source 20\n"
           "  RELAY_NODE_SECRET=... " +
           p +
           " --redis 10.0.0.5:6379 --node node-1 --advertise "
           "10.0.0.11:6545 --trusted-proxy 10.0.0.2";
}

struct Settings {
    rd::RelayOptions options;
    std::optional<std::string> metrics;
    rd::ClusterOptions cluster;  // cluster mode when `redis` is set
    std::optional<std::string> secret_file;
};

std::optional<std::size_t> parse_count(std::string_view text) {
    if (text.empty() || text.size() > rd::MAX_PER_SOURCE_DIGITS) return std::nullopt;
    std::size_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

// Every address is read as it will be used, so a mistyped one stops the start.
std::optional<std::string> check_metrics(std::string_view name, std::string_view value) {
    if (auto a = rd::parse_host_port(value, rd::PortZero::Allowed); !a)
        return rd::bad_value(name, value, a.error().message);
    return std::nullopt;
}
std::optional<std::string> check_advertise(std::string_view name, std::string_view value) {
    if (auto a = rd::parse_host_port(value); !a)
        return rd::bad_value(name, value, a.error().message);
    return std::nullopt;
}
std::optional<std::string> check_redis(std::string_view name, std::string_view value) {
    auto a = rd::fleet::parse_redis_target(value);
    if (a) return std::nullopt;
    // A password put in the URL is not repeated in the refusal (nor in a log that keeps it).
    std::string shown(value);
    const auto scheme = shown.find("://"), at = shown.rfind('@');
    if (scheme != std::string::npos && at != std::string::npos && at > scheme)
        if (const auto colon = shown.find(':', scheme + 3); colon < at)
            shown.replace(colon + 1, at - colon - 1, "***");
    return rd::bad_value(name, shown, a.error().message);
}
// A file the relay reads at start: a missing one stops the start, not the first connect.
std::optional<std::string> check_readable(std::string_view name, std::string_view value) {
    if (!std::ifstream(std::string(value), std::ios::binary))
        return rd::bad_value(name, value, "файл не прочитать");
    return std::nullopt;
}
std::optional<std::string> check_proxies(std::string_view, std::string_view value) {
    if (auto list = rd::TrustedProxies::parse(std::string(value)); !list)
        return list.error().message;
    return std::nullopt;
}
std::optional<std::string> check_count(std::string_view name, std::string_view value) {
    if (!parse_count(value))
        return std::string(name) + " ждёт целое число, а не \"" + std::string(value) + "\"";
    return std::nullopt;
}

// The relay's options, one entry each; every one takes a value.
constexpr rd::FlagSpec RELAY_FLAGS[] = {
    {"--listen", true, rd::check_address<rd::RELAY_PORT, rd::PortZero::Allowed>},
    {"--metrics", true, check_metrics},
    {"--max-per-source", true, check_count},
    {"--trusted-proxy", true, check_proxies},
    {"--redis", true, check_redis},
    {"--node", true, nullptr, "--redis"},
    {"--advertise", true, check_advertise, "--redis"},
    {"--node-secret-file", true, nullptr, "--redis"},
    {"--redis-password-file", true, check_readable, "--redis"},
    {"--redis-ca", true, check_readable, "--redis"},
};

// Reads the options, already checked by read_strict_args, into `s`; the fault of a
// combination the table cannot say, if any.
std::optional<rd::UsageError> read_settings(const std::vector<std::string>& args, Settings& s) {
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        const std::string& name = args[i];
        const std::string& value = args[i + 1];
        if (name == "--listen") {
            s.options.listen = rd::with_default_port(value, rd::RELAY_PORT);
        } else if (name == "--metrics") {
            s.metrics = value;
        } else if (name == "--redis") {
            s.cluster.redis = value;
        } else if (name == "--node") {
            s.cluster.node = value;
        } else if (name == "--advertise") {
            s.cluster.advertise = value;
        } else if (name == "--redis-password-file") {
            s.cluster.redis_password_file = value;
        } else if (name == "--redis-ca") {
            s.cluster.redis_ca = value;
        } else if (name == "--node-secret-file") {
            s.secret_file = value;
        } else if (name == "--trusted-proxy") {
            s.options.trusted_proxies = std::move(*rd::TrustedProxies::parse(value));
        } else if (name == "--max-per-source") {
            s.options.max_per_source = *parse_count(value);
        }
    }
    if (!s.cluster.redis.empty() && (s.cluster.node.empty() || s.cluster.advertise.empty()))
        return rd::UsageError{"с --redis нужны также --node ИМЯ и --advertise АДРЕС:ПОРТ"};
    if (!s.cluster.redis_ca.empty() && !rd::fleet::parse_redis_target(s.cluster.redis)->tls)
        return rd::UsageError{"--redis-ca нужен только с адресом rediss:// (Redis через TLS)"};
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = rd::command_line_args(argc, argv);
    if (auto status = rd::handle_common_args(args, RELAY_FLAGS, "relay", relay_usage))
        return *status;
    Settings settings;
    if (auto fault = read_settings(args, settings))
        return rd::report_usage_error(*fault, rd::program_name(args, "relay"));

    if (settings.metrics && !rd::MetricsServer::supported()) {
        // Refused before listening, so the relay never runs without the endpoint it was asked for.
        return rd::report_fatal(rd::Error{
            rd::ErrorKind::InvalidInput, "--metrics недоступен в этой сборке (только в Linux)", 0});
    }
    // Each waiting host holds a descriptor: take all the system allows. The server's start-up
    // line says what that came to, and the connection cap it derives from it.
    rd::relay_socket::raise_descriptor_limit();
    std::shared_ptr<rd::Fleet> fleet;  // kept for the health check
    if (!settings.cluster.redis.empty()) {
        // The secret only from its file or the environment: never an argument of its own.
        std::vector<std::string> secret_args = {args[0]};
        if (settings.secret_file)
            secret_args = {args[0], "--node-secret-file", *settings.secret_file};
        settings.cluster.print = [](std::string_view l) { rd::print_line(l); };
        auto cluster = rd::make_cluster(std::move(settings.cluster), secret_args);
        if (!cluster) {
            // A fault of the settings (the secret, the node's name) stays a fault on a
            // restart: status 2, which the unit does not retry.
            const int status = rd::report_fatal(cluster.error());
            return cluster.error().kind == rd::ErrorKind::InvalidInput ? 2 : status;
        }
        fleet = std::move(*cluster);
        settings.options.fleet = fleet;
    }
    auto server = rd::RelayServer::start(std::move(settings.options));
    if (!server) return rd::report_fatal(server.error());
    std::unique_ptr<rd::MetricsServer> metrics;
    if (settings.metrics) {
        auto* relay = server->get();
        auto started = rd::MetricsServer::start(
            *settings.metrics, relay->stats(), [relay, fleet]() -> rd::Health {
                if (!relay->healthy()) return false;
                if (fleet)
                    if (std::string why = fleet->unhealthy(); !why.empty())
                        return {false, why, true};
                return true;
            });
        if (!started) return rd::report_fatal(started.error());
        metrics = std::move(*started);
        rd::print_line("RELAY: метрики на порту " + std::to_string(metrics->port()) +
                       " (/metrics, /healthz, /livez)");
    }
    (*server)->run();
    return 0;
}
