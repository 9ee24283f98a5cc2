#pragma once
// What the host measurements share: the host's CPU time and resident memory from /proc, a
// connection inside the host's network namespace, and a viewer that reads Frames, keeps the
// screen, and tells when a watched pixel takes a watched value. Linux only.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/tile.h"
#include "platform/net.h"
#include "protocol/wire.h"
#include "secure/handshake.h"

namespace rd::bench {

using Clock = std::chrono::steady_clock;

inline double cpu_seconds(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches (voluntary and not) of every thread of the process so far: what its
// threads' sleeps and wake-ups cost shows here.
inline std::uint64_t context_switches(int pid) {
    std::uint64_t n = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(task.path() / "status");
        for (std::string line; std::getline(f, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                n += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    return n;
}

inline long rss_kib(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

inline Result<Stream> connect_in_netns_of(int pid, const std::string& address) {
    Result<Stream> result = fail(ErrorKind::Other, "no namespace");
    std::thread([&] {
        int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        if (::setns(fd, CLONE_NEWNET) == 0) result = connect_tcp(address);
        ::close(fd);
    }).join();
    return result;
}

// Reads Frames on a thread of its own. With `apply` it keeps the screen and can watch a
// pixel; without, it only counts (a cheap extra viewer).
class Viewer {
public:
    // With `secure`, the viewer runs the password handshake and reads the session's records.
    explicit Viewer(Stream s, bool apply = true,
                    std::optional<secure::SecureOptions> secure = std::nullopt)
        : stream_(std::move(s)), apply_(apply), secure_(std::move(secure)) {}
    ~Viewer() { stop(); }
    bool start() {
        Result<ServerMsg> hello = fail(ErrorKind::Other, "no Hello");
        if (secure_) {
            auto first = secure::read_host_first_frame(stream_, std::chrono::seconds(10));
            if (!first || !first->secure) return false;
            auto session = secure::viewer_handshake(stream_, *first, *secure_);
            if (!session) return false;
            records_.emplace(std::move(session->reader));
            auto opened = records_->recv(stream_, 64);
            if (!opened || opened->end) return false;
            hello = decode_server_msg(opened->message);
        } else {
            hello = recv_server_msg(stream_, 64);
        }
        if (!hello || !std::holds_alternative<ServerMsg::Hello>(hello->value)) return false;
        auto h = std::get<ServerMsg::Hello>(hello->value);
        w_ = h.w;
        screen_.assign(std::uint64_t{h.w} * h.h, 0);
        cap_ = max_server_msg_payload(h.w, h.h);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        stream_.shutdown_both();
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t bytes() const { return bytes_.load(); }
    std::uint64_t frames() const { return frames_.load(); }
    // Arms a watch: the time at which pixel (x, y) first shows `rgb`.
    void watch(int x, int y, std::uint32_t rgb) {
        std::lock_guard lock(mutex_);
        watch_index_ = static_cast<std::size_t>(y) * w_ + x;
        watch_value_ = rgb;
        seen_.reset();
    }
    std::optional<Clock::time_point> wait_seen(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return seen_.has_value(); });
        return seen_;
    }
    // Called with each Frame's wire size and tiles, on the reading thread.
    void on_frame(std::function<void(std::size_t, const ServerMsg::Frame&)> f) {
        std::lock_guard lock(mutex_);
        on_frame_ = std::move(f);
    }

private:
    void run() {
        for (;;) {
            std::span<const std::uint8_t> payload;
            std::size_t wire = 0;
            Result<std::vector<std::uint8_t>> plain = std::vector<std::uint8_t>{};
            if (records_) {
                auto opened = records_->recv(stream_, cap_);
                if (!opened || opened->end) return;
                payload = opened->message;
                wire = rd::frame_size(secure::RecordReader::max_record(payload.size()));
            } else {
                plain = recv_frame(stream_, cap_);
                if (!plain) return;
                payload = *plain;
                wire = rd::frame_size(payload.size());
            }
            const auto now = Clock::now();
            bytes_ += wire;
            if (!apply_) {
                ++frames_;
                continue;
            }
            auto msg = decode_server_msg(payload);
            if (!msg) return;
            auto* frame = std::get_if<ServerMsg::Frame>(&msg->value);
            if (frame == nullptr) continue;
            ++frames_;
            std::lock_guard lock(mutex_);
            for (const auto& t : frame->tiles) apply_tile(screen_, w_, t);
            if (on_frame_) on_frame_(wire, *frame);
            if (!seen_ && watch_index_ < screen_.size() && screen_[watch_index_] == watch_value_) {
                seen_ = now;
                cv_.notify_all();
            }
        }
    }
    Stream stream_;
    bool apply_;
    std::optional<secure::SecureOptions> secure_;
    std::optional<secure::RecordReader> records_;
    std::thread thread_;
    std::uint64_t w_ = 0, cap_ = 0;
    std::vector<std::uint32_t> screen_;
    std::atomic<std::uint64_t> bytes_{0}, frames_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t watch_index_ = SIZE_MAX;
    std::uint32_t watch_value_ = 0;
    std::optional<Clock::time_point> seen_;
    std::function<void(std::size_t, const ServerMsg::Frame&)> on_frame_;
};

}  // namespace rd::bench
