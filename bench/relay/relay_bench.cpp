// relay_bench [--hosts N] [--mib M] [--sources K]
//
// Starts the `relay` program on a free loopback port and relay_loadgen (both from this
// program's folder) with the descriptor limit raised to the hard limit, and reports:
//   - how many idle registered hosts the relay holds, and its resident memory (VmRSS) before
//     and with them;
//   - forwarding throughput through the relay (host -> viewer, M MiB) against a direct
//     loopback TCP copy of the same size in the same run, as a ratio.
// Everything runs on 127.0.0.0/8 and ends by itself.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/net.h"
#include "protocol/wire.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string own_dir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) die("cannot find own path");
    std::string p(buf, static_cast<std::size_t>(n));
    return p.substr(0, p.rfind('/'));
}

// A child with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1;   // our end of its stdin
    int out = -1;  // our end of its stdout
};

Child spawn(const std::vector<std::string>& argv) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child c;
    if (posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        die("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    c.in = in_pipe[1];
    c.out = out_pipe[0];
    return c;
}

// Reads a child's output on a thread, keeping the last lines and counting those that hold
// `counted`, so the child never blocks on a full pipe.
class OutputReader {
public:
    OutputReader(int fd, std::string counted) : fd_(fd), counted_(std::move(counted)) {
        thread_ = std::thread([this] { loop(); });
    }
    ~OutputReader() {
        if (thread_.joinable()) thread_.join();
    }
    // The first line that starts with `prefix`, within `timeout`.
    std::optional<std::string> line_starting(const std::string& prefix,
                                             std::chrono::seconds timeout) {
        const auto end = Clock::now() + timeout;
        while (Clock::now() < end) {
            {
                std::lock_guard lock(mu_);
                for (const auto& l : first_lines_) {
                    if (l.rfind(prefix, 0) == 0) return l;
                }
                if (eof_) return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    long counted() const { return count_.load(); }

private:
    void loop() {
        std::string pending;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0, eol;
            while ((eol = pending.find('\n', start)) != std::string::npos) {
                std::string line = pending.substr(start, eol - start);
                if (line.find(counted_) != std::string::npos) ++count_;
                std::lock_guard lock(mu_);
                if (first_lines_.size() < 16) first_lines_.push_back(std::move(line));
                start = eol + 1;
            }
            pending.erase(0, start);
        }
        std::lock_guard lock(mu_);
        eof_ = true;
    }
    int fd_;
    std::string counted_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> first_lines_;
    bool eof_ = false;
    std::atomic<long> count_{0};
};

long rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Sends `total` bytes from `from` and reads them on `to`; returns MiB/s.
double copy_rate(rd::Stream& from, rd::Stream& to, std::size_t total) {
    std::vector<std::uint8_t> out(64 * 1024, 0x5A), in(64 * 1024);
    const auto t0 = Clock::now();
    std::thread writer([&] {
        for (std::size_t sent = 0; sent < total; sent += out.size()) {
            if (!from.write_all(out.data(), std::min(out.size(), total - sent)))
                die("write failed");
        }
    });
    for (std::size_t got = 0; got < total;) {
        auto n = to.read_some(in.data(), in.size());
        if (!n || *n == 0) die("read failed");
        got += *n;
    }
    writer.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return static_cast<double>(total) / (1024.0 * 1024.0) / secs;
}

rd::Stream must(rd::Result<rd::Stream> s, const char* what) {
    if (!s) die(std::string(what) + ": " + rd::describe(s.error()));
    (void)s->set_nodelay(true);
    return std::move(*s);
}

double relay_rate(const std::string& address, std::size_t total, int round) {
    const std::string id = "bench-" + std::to_string(round);
    auto host = must(rd::connect_tcp(address), "host connect");
    if (!rd::send_msg(host, rd::RelayRequest{
                                rd::RelayRequest::Host{id, "", "bench", "linux x86_64", "0.2.0"}}))
        die("host request");
    if (auto r = rd::recv_relay_reply(host); !r || !r->positive()) die("host not registered");
    auto viewer = must(rd::connect_tcp(address), "viewer connect");
    if (!rd::send_msg(viewer, rd::RelayRequest{rd::RelayRequest::Viewer{id, ""}}))
        die("viewer request");
    if (auto r = rd::recv_relay_reply(viewer); !r || !r->positive()) die("viewer not paired");
    if (auto r = rd::recv_relay_reply(host); !r || !r->positive()) die("host not paired");
    return copy_rate(host, viewer, total);
}

double direct_rate(std::size_t total) {
    auto listener = rd::Listener::bind("127.0.0.1", 0);
    if (!listener) die("listen: " + rd::describe(listener.error()));
    auto client = must(rd::connect_tcp("127.0.0.1:" + std::to_string(listener->local_port())),
                       "direct connect");
    auto server = must(listener->accept(), "accept");
    return copy_rate(client, server, total);
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = rd::command_line_args(argc, argv);
    const long hosts = std::atol(rd::arg_value(args, "--hosts").value_or("10000").c_str());
    const long mib = std::atol(rd::arg_value(args, "--mib").value_or("1024").c_str());
    const int sources = std::atoi(rd::arg_value(args, "--sources").value_or("4").c_str());
    rd::init_sockets();

    // Both children inherit the raised limit.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) die("setrlimit");
    if (lim.rlim_cur < static_cast<rlim_t>(hosts + 64)) {
        die("descriptor hard limit " + std::to_string(lim.rlim_cur) + " is below " +
            std::to_string(hosts + 64));
    }

    const std::string dir = own_dir();
    Child relay = spawn({dir + "/relay", "--listen", "127.0.0.1:0"});
    OutputReader relay_out(relay.out, "зарегистрировано");
    auto banner = relay_out.line_starting("RELAY: слушаю 127.0.0.1:", std::chrono::seconds(10));
    if (!banner) die("relay printed no banner");
    const std::string port = banner->substr(banner->rfind(':') + 1);
    const std::string address = "127.0.0.1:" + port;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long rss_idle = rss_kib(relay.pid);

    const auto t0 = Clock::now();
    Child gen =
        spawn({dir + "/relay_loadgen", port, std::to_string(hosts), std::to_string(sources)});
    OutputReader gen_out(gen.out, "ready");
    auto ready = gen_out.line_starting("ready ", std::chrono::seconds(120));
    if (!ready) die("load generator did not finish");
    const long held = std::atol(ready->c_str() + 6);
    const double reg_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rss_loaded = rss_kib(relay.pid);

    std::printf(
        "idle registered hosts held: %ld of %ld (registered in %.2f s, %ld registration lines)\n",
        held, hosts, reg_secs, relay_out.counted());
    std::printf("relay VmRSS: %ld KiB at start, %ld KiB with the hosts: %.2f KiB per host\n",
                rss_idle, rss_loaded,
                held > 0 ? static_cast<double>(rss_loaded - rss_idle) / held : 0.0);

    // Throughput with the hosts still held; best of three interleaved rounds each.
    const std::size_t total = static_cast<std::size_t>(mib) << 20;
    double best_relay = 0, best_direct = 0;
    for (int round = 0; round < 3; ++round) {
        best_direct = std::max(best_direct, direct_rate(total));
        best_relay = std::max(best_relay, relay_rate(address, total, round));
    }
    std::printf(
        "throughput, %ld MiB one way: direct loopback %.0f MiB/s, through the relay %.0f MiB/s, "
        "ratio relay/direct %.2f\n",
        mib, best_direct, best_relay, best_relay / best_direct);
    const long rss_end = rss_kib(relay.pid);
    std::printf("relay VmRSS after the transfers: %ld KiB\n", rss_end);

    ::close(gen.in);
    ::waitpid(gen.pid, nullptr, 0);
    ::kill(relay.pid, SIGTERM);
    ::waitpid(relay.pid, nullptr, 0);
    return held == hosts ? 0 : 1;
}
