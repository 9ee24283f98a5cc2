// relay: the pairing server of relay mode.
//
//   relay [--listen ADDR:PORT]     default 0.0.0.0:6544
//
// Prints one line per event on standard output ("RELAY: ..."); a start-up failure prints
// "Error: " and its description on standard error and exits with status 1.
#include "platform/console.h"
#include "relay/relay_server.h"

int main(int argc, char** argv) {
    const auto args = rd::command_line_args(argc, argv);
    rd::RelayOptions options;
    if (auto listen = rd::arg_value(args, "--listen")) options.listen = *listen;
    auto server = rd::RelayServer::start(std::move(options));
    if (!server) return rd::report_fatal(server.error());
    (*server)->run();
    return 0;
}
