#pragma once
// A small RFB 3.8 client for measuring an outside server (x11vnc) as a reference: no security,
// a shared session, 32-bit true colour (0x00RRGGBB, little-endian), Zlib or Raw rectangles, and
// an incremental update request after each update. It keeps no screen: it only tells when a
// watched pixel first shows a watched value. Linux only.
#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "support.h"

namespace rd::bench {

class RfbProbe {
public:
    explicit RfbProbe(Stream s) : stream_(std::move(s)) { inflateInit(&z_); }
    ~RfbProbe() {
        stop();
        inflateEnd(&z_);
    }
    RfbProbe(const RfbProbe&) = delete;
    RfbProbe& operator=(const RfbProbe&) = delete;

    // The handshake, then the reading thread. Returns an error text, or empty.
    std::string start() {
        char version[12];
        if (!stream_.read_exact(version, 12)) return "no version";
        if (std::memcmp(version, "RFB 003.", 8) != 0) return "not an RFB server";
        if (!stream_.write_all("RFB 003.008\n", 12)) return "cannot write";
        std::uint8_t count = 0;
        if (!stream_.read_exact(&count, 1) || count == 0) return "no security types";
        std::vector<std::uint8_t> types(count);
        if (!stream_.read_exact(types.data(), count)) return "no security types";
        if (std::find(types.begin(), types.end(), 1) == types.end()) return "no open access";
        const std::uint8_t none = 1;
        if (!stream_.write_all(&none, 1)) return "cannot write";
        std::uint8_t result[4];
        if (!stream_.read_exact(result, 4) || be32(result) != 0) return "refused";
        const std::uint8_t shared = 1;
        if (!stream_.write_all(&shared, 1)) return "cannot write";
        std::uint8_t init[24];
        if (!stream_.read_exact(init, 24)) return "no server init";
        w_ = be16(init);
        h_ = be16(init + 2);
        std::vector<char> name(be32(init + 20) & 0xFFFF);
        if (!stream_.read_exact(name.data(), name.size())) return "no server name";

        const std::uint8_t format[20] = {0, 0,   0, 0,   32, 24, 0, 1, 0, 255,
                                         0, 255, 0, 255, 16, 8,  0, 0, 0, 0};
        const std::uint8_t encodings[12] = {2, 0, 0, 2, 0, 0, 0, 6, 0, 0, 0, 0};
        if (!stream_.write_all(format, sizeof format) ||
            !stream_.write_all(encodings, sizeof encodings) || !request(false))
            return "cannot write";
        thread_ = std::thread([this] { run(); });
        return {};
    }

    void stop() {
        stream_.shutdown_both();
        if (thread_.joinable()) thread_.join();
    }

    // Arms a watch: the time at which pixel (x, y) first shows `rgb`.
    void watch(int x, int y, std::uint32_t rgb) {
        std::lock_guard lock(mutex_);
        wx_ = x;
        wy_ = y;
        value_ = rgb;
        seen_.reset();
    }
    std::optional<Clock::time_point> wait_seen(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return seen_.has_value(); });
        return seen_;
    }
    std::uint64_t updates() const { return updates_; }
    // Why the reading thread ended, when it did on what the server sent.
    std::string ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    static std::uint32_t be16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
    static std::uint32_t be32(const std::uint8_t* p) {
        return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    }

    bool fail(const std::string& why) {
        std::lock_guard lock(mutex_);
        ended_ = why;
        return false;
    }

    bool request(bool incremental) {
        const std::uint8_t r[10] = {3,
                                    std::uint8_t(incremental ? 1 : 0),
                                    0,
                                    0,
                                    0,
                                    0,
                                    std::uint8_t(w_ >> 8),
                                    std::uint8_t(w_),
                                    std::uint8_t(h_ >> 8),
                                    std::uint8_t(h_)};
        return bool(stream_.write_all(r, sizeof r));
    }

    bool skip(std::size_t n) {
        std::uint8_t buf[4096];
        while (n > 0) {
            const std::size_t k = std::min(n, sizeof buf);
            if (!stream_.read_exact(buf, k)) return false;
            n -= k;
        }
        return true;
    }

    // One rectangle's pixels into `pixels_`.
    bool rect_pixels(std::uint32_t w, std::uint32_t h, std::int32_t encoding) {
        const std::size_t size = std::size_t{w} * h * 4;
        pixels_.resize(size);
        if (encoding == 0) return bool(stream_.read_exact(pixels_.data(), size));
        if (encoding != 6) return fail("a rectangle of encoding " + std::to_string(encoding));
        std::uint8_t len[4];
        if (!stream_.read_exact(len, 4)) return false;
        const std::size_t n = be32(len);
        if (n > size + size / 2 + 1024) return fail("a Zlib rectangle larger than any deflate");
        packed_.resize(n);
        if (!stream_.read_exact(packed_.data(), n)) return false;
        z_.next_in = packed_.data();
        z_.avail_in = static_cast<uInt>(n);
        z_.next_out = pixels_.data();
        z_.avail_out = static_cast<uInt>(size);
        while (z_.avail_out > 0) {
            const int r = inflate(&z_, Z_SYNC_FLUSH);
            if (r != Z_OK) return fail("a Zlib rectangle that does not inflate");
        }
        // What the server's flush left behind (an empty block) holds no pixels.
        while (z_.avail_in > 0) {
            std::uint8_t rest[64];
            z_.next_out = rest;
            z_.avail_out = sizeof rest;
            const int r = inflate(&z_, Z_SYNC_FLUSH);
            if ((r != Z_OK && r != Z_BUF_ERROR) || z_.avail_out != sizeof rest)
                return fail("a Zlib rectangle longer than its pixels");
            if (r == Z_BUF_ERROR) break;
        }
        z_.avail_out = 0;
        return z_.avail_out == 0;
    }

    void run() {
        for (;;) {
            std::uint8_t type = 0;
            if (!stream_.read_exact(&type, 1)) return;
            if (type == 0) {
                std::uint8_t head[3];
                if (!stream_.read_exact(head, 3)) return;
                const std::uint32_t rects = be16(head + 1);
                for (std::uint32_t i = 0; i < rects; ++i) {
                    std::uint8_t r[12];
                    if (!stream_.read_exact(r, 12)) return;
                    const std::uint32_t x = be16(r), y = be16(r + 2), w = be16(r + 4),
                                        h = be16(r + 6);
                    if (x + w > w_ || y + h > h_) {
                        fail("a rectangle outside the screen");
                        return;
                    }
                    if (!rect_pixels(w, h, static_cast<std::int32_t>(be32(r + 8)))) return;
                    std::lock_guard lock(mutex_);
                    if (seen_ || wx_ < int(x) || wx_ >= int(x + w) || wy_ < int(y) ||
                        wy_ >= int(y + h))
                        continue;
                    const std::uint8_t* p = pixels_.data() + ((wy_ - y) * w + (wx_ - x)) * 4;
                    const std::uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
                    if (v == value_) {
                        seen_ = Clock::now();
                        cv_.notify_all();
                    }
                }
                ++updates_;
                if (!request(true)) return;
            } else if (type == 1) {
                std::uint8_t head[5];
                if (!stream_.read_exact(head, 5) || !skip(std::size_t{be16(head + 3)} * 6)) return;
            } else if (type == 2) {
            } else if (type == 3) {
                std::uint8_t head[7];
                if (!stream_.read_exact(head, 7) || !skip(be32(head + 3))) return;
            } else {
                fail("a message of type " + std::to_string(type));
                return;
            }
        }
    }

    Stream stream_;
    z_stream z_{};
    std::uint32_t w_ = 0, h_ = 0;
    std::vector<std::uint8_t> pixels_, packed_;
    std::thread thread_;
    std::atomic<std::uint64_t> updates_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    int wx_ = -1, wy_ = -1;
    std::uint32_t value_ = 0;
    std::optional<Clock::time_point> seen_;
    std::string ended_;
};

}  // namespace rd::bench
