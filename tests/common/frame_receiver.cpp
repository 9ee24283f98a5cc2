#include "frame_receiver.h"

#include "codec/tile.h"
#include "protocol/wire.h"

namespace rd::test {

FrameReceiver::FrameReceiver(Stream reader, ServerMsg::Hello hello)
    : reader_(std::move(reader)), hello_(hello), screen_(std::uint64_t{hello.w} * hello.h, 0) {
    thread_ = std::thread([this] { run(); });
}

void FrameReceiver::close() {
    if (!thread_.joinable()) return;
    reader_.shutdown_both();
    thread_.join();
    reader_.close();
}

void FrameReceiver::run() {
    const std::uint64_t cap = max_server_msg_payload(hello_.w, hello_.h);
    for (;;) {
        auto m = recv_server_msg(reader_, cap);
        std::lock_guard lock(mutex_);
        if (!m) {
            ended_ = true;
            arrived_.notify_all();
            return;
        }
        queue_.push_back(std::move(*m));
        arrived_.notify_all();
    }
}

std::optional<ServerMsg> FrameReceiver::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [&] { return !queue_.empty() || ended_; }))
        return std::nullopt;
    if (queue_.empty()) return std::nullopt;
    ServerMsg m = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (const auto* frame = std::get_if<ServerMsg::Frame>(&m.value)) {
        for (const Tile& t : frame->tiles) apply_tile(screen_, hello_.w, t);
    }
    return m;
}

}  // namespace rd::test
