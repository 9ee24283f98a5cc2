// relay_bench [--hosts N] [--mib M] [--runs R] [--sessions S] [--sources K]
//
// Starts the `relay` program on a free loopback port and relay_loadgen (both from this
// program's folder) with the descriptor limit raised to the hard limit, and reports:
//   - how many idle registered hosts the relay holds, and its resident memory (VmRSS) before
//     and with them (the hosts are spread over enough source addresses for the per-source cap);
//   - forwarding throughput, M MiB one way, median of R runs: through the relay, through
//     HAProxy in TCP mode with `option splice-auto` (when installed), and a direct loopback
//     copy, all between the same pair of endpoints in the same run, as ratios;
//   - S sessions at once through each: the aggregate against one session.
// Everything runs on 127.0.0.0/8 and ends by itself.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "bench_util.h"
#include "platform/console.h"
#include "protocol/wire.h"

namespace {

using bench::Clock;
using bench::die;
using bench::must;

// One way of joining a writer to a reader: `open(n)` gives n (writer, reader) pairs.
using Pairs = std::vector<std::pair<rd::Stream, rd::Stream>>;
using Opener = std::function<Pairs(int)>;

// Aggregate MiB/s of `n` copies of `total` bytes each at once.
double rate(const Opener& open, int n, std::size_t total) {
    Pairs pairs = open(n);
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (auto& [w, r] : pairs) {
        threads.emplace_back([&w, &r, total] { bench::copy_rate(w, r, total); });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(total) * n / (1024.0 * 1024.0) / secs;
}

Opener direct() {
    return [](int n) {
        auto listener = rd::Listener::bind("127.0.0.1", 0);
        if (!listener) die("listen: " + rd::describe(listener.error()));
        Pairs p;
        for (int i = 0; i < n; ++i) {
            auto w = must(rd::connect_tcp("127.0.0.1:" + std::to_string(listener->local_port())),
                          "direct connect");
            p.emplace_back(std::move(w), must(listener->accept(), "accept"));
        }
        return p;
    };
}

Opener through_relay(const std::string& address) {
    return [address](int n) {
        static int round = 0;
        Pairs p;
        for (int i = 0; i < n; ++i) {
            const std::string id = "bench-" + std::to_string(++round);
            auto host = must(rd::connect_tcp(address), "host connect");
            if (!rd::send_msg(host, rd::RelayRequest{rd::RelayRequest::Host{
                                        id, "", "bench", "linux x86_64", "0.2.0"}}))
                die("host request");
            if (auto r = rd::recv_relay_reply(host); !r || !r->positive())
                die("host not registered");
            auto viewer = must(rd::connect_tcp(address), "viewer connect");
            if (!rd::send_msg(viewer, rd::RelayRequest{rd::RelayRequest::Viewer{id, ""}}))
                die("viewer request");
            if (auto r = rd::recv_relay_reply(viewer); !r || !r->positive())
                die("viewer not paired");
            if (auto r = rd::recv_relay_reply(host); !r || !r->positive()) die("host not paired");
            p.emplace_back(std::move(host), std::move(viewer));
        }
        return p;
    };
}

// HAProxy in TCP mode in front of a listener of ours; its folder is removed at the end.
struct HAProxy {
    bench::Child child;
    std::string dir;
    std::uint16_t port = 0;
    rd::Listener backend;

    bool start() {
        const char* paths[] = {"/usr/sbin/haproxy", "/usr/bin/haproxy"};
        std::string exe;
        for (const char* p : paths) {
            if (::access(p, X_OK) == 0) exe = p;
        }
        if (exe.empty()) return false;
        auto b = rd::Listener::bind("127.0.0.1", 0);
        if (!b) die("listen: " + rd::describe(b.error()));
        backend = std::move(*b);
        // A free port for its frontend: bound and released just before it starts.
        {
            auto probe = rd::Listener::bind("127.0.0.1", 0);
            if (!probe) die("listen");
            port = probe->local_port();
        }
        char tmpl[] = "/tmp/relay-bench-haproxy-XXXXXX";
        if (!::mkdtemp(tmpl)) die("mkdtemp");
        dir = tmpl;
        std::ofstream cfg(dir + "/haproxy.cfg");
        cfg << "global\n  maxconn 4096\n"
            << "defaults\n  mode tcp\n  option splice-auto\n  timeout connect 5s\n"
            << "  timeout client 60s\n  timeout server 60s\n"
            << "frontend in\n  bind 127.0.0.1:" << port << "\n  default_backend out\n"
            << "backend out\n  server s 127.0.0.1:" << backend.local_port() << "\n";
        cfg.close();
        child = bench::spawn({exe, "-db", "-q", "-f", dir + "/haproxy.cfg"});
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            if (rd::connect_tcp("127.0.0.1:" + std::to_string(port))) {
                // That probe reached the backend too: take it off.
                if (!backend.accept()) die("haproxy backend accept");
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        die("haproxy did not start");
    }
    Opener opener() {
        return [this](int n) {
            Pairs p;
            for (int i = 0; i < n; ++i) {
                auto w =
                    must(rd::connect_tcp("127.0.0.1:" + std::to_string(port)), "haproxy connect");
                p.emplace_back(std::move(w), must(backend.accept(), "haproxy backend accept"));
            }
            return p;
        };
    }
    ~HAProxy() {
        bench::stop(child);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const auto args = rd::command_line_args(argc, argv);
    auto num = [&](const char* flag, const char* def) {
        return std::atol(rd::arg_value(args, flag).value_or(def).c_str());
    };
    const long hosts = num("--hosts", "10000");
    const long mib = num("--mib", "1024");
    const int runs = static_cast<int>(std::max(1L, num("--runs", "5")));
    const int sessions = static_cast<int>(std::max(1L, num("--sessions", "8")));
    // Enough source addresses that none passes the relay's per-source cap (512).
    const long sources = std::max(num("--sources", "4"), hosts / 400 + 1);
    rd::init_sockets();

    bench::raise_descriptor_limit();  // both children inherit it
    const std::string dir = bench::own_dir();
    bench::Child relay;
    std::optional<bench::OutputReader> relay_out;
    const std::string port = bench::start_relay(relay, relay_out);
    const std::string address = "127.0.0.1:" + port;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long rss_idle = bench::rss_kib(relay.pid);

    const auto t0 = Clock::now();
    bench::Child gen = bench::spawn(
        {dir + "/relay_loadgen", port, std::to_string(hosts), std::to_string(sources)});
    bench::OutputReader gen_out(gen.out, "ready");
    auto ready = gen_out.line_starting("ready ", std::chrono::seconds(120));
    if (!ready) die("load generator did not finish");
    const long held = std::atol(ready->c_str() + 6);
    const double reg_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rss_loaded = bench::rss_kib(relay.pid);

    std::printf(
        "idle registered hosts held: %ld of %ld from %ld addresses (registered in %.2f s, %ld "
        "registration lines)\n",
        held, hosts, sources, reg_secs, relay_out->counted());
    std::printf("relay VmRSS: %ld KiB at start, %ld KiB with the hosts: %.2f KiB per host\n",
                rss_idle, rss_loaded,
                held > 0 ? static_cast<double>(rss_loaded - rss_idle) / held : 0.0);

    // Throughput with the hosts still held; the ways interleaved within each run.
    HAProxy haproxy;
    const bool have_haproxy = haproxy.start();
    struct Way {
        const char* name;
        Opener open;
        std::vector<double> one, many;
    };
    std::vector<Way> ways = {{"direct loopback", direct(), {}, {}},
                             {"through the relay", through_relay(address), {}, {}}};
    if (have_haproxy) ways.push_back({"through HAProxy (splice-auto)", haproxy.opener(), {}, {}});
    const std::size_t total = static_cast<std::size_t>(mib) << 20;
    for (int r = 0; r < runs; ++r) {
        for (auto& w : ways) w.one.push_back(rate(w.open, 1, total));
        for (auto& w : ways) w.many.push_back(rate(w.open, sessions, total / sessions + 1));
    }
    const double direct_one = bench::median(ways[0].one);
    std::printf("throughput, %ld MiB one way, median of %d runs (MiB/s):\n", mib, runs);
    for (const auto& w : ways) {
        const double one = bench::median(w.one), many = bench::median(w.many);
        std::printf(
            "  %-30s 1 session %6.0f (%.2f of direct)   %d sessions %6.0f (%.2f of its 1 "
            "session)\n",
            w.name, one, one / direct_one, sessions, many, many / one);
    }
    if (have_haproxy) {
        std::printf("relay against HAProxy: 1 session %.2f, %d sessions %.2f\n",
                    bench::median(ways[1].one) / bench::median(ways[2].one), sessions,
                    bench::median(ways[1].many) / bench::median(ways[2].many));
    } else {
        std::printf("HAProxy not installed: no comparison\n");
    }
    std::printf("relay VmRSS after the transfers: %ld KiB\n", bench::rss_kib(relay.pid));

    ::close(gen.in);
    ::waitpid(gen.pid, nullptr, 0);
    bench::stop(relay);
    return held == hosts ? 0 : 1;
}
