#pragma once
// The viewer's side of a session for tests: reads the host's messages on a thread of its own
// after Hello, hands them out one at a time with a deadline, and reassembles the screen from
// the tiles of every Frame taken. Portable: used by component tests on both platforms and by
// the end-to-end tests.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "protocol/messages.h"

namespace rd::test {

class FrameReceiver {
public:
    // Starts reading `reader`, the read handle of a connection whose Hello was `hello`.
    FrameReceiver(Stream reader, ServerMsg::Hello hello);
    ~FrameReceiver() { close(); }
    FrameReceiver(const FrameReceiver&) = delete;
    FrameReceiver& operator=(const FrameReceiver&) = delete;

    // The next message, or none when none arrived before the deadline or the stream ended.
    // A Frame's tiles are applied to screen() before it is returned.
    std::optional<ServerMsg> next(std::chrono::milliseconds timeout);
    // 0x00RRGGBB, as assembled from every Frame taken with next.
    const std::vector<std::uint32_t>& screen() const { return screen_; }

    // Shuts the connection down in both directions (on Windows this does not wake the
    // blocked read; the host closing its side does).
    void shutdown() { reader_.shutdown_both(); }
    // Shuts down, waits for the reading thread and closes the handle.
    void close();

private:
    void run();

    Stream reader_;
    ServerMsg::Hello hello_;
    std::vector<std::uint32_t> screen_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<ServerMsg> queue_;
    bool ended_ = false;
};

}  // namespace rd::test
