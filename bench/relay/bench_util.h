#pragma once
// What the relay benchmarks share: starting a program with its output on a pipe, reading that
// output without blocking it, resident memory and open descriptors of a process, a client
// from a chosen loopback source address, and timing a copy between two streams.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what);
std::string own_dir();  // the folder of this program (the other programs are beside it)

// A child with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    int in = -1;   // our end of its stdin
    int out = -1;  // our end of its stdout
};
Child spawn(const std::vector<std::string>& argv);
void stop(Child& c);  // SIGTERM, then waits

// Reads a child's output on a thread, keeping the first lines and counting those that hold
// `counted` and the bytes, so the child never blocks on a full pipe.
class OutputReader {
public:
    OutputReader(int fd, std::string counted);
    ~OutputReader();
    // The first line that starts with `prefix`, within `timeout`.
    std::optional<std::string> line_starting(const std::string& prefix,
                                             std::chrono::seconds timeout);
    long counted() const { return count_.load(); }
    long bytes() const { return bytes_.load(); }  // read so far

private:
    void loop();
    int fd_;
    std::string counted_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> first_lines_;
    bool eof_ = false;
    std::atomic<long> count_{0};
    std::atomic<long> bytes_{0};
};

// Starts the relay program with `args` (after --listen 127.0.0.1:0); returns its port.
std::string start_relay(Child& relay, std::optional<OutputReader>& out,
                        const std::vector<std::string>& args = {});

long rss_kib(pid_t pid);
long open_descriptors(pid_t pid);
void raise_descriptor_limit();

// The stream, with no-delay on; ends the benchmark with `what` and the error when there is none.
rd::Stream must(rd::Result<rd::Stream> s, const char* what);

// A connection from 127.x.y.z (host order `source`), or an error.
rd::Result<rd::Stream> connect_from(std::uint32_t source, std::uint16_t port);

// Sends `total` bytes from `from` and reads them on `to`, `chunk` bytes a call; returns MiB/s.
double copy_rate(rd::Stream& from, rd::Stream& to, std::size_t total,
                 std::size_t chunk = 256 * 1024);

double median(std::vector<double> v);

}  // namespace bench
