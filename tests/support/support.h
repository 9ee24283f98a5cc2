#pragma once
// Helpers for component and end-to-end tests on Linux: child processes, private X servers,
// waiting for conditions with deadlines, and locating the programs under test.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace rd::test {

using namespace std::chrono_literals;

// A child process with its standard output and error captured to files (standard input is
// /dev/null). It runs in a process group of its own; kill() and the destructor send SIGKILL to
// that whole group, and the destructor reaps the child. The child is also killed when the
// thread that started it ends (PR_SET_PDEATHSIG), so a crashed test leaves nothing behind:
// start long-lived processes from the test's own thread. Not thread-safe: one owner.
class Process {
public:
    struct Options {
        std::vector<std::string> argv;               // argv[0] is the program path
        std::map<std::string, std::string> env_set;  // added to / overriding the environment
        std::vector<std::string> env_unset;
        std::string cwd;         // empty: inherit
        bool new_netns = false;  // run inside a fresh network namespace (own loopback); root only
        // With new_netns: the loopback's MTU (0: the system's 64 KiB). 1500 gives the
        // namespace's connections Ethernet-sized segments, as programs on a real network see.
        int loopback_mtu = 0;
        // Join the network namespace of this running process (e.g. one started with
        // new_netns), so a test's host and viewer share one private loopback; 0: don't.
        int netns_of_pid = 0;
        std::vector<int> inherit_fds;  // descriptors (even close-on-exec ones) the child keeps
    };
    explicit Process(Options opts);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    bool running();
    // Waits for exit; returns the exit status (128 + signal when killed), or none on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void terminate();                 // SIGTERM to the program itself
    void kill();                      // SIGKILL to its process group
    std::string stdout_text() const;  // everything written so far
    std::string stderr_text() const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::string out_path_, err_path_;
};

// A private Xvfb server (-noreset, picked with -displayfd so the number is free). Stopped on
// destruction.
class Xvfb {
public:
    explicit Xvfb(int width = 1024, int height = 768, int depth = 24);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }  // e.g. ":57"

private:
    std::unique_ptr<Process> proc_;
    std::string display_;
};

// Runs `body` on a thread of its own; the destructor sets the flag `body` watches and joins it.
class BackgroundLoop {
public:
    explicit BackgroundLoop(std::function<void(const std::atomic<bool>& stop)> body)
        : thread_([this, body = std::move(body)] { body(stop_); }) {}
    ~BackgroundLoop() {
        stop_ = true;
        thread_.join();
    }
    BackgroundLoop(const BackgroundLoop&) = delete;
    BackgroundLoop& operator=(const BackgroundLoop&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, outside the kernel's ephemeral range so
// that no outgoing connection takes it before a program started with it binds it.
int free_port();

// A blocking connection to 127.0.0.1:`port` from the loopback address `source` (127.x.y.z),
// as a client at another address would come; its descriptor, or -1.
int connect_from(const std::string& source, int port);

// A private HAProxy (Debian's haproxy) running `config` (its text, with "{dir}" replaced by
// the folder of its own) in the foreground, with its command-line `options` besides;
// stopped on destruction. Throws when haproxy is
// missing. The caller waits for its frontends to accept; output() tells why they do not.
class HaProxy {
public:
    explicit HaProxy(const std::string& config, const std::vector<std::string>& options = {});
    ~HaProxy();
    HaProxy(const HaProxy&) = delete;
    HaProxy& operator=(const HaProxy&) = delete;
    std::string output() const { return proc_->stdout_text() + proc_->stderr_text(); }

private:
    std::unique_ptr<Process> proc_;
    std::string dir_;
};

// A private redis-server (Debian's redis-server), listening on 127.0.0.1 on a free port, with
// its folder of its own (removed on destruction) and no persistence. stop() and start() keep
// the port, so a test can take Redis away and bring it back empty. Fails the test (with a
// clear message) when redis-server is missing or does not answer.
class RedisServer {
public:
    RedisServer();
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    bool start();  // after stop(): the same port, empty
    void stop();
    // Sends one inline command ("FLUSHALL", "DBSIZE") and returns the reply line.
    std::string command(const std::string& line) const;

private:
    std::unique_ptr<Process> proc_;
    std::string dir_;
    int port_ = 0;
};

// Runs a command with /bin/sh -c, returns its standard output; `status` gets the exit status.
std::string run_capture(const std::string& command, int* status = nullptr);

// The id of the first window on `display` whose title matches `title_pattern` (xdotool's
// --name regular expression), polling until `timeout`; empty when none appeared.
std::string find_window(const std::string& display, const std::string& title_pattern,
                        std::chrono::milliseconds timeout);

// Directory of the native programs under test (host, viewer, relay), i.e. the bin/ folder of
// the build that built this test.
std::string native_bin_dir();
// Directory of the Windows .exe programs (env RD_WINDOWS_BIN_DIR), or none when not set.
std::optional<std::string> windows_bin_dir();
// The Wine prefix to use (env RD_WINEPREFIX), or none when not set.
std::optional<std::string> wine_prefix();

// Stops the prefix's wineserver and waits for it to end. Wine programs started afterwards get
// a new one, and with it a desktop on their own DISPLAY: a wineserver left over from an
// earlier test keeps the desktop, and so the screen, of the display it started on.
void restart_wine(const std::string& prefix);

}  // namespace rd::test
