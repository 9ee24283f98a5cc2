// relay: the pairing server of relay mode.
//
//   relay [--listen ADDR:PORT] [--max-per-source N]     default 0.0.0.0:6544, 512
//
// Prints one line per event on standard output ("RELAY: ..."); a start-up failure prints
// "Error: " and its description on standard error and exits with status 1.
#include <string>

#include "platform/console.h"
#include "relay/relay_server.h"
#include "relay/socket_setup.h"

int main(int argc, char** argv) {
    const auto args = rd::command_line_args(argc, argv);
    rd::RelayOptions options;
    if (auto listen = rd::arg_value(args, "--listen")) options.listen = *listen;
    if (auto n = rd::arg_value(args, "--max-per-source")) {
        const bool digits = !n->empty() && n->size() <= 9 &&
                            n->find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoul(*n) == 0)
            return rd::report_fatal(
                {rd::ErrorKind::InvalidInput, "--max-per-source: нужно целое число больше 0"});
        options.max_per_source = std::stoul(*n);
    }
    // Each waiting host holds a descriptor: take all the system allows. The server's start-up
    // line says what that came to, and the connection cap it derives from it.
    rd::relay_socket::raise_descriptor_limit();
    auto server = rd::RelayServer::start(std::move(options));
    if (!server) return rd::report_fatal(server.error());
    (*server)->run();
    return 0;
}
