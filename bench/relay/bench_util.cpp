#include "bench_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace bench {

void die(const std::string& what) {
    std::fprintf(stderr, "relay bench: %s\n", what.c_str());
    std::exit(1);
}

std::string own_dir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) die("cannot find own path");
    std::string p(buf, static_cast<std::size_t>(n));
    return p.substr(0, p.rfind('/'));
}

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

void stop(Child& c) {
    if (c.pid <= 0) return;
    ::kill(c.pid, SIGTERM);
    ::waitpid(c.pid, nullptr, 0);
    ::close(c.in);
    c.pid = -1;
}

OutputReader::OutputReader(int fd, std::string counted) : fd_(fd), counted_(std::move(counted)) {
    thread_ = std::thread([this] { loop(); });
}

OutputReader::~OutputReader() {
    if (thread_.joinable()) thread_.join();
}

std::optional<std::string> OutputReader::line_starting(const std::string& prefix,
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

void OutputReader::loop() {
    std::string pending;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        bytes_ += n;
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

std::string start_relay(Child& relay, std::optional<OutputReader>& out,
                        const std::vector<std::string>& args) {
    std::vector<std::string> argv{own_dir() + "/relay", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    relay = spawn(argv);
    out.emplace(relay.out, "зарегистрировано");
    auto banner = out->line_starting("RELAY: слушаю 127.0.0.1:", std::chrono::seconds(10));
    if (!banner) die("relay printed no banner");
    return banner->substr(banner->rfind(':') + 1);
}

long rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

long open_descriptors(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

void raise_descriptor_limit() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) die("setrlimit");
}

rd::Stream must(rd::Result<rd::Stream> s, const char* what) {
    if (!s) die(std::string(what) + ": " + rd::describe(s.error()));
    (void)s->set_nodelay(true);
    return std::move(*s);
}

rd::Result<rd::Stream> connect_from(std::uint32_t source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return rd::fail(rd::ErrorKind::Os, "socket");
    rd::Stream s(fd);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        return rd::fail(rd::ErrorKind::Os, "connect failed");
    }
    (void)s.set_nodelay(true);
    return s;
}

double copy_rate(rd::Stream& from, rd::Stream& to, std::size_t total, std::size_t chunk) {
    std::vector<std::uint8_t> out(chunk, 0x5A), in(chunk);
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

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace bench
