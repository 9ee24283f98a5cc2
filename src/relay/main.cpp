// relay: the pairing server of relay mode.
//
//   relay [--listen ADDR[:PORT]] [--metrics ADDR:PORT] [--max-per-source N]
//         [--trusted-proxy ADDR[,ADDR...]]
//         [--redis HOST:PORT --node NAME --advertise ADDR:PORT [--node-secret-file PATH]]
//
// Options are strict: an unknown option, one without its value or a value that does not parse
// prints "Error: ..." and a hint on standard error and exits with status 2; "--opt=value" is the
// same as "--opt value". Prints one line per event on standard output ("RELAY: ..."); a start-up
// failure prints "Error: " and its description on standard error and exits with status 1.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/address.h"
#include "platform/args.h"
#include "platform/console.h"
#include "relay/cluster.h"
#include "relay/fleet_directory.h"
#include "relay/limits.h"
#include "relay/metrics.h"
#include "relay/proxy_header.h"
#include "relay/relay_server.h"
#include "relay/socket_setup.h"

namespace {

// The help, with every default taken from where it is defined.
std::string relay_usage() {
    const std::string port = std::to_string(rd::RELAY_PORT);
    return "Использование: relay [--listen АДРЕС[:ПОРТ]] [--metrics АДРЕС:ПОРТ] [--max-per-source "
           "N]\n"
           "             [--trusted-proxy АДРЕС[,АДРЕС...]]\n"
           "             [--redis ХОСТ:ПОРТ --node ИМЯ --advertise АДРЕС:ПОРТ [--node-secret-file "
           "ПУТЬ]]\n"
           "\n"
           "Сервер-посредник: соединяет хост, зарегистрированный под ID, со зрителем, который\n"
           "назвал этот ID и пароль, и передаёт их сеанс в обе стороны.\n"
           "\n"
           "  --listen АДРЕС[:ПОРТ]   где принимать хосты и зрителей (по умолчанию 0.0.0.0:" +
           port +
           ")\n"
           "  --metrics АДРЕС:ПОРТ    HTTP: /metrics (Prometheus) и /healthz (по умолчанию "
           "выключено)\n"
           "  --max-per-source N      соединений с одного адреса одновременно (по умолчанию " +
           std::to_string(rd::DEFAULT_MAX_PER_SOURCE) +
           "; 0 — без предела)\n"
           "  --trusted-proxy АДРЕС[,АДРЕС...]\n"
           "                          балансировщики (адрес или сеть/биты), чьи соединения "
           "начинаются\n"
           "                          с заголовка PROXY v2 или v1; адрес клиента берётся из него\n"
           "  --redis ХОСТ:ПОРТ       режим кластера: общий каталог узлов в Redis (по умолчанию "
           "выключен)\n"
           "  --node ИМЯ              имя этого узла, своё у каждого узла кластера\n"
           "  --advertise АДРЕС:ПОРТ  где этот узел принимает связи от других узлов (IPv4)\n"
           "  --node-secret-file ПУТЬ общий секрет связи узлов (иначе из переменной "
           "RELAY_NODE_SECRET;\n"
           "                          в командной строке не принимается)\n"
           "  -h, --help              эта справка\n"
           "  --version               версия\n"
           "  Вместо \"--параметр значение\" можно писать \"--параметр=значение\".\n"
           "\n"
           "Примеры:\n"
           "  relay\n"
           "  relay --listen [::]:" +
           port +
           "\n"
           "  relay --listen 0.0.0.0:" +
           port +
           " --metrics 127.0.0.1:9464 --max-per-source 20\n"
           "  RELAY_NODE_SECRET=... relay --redis 10.0.0.5:6379 --node node-1 --advertise "
           "10.0.0.11:6545 --trusted-proxy 10.0.0.2";
}

struct Settings {
    rd::RelayOptions options;
    std::optional<std::string> metrics;
    rd::ClusterOptions cluster;  // cluster mode when `redis` is set
    std::optional<std::string> secret_file;
};

struct UsageError {
    std::string message;
};

enum class Outcome { Run, Done };

std::optional<std::size_t> parse_count(std::string_view text) {
    if (text.empty() || text.size() > rd::MAX_PER_SOURCE_DIGITS) return std::nullopt;
    std::size_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

// Reads the options into `s`; Done after printing help or the version.
std::variant<Outcome, UsageError> parse(const std::vector<std::string>& args, Settings& s) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            rd::print_line(relay_usage());
            return Outcome::Done;
        }
        if (arg == "--version") {
            rd::print_line("relay " + std::string(rd::PROGRAM_VERSION));
            return Outcome::Done;
        }
        std::string name = arg;
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        static const std::vector<std::string> known = {
            "--listen", "--metrics", "--max-per-source", "--trusted-proxy",
            "--redis",  "--node",    "--advertise",      "--node-secret-file"};
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            return UsageError{"неизвестный параметр \"" + arg + "\""};
        }
        if (!value) {
            // The next element is the value unless it is missing or is an option itself.
            if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
                return UsageError{"у параметра " + name + " нет значения"};
            }
            value = args[++i];
        }
        if (value->empty()) return UsageError{"у параметра " + name + " нет значения"};
        // Every address is read as it will be used, so a mistyped one stops the start here.
        auto bad_address = [&](const rd::Error& e) {
            return UsageError{name + " " + *value + ": " + e.message};
        };
        if (name == "--listen") {
            const std::string listen = rd::with_default_port(*value, rd::RELAY_PORT);
            if (auto a = rd::parse_host_port(listen, rd::PortZero::Allowed); !a)
                return bad_address(a.error());
            s.options.listen = listen;
        } else if (name == "--metrics") {
            if (auto a = rd::parse_host_port(*value, rd::PortZero::Allowed); !a)
                return bad_address(a.error());
            s.metrics = *value;
        } else if (name == "--redis") {
            if (auto a = rd::fleet::redis_address(*value); !a) return bad_address(a.error());
            s.cluster.redis = *value;
        } else if (name == "--node") {
            s.cluster.node = *value;
        } else if (name == "--advertise") {
            if (auto a = rd::parse_host_port(*value); !a) return bad_address(a.error());
            s.cluster.advertise = *value;
        } else if (name == "--node-secret-file") {
            s.secret_file = *value;
        } else if (name == "--trusted-proxy") {
            auto list = rd::TrustedProxies::parse(*value);
            if (!list) return UsageError{list.error().message};
            s.options.trusted_proxies = std::move(*list);
        } else {
            auto n = parse_count(*value);
            if (!n) return UsageError{"--max-per-source ждёт целое число, а не \"" + *value + "\""};
            s.options.max_per_source = *n;
        }
    }
    if (s.cluster.redis.empty() &&
        (!s.cluster.node.empty() || !s.cluster.advertise.empty() || s.secret_file))
        return UsageError{"--node, --advertise и --node-secret-file действуют только с --redis"};
    if (!s.cluster.redis.empty() && (s.cluster.node.empty() || s.cluster.advertise.empty()))
        return UsageError{"с --redis нужны также --node ИМЯ и --advertise АДРЕС:ПОРТ"};
    return Outcome::Run;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = rd::command_line_args(argc, argv);
    Settings settings;
    const auto parsed = parse(args, settings);
    if (const auto* bad = std::get_if<UsageError>(&parsed)) {
        rd::print_error_line("Error: " + bad->message);
        rd::print_error_line("Справка: relay --help");
        return 2;
    }
    if (std::get<Outcome>(parsed) == Outcome::Done) return 0;

    if (settings.metrics && !rd::MetricsServer::supported()) {
        // Refused before listening, so the relay never runs without the endpoint it was asked for.
        return rd::report_fatal(rd::Error{
            rd::ErrorKind::InvalidInput, "--metrics недоступен в этой сборке (только в Linux)", 0});
    }
    // Each waiting host holds a descriptor: take all the system allows. The server's start-up
    // line says what that came to, and the connection cap it derives from it.
    rd::relay_socket::raise_descriptor_limit();
    if (!settings.cluster.redis.empty()) {
        // The secret only from its file or the environment: never an argument of its own.
        std::vector<std::string> secret_args = {args[0]};
        if (settings.secret_file)
            secret_args = {args[0], "--node-secret-file", *settings.secret_file};
        settings.cluster.print = [](std::string_view l) { rd::print_line(l); };
        auto cluster = rd::make_cluster(std::move(settings.cluster), secret_args);
        if (!cluster) return rd::report_fatal(cluster.error());
        settings.options.fleet = std::move(*cluster);
    }
    auto server = rd::RelayServer::start(std::move(settings.options));
    if (!server) return rd::report_fatal(server.error());
    std::unique_ptr<rd::MetricsServer> metrics;
    if (settings.metrics) {
        auto* relay = server->get();
        auto started = rd::MetricsServer::start(*settings.metrics, relay->stats(),
                                                [relay] { return relay->accepting(); });
        if (!started) return rd::report_fatal(started.error());
        metrics = std::move(*started);
        rd::print_line("RELAY: метрики на порту " + std::to_string(metrics->port()) +
                       " (/metrics, /healthz)");
    }
    (*server)->run();
    return 0;
}
