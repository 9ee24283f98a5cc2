// relay_bench [--hosts N] [--mib M] [--runs R] [--sessions S] [--sources K]
//
// Starts the `relay` program on a free loopback port and relay_loadgen (both from this
// program's folder) with the descriptor limit raised to the hard limit, and reports:
//   - how many idle registered hosts the relay holds, and its resident memory (VmRSS) before
//     and with them (the hosts are spread over enough source addresses for the per-source cap);
//   - forwarding throughput, M MiB one way, median of R runs and their spread: through the
//     relay, through HAProxy in TCP mode with `option splice-auto` (when installed), and a
//     direct loopback copy, all between the same pair of endpoints in the same run, as ratios,
//     with three client patterns: this program's own (256 KiB calls, no-delay), the same in
//     8 KiB calls without no-delay, and a socat pair (`socat -u OPEN:/dev/zero,readbytes=..
//     STDOUT` into the writer's socket, `socat -u STDIN OPEN:/dev/null` on the reader's);
//   - S sessions at once through each: the aggregate against one session;
//   - the CPU seconds the relay and HAProxy spend per GiB they forward;
//   - what the relay holds for a viewer that takes 10 Mbit/s: the bytes between the host's
//     writes and the viewer's reads, less what the two clients' own sockets hold, in ms of
//     that rate.
// Everything runs on 127.0.0.0/8 and ends by itself.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "bench_util.h"
#include "host_probe.h"
#include "platform/console.h"
#include "protocol/wire.h"

namespace {

using bench::Clock;
using bench::die;
using bench::must;

// One way of joining a writer to a reader: `open(n)` gives n (writer, reader) pairs.
using Pairs = std::vector<std::pair<rd::Stream, rd::Stream>>;
using Opener = std::function<Pairs(int)>;

extern "C" char** environ;

// How a benchmark client moves its bytes.
enum class Pattern {
    Own,       // this program: 256 KiB calls, no-delay
    OwnSmall,  // this program in socat's manner: 8 KiB calls, no-delay off
    Socat,     // a socat pair, one process per end
};

// A child with `in` as its standard input and `out` as its standard output.
pid_t spawn_on(const std::vector<std::string>& argv, int in, int out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        die("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

std::string socat_path() {
    for (const char* p : {"/usr/bin/socat", "/usr/local/bin/socat"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

// Aggregate MiB/s of `n` copies of `total` bytes each at once.
double rate(const Opener& open, int n, std::size_t total, Pattern pattern) {
    Pairs pairs = open(n);
    if (pattern != Pattern::Own) {
        for (auto& [w, r] : pairs) {
            (void)w.set_nodelay(false);
            (void)r.set_nodelay(false);
        }
    }
    const auto t0 = Clock::now();
    if (pattern == Pattern::Socat) {
        static const std::string socat = socat_path();
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        std::vector<pid_t> writers, readers;
        for (auto& [w, r] : pairs) {
            writers.push_back(spawn_on(
                {socat, "-u", "OPEN:/dev/zero,readbytes=" + std::to_string(total), "STDOUT"}, null,
                w.native()));
            readers.push_back(spawn_on({socat, "-u", "STDIN", "OPEN:/dev/null"}, r.native(), null));
        }
        ::close(null);
        pairs.clear();  // the children hold the sockets now: a writer's exit ends its stream
        for (pid_t p : readers) ::waitpid(p, nullptr, 0);
        const auto t1 = Clock::now();
        for (pid_t p : writers) ::waitpid(p, nullptr, 0);
        const double secs = std::chrono::duration<double>(t1 - t0).count();
        return static_cast<double>(total) * n / (1024.0 * 1024.0) / secs;
    }
    const std::size_t chunk = pattern == Pattern::Own ? 256 * 1024 : 8 * 1024;
    std::vector<std::thread> threads;
    for (auto& [w, r] : pairs) {
        threads.emplace_back([&w, &r, total, chunk] { bench::copy_rate(w, r, total, chunk); });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(total) * n / (1024.0 * 1024.0) / secs;
}

int socket_int(int fd, int level, int name) {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
}

// A viewer that takes `bytes_per_second` through the relay while its host writes as fast as
// it may: the relay's share of the bytes between them (less what the two clients' own sockets
// hold), the median, p90 and largest of samples taken once the path has settled, how many, and
// the relay's receive minimum (two of the host leg's segments).
struct Held {
    std::size_t median, p90, most, minimum, samples;
};
Held held_for_paced_viewer(const Opener& relay, double bytes_per_second) {
    Pairs pairs = relay(1);
    auto& [host, viewer] = pairs.front();
    // Read before any bulk data, as the relay reads its own sockets' when it pairs them.
    const std::size_t mss =
        static_cast<std::size_t>(socket_int(host.native(), IPPROTO_TCP, TCP_MAXSEG));
    const int small = 16 * 1024;
    ::setsockopt(host.native(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The viewer's receive buffer is small too, but no smaller than two of its leg's segments:
    // on loopback (segments of tens of KiB) a window below that makes each delayed ack a
    // stall, the path then carries a fraction of the pace, and the reads below never catch up
    // to take a sample.
    const int viewer_buffer =
        std::max(small, 2 * socket_int(viewer.native(), IPPROTO_TCP, TCP_MAXSEG));
    ::setsockopt(viewer.native(), SOL_SOCKET, SO_RCVBUF, &viewer_buffer, sizeof viewer_buffer);
    std::atomic<std::size_t> written{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::vector<std::uint8_t> chunk(16384, 0x5A);
        while (!stop && host.write_all(chunk.data(), chunk.size())) written += chunk.size();
    });
    std::vector<std::uint8_t> buf(4096);
    std::size_t read = 0;
    std::vector<std::size_t> samples;
    const auto t0 = Clock::now();
    const auto settle = std::chrono::seconds(1), end = std::chrono::seconds(3);
    for (auto now = t0; now - t0 < end; now = Clock::now()) {
        // Reads as far as the pace allows by now, then samples.
        const double due = std::chrono::duration<double>(now - t0).count() * bytes_per_second;
        while (static_cast<double>(read) < due) {
            auto n = viewer.read_some(buf.data(), buf.size());
            if (!n || *n == 0) die("paced viewer read failed");
            read += *n;
        }
        if (now - t0 >= settle) {
            int outq = 0, inq = 0;
            ::ioctl(host.native(), SIOCOUTQ, &outq);
            ::ioctl(viewer.native(), SIOCINQ, &inq);
            const std::size_t w = written;
            // The writer counts a chunk once its write returned: up to one chunk more may be
            // in the host's socket already.
            const std::size_t outside = static_cast<std::size_t>(outq) + inq + read;
            samples.push_back(w + 16384 > outside ? w + 16384 - outside : 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    viewer.close();
    writer.join();
    std::sort(samples.begin(), samples.end());
    if (samples.empty()) return {0, 0, 0, 2 * mss, 0};
    return {samples[samples.size() / 2], samples[samples.size() * 9 / 10], samples.back(), 2 * mss,
            samples.size()};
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

    // Throughput with the hosts still held; the ways and patterns interleaved within each run.
    HAProxy haproxy;
    const bool have_haproxy = haproxy.start();
    const bool have_socat = !socat_path().empty();
    struct Result {
        std::vector<double> one, many, cpu_one;  // MiB/s; CPU s per GiB of the middle process
    };
    struct Way {
        const char* name;
        Opener open;
        pid_t middle;  // the forwarding process, or -1
        Result by[3];
    };
    std::vector<Way> ways = {{"direct loopback", direct(), -1, {}},
                             {"through the relay", through_relay(address), relay.pid, {}}};
    if (have_haproxy)
        ways.push_back({"through HAProxy (splice-auto)", haproxy.opener(), haproxy.child.pid, {}});
    const Pattern patterns[] = {Pattern::Own, Pattern::OwnSmall, Pattern::Socat};
    const char* pattern_names[] = {"own client, 256 KiB calls, no-delay",
                                   "own client, 8 KiB calls, no-delay off",
                                   "socat pair (/dev/zero -> /dev/null)"};
    const int n_patterns = have_socat ? 3 : 2;
    const std::size_t total = static_cast<std::size_t>(mib) << 20;
    const double gib = static_cast<double>(total) / double(1u << 30);
    for (int r = 0; r < runs; ++r) {
        for (int p = 0; p < n_patterns; ++p) {
            for (auto& w : ways) {
                const double c0 = w.middle > 0 ? rd::bench::cpu_seconds(w.middle) : 0;
                w.by[p].one.push_back(rate(w.open, 1, total, patterns[p]));
                if (w.middle > 0)
                    w.by[p].cpu_one.push_back((rd::bench::cpu_seconds(w.middle) - c0) / gib);
            }
            for (auto& w : ways)
                w.by[p].many.push_back(rate(w.open, sessions, total / sessions + 1, patterns[p]));
        }
    }
    auto spread = [](const std::vector<double>& v) {
        char b[64];
        std::snprintf(b, sizeof b, "%.0f..%.0f", *std::min_element(v.begin(), v.end()),
                      *std::max_element(v.begin(), v.end()));
        return std::string(b);
    };
    for (int p = 0; p < n_patterns; ++p) {
        std::printf("throughput, %s, %ld MiB one way, median of %d runs (MiB/s, min..max):\n",
                    pattern_names[p], mib, runs);
        const double direct_one = bench::median(ways[0].by[p].one);
        for (const auto& w : ways) {
            const Result& x = w.by[p];
            const double one = bench::median(x.one), many = bench::median(x.many);
            std::printf(
                "  %-30s 1 session %6.0f (%s; %.2f of direct)   %d sessions %6.0f (%s; %.2f of "
                "its 1 session)",
                w.name, one, spread(x.one).c_str(), one / direct_one, sessions, many,
                spread(x.many).c_str(), many / one);
            if (!x.cpu_one.empty()) std::printf("   CPU %.3f s/GiB", bench::median(x.cpu_one));
            std::printf("\n");
        }
        if (have_haproxy) {
            const Result &rl = ways[1].by[p], &hp = ways[2].by[p];
            std::printf(
                "  relay against HAProxy: 1 session %.2f (slowest of %d: %.2f), %d sessions "
                "%.2f; CPU per GiB %.2f of HAProxy's\n",
                bench::median(rl.one) / bench::median(hp.one), runs,
                *std::min_element(rl.one.begin(), rl.one.end()) / bench::median(hp.one), sessions,
                bench::median(rl.many) / bench::median(hp.many),
                bench::median(rl.cpu_one) / bench::median(hp.cpu_one));
        }
    }
    if (!have_haproxy) std::printf("HAProxy not installed: no comparison\n");
    if (!have_socat) std::printf("socat not installed: no socat pair\n");

    // Behind a 10 Mbit/s viewer: what the relay holds stays about 20 ms of that rate.
    const double slow = 10e6 / 8;
    const Held h = held_for_paced_viewer(through_relay(address), slow);
    // Each figure as it is, and beyond the socket's minimum (which the kernel may offer as a
    // window of up to twice as much: it doubles SO_RCVBUF for its bookkeeping).
    auto figure = [&](std::size_t bytes) {
        const std::size_t beyond = bytes > h.minimum ? bytes - h.minimum : 0;
        char buf[128];
        std::snprintf(buf, sizeof buf, "%.1f KiB (%.1f ms of the rate; beyond it %.1f ms)",
                      bytes / 1024.0, 1000.0 * bytes / slow, 1000.0 * beyond / slow);
        return std::string(buf);
    };
    if (h.samples == 0) {
        std::printf(
            "held by the relay for a viewer taking 10 Mbit/s: no sample, the viewer never kept "
            "its pace\n");
    } else {
        std::printf(
            "held by the relay for a viewer taking 10 Mbit/s, against the socket's minimum (a "
            "receive buffer of the host leg's two segments, %.1f KiB): median %s, p90 %s, most "
            "%s, of %zu samples\n",
            h.minimum / 1024.0, figure(h.median).c_str(), figure(h.p90).c_str(),
            figure(h.most).c_str(), h.samples);
    }
    std::printf("relay VmRSS after the transfers: %ld KiB\n", bench::rss_kib(relay.pid));

    ::close(gen.in);
    ::waitpid(gen.pid, nullptr, 0);
    bench::stop(relay);
    return held == hosts && h.samples > 0 ? 0 : 1;
}
