// relay_loadgen PORT COUNT SOURCES [FIRST_ID]: registers COUNT hosts with the relay on
// 127.0.0.1:PORT under the IDs from FIRST_ID (100000000 by default) up, spreading them over the
// source addresses 127.0.0.1 .. 127.0.0.SOURCES so no one address runs out of ephemeral ports
// or passes the relay's per-source cap. Prints "ready N" once N hosts are registered, then
// holds them idle until its standard input closes (or 5 minutes pass), and exits.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "protocol/wire.h"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: relay_loadgen PORT COUNT SOURCES [FIRST_ID]\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int count = std::atoi(argv[2]);
    const int sources = std::max(1, std::atoi(argv[3]));
    const long first_id = argc == 5 ? std::atol(argv[4]) : 100000000;
    rd::init_sockets();

    std::vector<rd::Stream> hosts;
    hosts.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto source = 0x7F000000u + 1 + static_cast<std::uint32_t>(i % sources);
        auto s = bench::connect_from(source, port);
        if (!s) {
            std::fprintf(stderr, "relay_loadgen: host %d: %s\n", i, s.error().message.c_str());
            break;
        }
        const std::string id = std::to_string(first_id + i);
        if (!rd::send_msg(*s, rd::RelayRequest{
                                  rd::RelayRequest::Host{id, "", "load", "linux x86_64", "0.2.0"}}))
            break;
        auto reply = rd::recv_relay_reply(*s);
        if (!reply || !reply->positive()) {
            std::fprintf(stderr, "relay_loadgen: host %d not registered\n", i);
            break;
        }
        hosts.push_back(std::move(*s));
    }
    std::printf("ready %zu\n", hosts.size());
    std::fflush(stdout);

    pollfd in{STDIN_FILENO, POLLIN, 0};
    ::poll(&in, 1, 5 * 60 * 1000);
    return 0;
}
