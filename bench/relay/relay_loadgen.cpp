// relay_loadgen PORT COUNT SOURCES: registers COUNT hosts with the relay on 127.0.0.1:PORT,
// spreading them over the source addresses 127.0.0.1 .. 127.0.0.SOURCES so no one address runs
// out of ephemeral ports. Prints "ready N" once N hosts are registered, then holds them idle
// until its standard input closes (or 5 minutes pass), and exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/net.h"
#include "protocol/wire.h"

namespace {

rd::Result<rd::Stream> connect_from(int source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return rd::fail(rd::ErrorKind::Os, "socket");
    rd::Stream s(fd);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000000u + static_cast<unsigned>(source));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        return rd::fail(rd::ErrorKind::Os, "connect from 127.0.0." + std::to_string(source));
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: relay_loadgen PORT COUNT SOURCES\n");
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const int count = std::atoi(argv[2]);
    const int sources = std::max(1, std::atoi(argv[3]));
    rd::init_sockets();

    std::vector<rd::Stream> hosts;
    hosts.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto s = connect_from(1 + i % sources, port);
        if (!s) {
            std::fprintf(stderr, "relay_loadgen: host %d: %s\n", i, s.error().message.c_str());
            break;
        }
        const std::string id = std::to_string(100000000 + i);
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
