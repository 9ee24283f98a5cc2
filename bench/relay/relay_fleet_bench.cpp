// relay_fleet_bench [--hosts N] [--mib M] [--runs R] [--pairings P] [--seconds S]
//
// A fleet of three relay programs and one redis-server, each in its own process on loopback
// (the idle hosts in relay_loadgen processes, N/3 per node). Prints, each against its baseline
// measured in the same run:
//   - the nodes' and Redis's resident memory per idle host;
//   - Redis operations per second with no hosts and with the N idle hosts (directory traffic
//     must not grow with idle hosts);
//   - pairing time (viewer request to Paired reply), median of P: host and viewer on the same
//     node, and on different nodes;
//   - forwarding throughput, M MiB one way, median of R runs: through one node, and across two
//     nodes (target >= 0.8 of one node);
//   - the relays' CPU seconds per GiB forwarded: the one node, and each of the two;
//   - the bytes a path holds for a viewer that stopped reading (what the host wrote beyond what
//     the viewer read once the host's writes stall): through one node, and across two (target
//     <= 1.3 of one node), median of R runs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench_util.h"
#include "host_probe.h"
#include "platform/address.h"
#include "platform/console.h"
#include "protocol/wire.h"
#include "support/support.h"

namespace {

using bench::Clock;
using bench::die;
using bench::must;

// The value of `field` in Redis's INFO (one of its "name:value" lines).
long redis_info(const std::string& address, const std::string& field) {
    auto s = must(rd::connect_tcp(address), "redis connect");
    const std::string cmd = "INFO\r\n";
    if (!s.write_all(cmd.data(), cmd.size())) die("redis write");
    std::string got;
    char buf[4096];
    while (got.find("\r\n# Keyspace") == std::string::npos) {
        auto n = s.read_some(buf, sizeof buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
    }
    const auto at = got.find("\n" + field + ":");
    if (at == std::string::npos) die("redis INFO has no " + field);
    return std::atol(got.c_str() + at + field.size() + 2);
}

double ops_per_second(const std::string& redis, double seconds) {
    const long before = redis_info(redis, "total_commands_processed");
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long after = redis_info(redis, "total_commands_processed");
    return static_cast<double>(after - before - 1) / seconds;  // less our own INFO
}

struct Node {
    bench::Child child;
    std::optional<bench::OutputReader> out;
    std::string address;
};

// A host on `host_node` and a viewer on `viewer_node` paired under `id`; the time from the
// viewer's request to its Paired reply, in ms.
double pair(const std::string& host_node, const std::string& viewer_node, const std::string& id,
            rd::Stream& host, rd::Stream& viewer) {
    host = must(rd::connect_tcp(host_node), "host connect");
    if (!rd::send_msg(host, rd::RelayRequest{rd::RelayRequest::Host{id, "pw-bench", "bench",
                                                                    "linux x86_64", "0.2.0"}}))
        die("host request");
    if (auto r = rd::recv_relay_reply(host); !r || !r->positive()) die("host not registered");
    viewer = must(rd::connect_tcp(viewer_node), "viewer connect");
    const auto t0 = Clock::now();
    if (!rd::send_msg(viewer, rd::RelayRequest{rd::RelayRequest::Viewer{id, "pw-bench"}}))
        die("viewer request");
    auto r = rd::recv_relay_reply(viewer);
    if (!r || !r->positive()) die("viewer not paired: " + (r ? r->reason : r.error().message));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (auto h = rd::recv_relay_reply(host); !h || !h->positive()) die("host not paired");
    return ms;
}

// A loopback connection to `port` whose own socket buffers are `buffers` bytes each way, set
// before it connects, so what piles up on the way is the relays'.
rd::Stream small_buffered(int port, int buffers) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffers, sizeof buffers);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    return rd::Stream(fd);
}

int port_of(const std::string& address) {
    auto hp = rd::parse_host_port(address);
    if (!hp) die("address " + address + ": " + hp.error().message);
    return hp->port;
}

// The bytes between a host's writes and a viewer that read fast for a while and then stopped,
// once the host's writes have stalled for 300 ms; both clients have 16 KiB socket buffers.
std::size_t held_for_stalled_viewer(const std::string& host_node, const std::string& viewer_node,
                                    const std::string& id) {
    constexpr int SMALL = 16 * 1024;
    rd::Stream host = small_buffered(port_of(host_node), SMALL);
    if (!rd::send_msg(host, rd::RelayRequest{rd::RelayRequest::Host{id, "pw-bench", "bench",
                                                                    "linux x86_64", "0.2.0"}}))
        die("host request");
    if (auto r = rd::recv_relay_reply(host); !r || !r->positive()) die("host not registered");
    rd::Stream viewer = small_buffered(port_of(viewer_node), SMALL);
    if (!rd::send_msg(viewer, rd::RelayRequest{rd::RelayRequest::Viewer{id, "pw-bench"}}))
        die("viewer request");
    if (auto r = rd::recv_relay_reply(viewer); !r || !r->positive()) die("viewer not paired");
    if (auto h = rd::recv_relay_reply(host); !h || !h->positive()) die("host not paired");

    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        std::vector<std::uint8_t> chunk(16384, 0x5A);
        while (host.write_all(chunk.data(), chunk.size())) written += chunk.size();
    });
    // Reading fast first lets every buffer on the way grow as far as it may.
    std::vector<std::uint8_t> buf(16384);
    std::size_t read = 0;
    while (read < (64u << 20)) {
        auto n = viewer.read_some(buf.data(), buf.size());
        if (!n || *n == 0) die("viewer read failed");
        read += *n;
    }
    std::size_t last = written;
    auto still = Clock::now();
    const auto end = still + std::chrono::seconds(10);
    while (Clock::now() - still < std::chrono::milliseconds(300)) {
        if (Clock::now() > end) die("the host's writes never stalled");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (const std::size_t w = written; w != last) {
            last = w;
            still = Clock::now();
        }
    }
    const std::size_t held = written - read;
    viewer.close();  // ends the session, and with it the writer
    writer.join();
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = rd::command_line_args(argc, argv);
    auto num = [&](const char* flag, const char* def) {
        return std::atol(rd::arg_value(args, flag).value_or(def).c_str());
    };
    const long hosts = num("--hosts", "30000");
    const long mib = num("--mib", "1024");
    const int runs = static_cast<int>(std::max(1L, num("--runs", "5")));
    const int pairings = static_cast<int>(std::max(1L, num("--pairings", "50")));
    const double seconds =
        std::max(0.2, std::atof(rd::arg_value(args, "--seconds").value_or("3").c_str()));
    rd::init_sockets();
    bench::raise_descriptor_limit();
    const std::string dir = bench::own_dir();

    rd::test::RedisServer redis;
    if (redis.port() <= 0) die("redis-server did not start");
    ::setenv("RELAY_NODE_SECRET", "the fleet secret of this benchmark", 1);
    Node nodes[3];
    for (int i = 0; i < 3; ++i) {
        const std::string name = "bench-" + std::to_string(i + 1);
        const std::string port =
            bench::start_relay(nodes[i].child, nodes[i].out,
                               {"--redis", redis.address(), "--node", name, "--advertise",
                                "127.0.0.1:" + std::to_string(rd::test::free_port())});
        nodes[i].address = "127.0.0.1:" + port;
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (redis.command("EXISTS rd:node:" + name) != ":1") {
            if (Clock::now() > end) die("node " + name + " did not join the fleet");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Pairing time, same node and across nodes, interleaved.
    std::vector<double> same, cross;
    for (int i = 0; i < pairings; ++i) {
        rd::Stream h, v;
        same.push_back(pair(nodes[0].address, nodes[0].address, "same-" + std::to_string(i), h, v));
        cross.push_back(
            pair(nodes[0].address, nodes[2].address, "cross-" + std::to_string(i), h, v));
    }
    const double same_ms = bench::median(same), cross_ms = bench::median(cross);
    std::printf("pairing time, median of %d (ms): same node %.3f, across nodes %.3f (%.2f x)\n",
                pairings, same_ms, cross_ms, cross_ms / same_ms);

    // Throughput host -> viewer, one node against two, interleaved.
    // Beside it, the CPU each relay spends per GiB it forwards: on separate machines each node
    // of a cross-node path pays only its own share, which is what a node's capacity hangs on.
    std::vector<double> one, two, one_cpu, host_node_cpu, viewer_node_cpu;
    const std::size_t total = static_cast<std::size_t>(mib) << 20;
    const double gib = double(total) / double(1u << 30);
    for (int r = 0; r < runs; ++r) {
        rd::Stream h, v;
        pair(nodes[1].address, nodes[1].address, "tput-one-" + std::to_string(r), h, v);
        double c1 = rd::bench::cpu_seconds(nodes[1].child.pid);
        one.push_back(bench::copy_rate(h, v, total));
        one_cpu.push_back((rd::bench::cpu_seconds(nodes[1].child.pid) - c1) / gib);
        rd::Stream h2, v2;
        pair(nodes[1].address, nodes[2].address, "tput-two-" + std::to_string(r), h2, v2);
        c1 = rd::bench::cpu_seconds(nodes[1].child.pid);
        const double c2 = rd::bench::cpu_seconds(nodes[2].child.pid);
        two.push_back(bench::copy_rate(h2, v2, total));
        host_node_cpu.push_back((rd::bench::cpu_seconds(nodes[1].child.pid) - c1) / gib);
        viewer_node_cpu.push_back((rd::bench::cpu_seconds(nodes[2].child.pid) - c2) / gib);
    }
    const double one_rate = bench::median(one), two_rate = bench::median(two);
    std::printf(
        "throughput, %ld MiB one way, median of %d (MiB/s): one node %.0f (%.0f..%.0f), across "
        "two nodes %.0f (%.0f..%.0f) (%.2f x, target >= 0.8)\n",
        mib, runs, one_rate, *std::min_element(one.begin(), one.end()),
        *std::max_element(one.begin(), one.end()), two_rate,
        *std::min_element(two.begin(), two.end()), *std::max_element(two.begin(), two.end()),
        two_rate / one_rate);
    const double one_c = bench::median(one_cpu), host_c = bench::median(host_node_cpu),
                 viewer_c = bench::median(viewer_node_cpu);
    std::printf(
        "relay CPU per GiB forwarded (s): one node %.3f; across two nodes, the host's node %.3f "
        "(%.2f x) and the viewer's node %.3f (%.2f x)\n",
        one_c, host_c, host_c / one_c, viewer_c, viewer_c / one_c);

    // What a path holds for a viewer that stopped reading: the staleness it would see.
    std::vector<double> held_one, held_two;
    for (int r = 0; r < runs; ++r) {
        const std::string n = std::to_string(r);
        held_one.push_back(static_cast<double>(
            held_for_stalled_viewer(nodes[1].address, nodes[1].address, "held-one-" + n)));
        held_two.push_back(static_cast<double>(
            held_for_stalled_viewer(nodes[1].address, nodes[2].address, "held-two-" + n)));
    }
    const double h1 = bench::median(held_one), h2 = bench::median(held_two);
    std::printf(
        "held for a stalled viewer, median of %d (KiB): one node %.0f (%.0f..%.0f), across two "
        "nodes %.0f (%.0f..%.0f) (%.2f x, target <= 1.3)\n",
        runs, h1 / 1024, *std::min_element(held_one.begin(), held_one.end()) / 1024,
        *std::max_element(held_one.begin(), held_one.end()) / 1024, h2 / 1024,
        *std::min_element(held_two.begin(), held_two.end()) / 1024,
        *std::max_element(held_two.begin(), held_two.end()) / 1024, h2 / h1);

    // Idle hosts spread over the nodes, each third from a load generator of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double ops_empty = ops_per_second(redis.address(), seconds);
    long rss_before[3];
    for (int i = 0; i < 3; ++i) rss_before[i] = bench::rss_kib(nodes[i].child.pid);
    const long redis_before = redis_info(redis.address(), "used_memory");
    const auto redis_pid = static_cast<pid_t>(redis_info(redis.address(), "process_id"));
    const long redis_rss_before = bench::rss_kib(redis_pid);
    std::vector<bench::Child> gens;
    std::vector<std::unique_ptr<bench::OutputReader>> gen_out;
    const long per_node = hosts / 3;
    const long sources = per_node / 400 + 1;
    const auto t0 = Clock::now();
    for (int i = 0; i < 3; ++i) {
        const std::string port = nodes[i].address.substr(nodes[i].address.rfind(':') + 1);
        gens.push_back(
            bench::spawn({dir + "/relay_loadgen", port, std::to_string(per_node),
                          std::to_string(sources), std::to_string(200000000 + i * 10000000L)}));
        gen_out.push_back(std::make_unique<bench::OutputReader>(gens.back().out, "ready"));
    }
    long held = 0;
    for (auto& o : gen_out) {
        auto ready = o->line_starting("ready ", std::chrono::seconds(300));
        if (!ready) die("load generator did not finish");
        held += std::atol(ready->c_str() + 6);
    }
    const double reg_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double ops_loaded = ops_per_second(redis.address(), seconds);
    const long redis_after = redis_info(redis.address(), "used_memory");
    std::printf("idle hosts held: %ld of %ld over 3 nodes (registered in %.2f s, %.0f/s)\n", held,
                per_node * 3, reg_secs, held / reg_secs);
    for (int i = 0; i < 3; ++i) {
        const long rss = bench::rss_kib(nodes[i].child.pid);
        std::printf("node %d VmRSS: %ld KiB -> %ld KiB: %.2f KiB per host\n", i + 1, rss_before[i],
                    rss, held > 0 ? (rss - rss_before[i]) * 3.0 / held : 0.0);
    }
    std::printf(
        "Redis used_memory: %.2f KiB per host; VmRSS %ld KiB -> %ld KiB: %.2f KiB per host\n",
        held > 0 ? (redis_after - redis_before) / 1024.0 / held : 0.0, redis_rss_before,
        bench::rss_kib(redis_pid),
        held > 0 ? (bench::rss_kib(redis_pid) - redis_rss_before) / double(held) : 0.0);
    std::printf("Redis operations/s idle: %.1f with no hosts, %.1f with %ld hosts (%.2f x)\n",
                ops_empty, ops_loaded, held, ops_empty > 0 ? ops_loaded / ops_empty : 0.0);

    for (auto& g : gens) bench::stop(g);
    for (auto& n : nodes) bench::stop(n.child);
    return held == per_node * 3 ? 0 : 1;
}
