#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace rd::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string temp_dir() {
    const char* t = std::getenv("TMPDIR");
    return (t && *t) ? t : "/tmp";
}

// Creates an empty temporary file and returns its path.
std::string make_temp_file(const char* tag) {
    std::string templ = temp_dir() + "/rd-test-" + tag + "-XXXXXX";
    int fd = mkstemp(templ.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed: " + std::string(std::strerror(errno)));
    close(fd);
    return templ;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The child's environment: ours, less `unset`, plus `set`.
std::vector<std::string> build_env(const Process::Options& o) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& k : o.env_unset) env.erase(k);
    for (const auto& [k, v] : o.env_set) env[k] = v;
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Resolves a program name through PATH the way the shell would; done before fork so the
// child runs only async-signal-safe calls.
std::string resolve_program(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& kv : env)
        if (kv.rfind("PATH=", 0) == 0) path = kv.substr(5);
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string cand = (dir.empty() ? "." : dir) + "/" + name;
        if (access(cand.c_str(), X_OK) == 0) return cand;
    }
    return name;  // execve fails and the child reports it
}

void child_fail(const char* what) {
    // Only async-signal-safe calls here: write the reason to the captured stderr.
    const char* err = std::strerror(errno);
    (void)!write(2, what, std::strlen(what));
    (void)!write(2, ": ", 2);
    (void)!write(2, err, std::strlen(err));
    (void)!write(2, "\n", 1);
    _exit(127);
}

// Brings up the loopback interface of the current (fresh) network namespace, with `mtu` when
// it is not 0.
bool loopback_up(int mtu) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, "lo", 3);
    bool ok = true;
    if (mtu > 0) {
        ifr.ifr_mtu = mtu;
        ok = ioctl(s, SIOCSIFMTU, &ifr) == 0;
    }
    ok = ok && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(s);
    return ok;
}

int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

Process::Process(Options opts) {
    if (opts.argv.empty()) throw std::invalid_argument("Process: empty argv");
    out_path_ = make_temp_file("out");
    err_path_ = make_temp_file("err");

    // Everything the child needs is prepared here: after fork it may only make system calls.
    const std::vector<std::string> env = build_env(opts);
    const std::string program = resolve_program(opts.argv[0], env);
    std::vector<char*> argv, envp;
    for (auto& a : opts.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (const auto& kv : env) envp.push_back(const_cast<char*>(kv.c_str()));
    envp.push_back(nullptr);

    int out_fd = open(out_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    int err_fd = open(err_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out_fd < 0 || err_fd < 0 || null_fd < 0)
        throw std::runtime_error("Process: cannot open output files");
    int netns_fd = -1;
    if (opts.netns_of_pid > 0) {
        const std::string ns = "/proc/" + std::to_string(opts.netns_of_pid) + "/ns/net";
        netns_fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (netns_fd < 0) {
            close(out_fd);
            close(err_fd);
            close(null_fd);
            throw std::runtime_error("Process: cannot open " + ns);
        }
    }
    const pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0) {
        const int fork_errno = errno;
        close(out_fd);
        close(err_fd);
        close(null_fd);
        if (netns_fd >= 0) close(netns_fd);
        throw std::runtime_error("fork failed: " + std::string(std::strerror(fork_errno)));
    }
    if (pid == 0) {
        // Own process group, so kill() reaches whatever the program starts in turn.
        setpgid(0, 0);
        // Dies with the test process (when the thread that started it ends, to be exact).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        if (dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
        for (int fd : opts.inherit_fds)
            if (fcntl(fd, F_SETFD, 0) < 0) child_fail("keeping a descriptor open");
        if (opts.new_netns) {
            if (unshare(CLONE_NEWNET) != 0) child_fail("unshare(CLONE_NEWNET)");
            if (!loopback_up(opts.loopback_mtu)) child_fail("bringing up lo");
        }
        if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0) child_fail("setns");
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) child_fail("chdir");
        // The test's signal mask and ignored signals must not leak into the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execve(program.c_str(), argv.data(), envp.data());
        child_fail(program.c_str());
    }
    close(out_fd);
    close(err_fd);
    close(null_fd);
    if (netns_fd >= 0) close(netns_fd);
    pid_ = pid;
    // Also from this side, so that a kill right after the constructor reaches the group.
    setpgid(pid_, pid_);
}

Process::~Process() {
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    } else if (pid_ > 0) {
        // The program is gone; anything it left in its group goes with it.
        ::kill(-pid_, SIGKILL);
    }
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
}

bool Process::running() {
    if (status_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = decode_status(st);
        return false;
    }
    return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    wait_until([&] { return !running(); }, timeout, std::chrono::milliseconds(5));
    return status_;
}

void Process::terminate() {
    if (!status_) ::kill(pid_, SIGTERM);
}

void Process::kill() {
    if (!status_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }
}

std::string Process::stdout_text() const { return read_file(out_path_); }
std::string Process::stderr_text() const { return read_file(err_path_); }

Xvfb::Xvfb(int width, int height, int depth) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const std::string screen =
        std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    Process::Options o;
    o.argv = {"Xvfb",     "-displayfd", std::to_string(fds[1]),
              "-noreset", "-nolisten",  "tcp",
              "-screen",  "0",          screen};
    o.inherit_fds = {fds[1]};
    try {
        proc_ = std::make_unique<Process>(std::move(o));
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    close(fds[1]);

    // Xvfb writes the display number once it accepts connections.
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (poll(&p, 1, left > 0 ? left : 0) <= 0) continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;  // Xvfb exited without a display
        line.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    auto nl = line.find('\n');
    if (nl == std::string::npos || nl == 0)
        throw std::runtime_error("Xvfb did not start: " + proc_->stderr_text());
    display_ = ":" + line.substr(0, nl);
}

Xvfb::~Xvfb() {
    if (!proc_) return;
    proc_->terminate();
    if (!proc_->wait(std::chrono::seconds(5))) proc_->kill();
}

int connect_from(const std::string& source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {
// A socket bound to 127.0.0.1:`port` (without SO_REUSEADDR, as a listener would), or -1.
int bound_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}
}  // namespace

// The kernel's pick for port 0 comes from the ephemeral range, the same range every outgoing
// connection on the machine takes its local port from. Between this call and the moment a
// program binds the port, a connection of any test running beside this one may take it
// ("Address already in use"). So the port comes from outside that range, where nothing is
// handed out on its own, at random so that tests running side by side rarely meet.
int free_port() {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    low = std::clamp(low, 1024, 65536);
    high = std::clamp(high, low - 1, 65535);
    const int below = low - 1024, above = 65535 - high;
    if (below + above > 0) {
        thread_local std::mt19937 rng{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
        std::uniform_int_distribution<int> pick(0, below + above - 1);
        for (int tries = 0; tries < 200; ++tries) {
            const int k = pick(rng);
            const int port = k < below ? 1024 + k : high + 1 + (k - below);
            if (const int fd = bound_to(port); fd >= 0) {
                ::close(fd);
                return port;
            }
        }
    }
    const int fd = bound_to(0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int port =
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
    ::close(fd);
    return port;
}

namespace {
std::string make_temp_dir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}
}  // namespace

HaProxy::HaProxy(const std::string& config, const std::vector<std::string>& options) {
    if (run_capture("command -v haproxy").empty())
        throw std::runtime_error("haproxy is not installed (Debian package haproxy)");
    dir_ = make_temp_dir("rd-haproxy");
    std::string text = config;
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir_);
    std::ofstream(dir_ + "/haproxy.cfg") << text;
    std::vector<std::string> argv = {"haproxy", "-db"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-f", dir_ + "/haproxy.cfg"});
    proc_ = std::make_unique<Process>(Process::Options{.argv = argv, .cwd = dir_});
}

HaProxy::~HaProxy() {
    proc_->kill();
    proc_->wait(std::chrono::seconds(5));
    run_capture("rm -rf '" + dir_ + "'");
}

RedisServer::RedisServer() {
    if (run_capture("command -v redis-server").empty())
        throw std::runtime_error("redis-server is not installed (Debian package redis-server)");
    dir_ = make_temp_dir("rd-redis");
    // The port picked may be taken by the time redis binds it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        if (start()) return;
    }
    throw std::runtime_error("redis-server did not start; its output:\n" +
                             (proc_ ? proc_->stdout_text() + proc_->stderr_text() : ""));
}

RedisServer::~RedisServer() {
    stop();
    if (!dir_.empty()) run_capture("rm -rf '" + dir_ + "'");
}

bool RedisServer::start() {
    stop();
    proc_ = std::make_unique<Process>(
        Process::Options{.argv = {"redis-server", "--port", std::to_string(port_), "--bind",
                                  "127.0.0.1", "--dir", dir_, "--save", "", "--appendonly", "no",
                                  "--protected-mode", "no", "--daemonize", "no", "--logfile", ""},
                         .cwd = dir_});
    return wait_until([&] { return proc_->running() && command("PING") == "+PONG"; },
                      std::chrono::seconds(10), std::chrono::milliseconds(20));
}

void RedisServer::stop() {
    if (!proc_) return;
    proc_->kill();
    proc_->wait(std::chrono::seconds(5));
    proc_.reset();
}

std::string RedisServer::command(const std::string& line) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port_));
    std::string reply;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = line + "\r\n";
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
            char c;
            while (::recv(fd, &c, 1, 0) == 1 && c != '\n') reply += c;
        }
    }
    ::close(fd);
    if (!reply.empty() && reply.back() == '\r') reply.pop_back();
    return reply;
}

std::string run_capture(const std::string& command, int* status) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int st = pclose(f);
    if (status) *status = st < 0 ? -1 : decode_status(st);
    return out;
}

std::string find_window(const std::string& display, const std::string& title_pattern,
                        std::chrono::milliseconds timeout) {
    std::string id;
    wait_until(
        [&] {
            int st = 0;
            id = run_capture(
                "DISPLAY=" + display + " xdotool search --name '" + title_pattern + "' 2>/dev/null",
                &st);
            return st == 0 && !id.empty();
        },
        timeout, std::chrono::milliseconds(50));
    return id.substr(0, id.find('\n'));
}

std::string native_bin_dir() { return RD_NATIVE_BIN_DIR; }

namespace {
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}
}  // namespace

std::optional<std::string> windows_bin_dir() { return env_value("RD_WINDOWS_BIN_DIR"); }
std::optional<std::string> wine_prefix() { return env_value("RD_WINEPREFIX"); }

void restart_wine(const std::string& prefix) {
    run_capture("WINEPREFIX='" + prefix + "' wineserver -k >/dev/null 2>&1; WINEPREFIX='" + prefix +
                "' wineserver -w >/dev/null 2>&1");
}

}  // namespace rd::test
