#pragma once
// Text from the host's clipboard on its way to the viewer. The clipboard agent's thread posts
// it and wakes the session through the LatestFrame's condition variable; the session's thread,
// which owns the connection's writes, takes it and sends it between Frames. Only the latest
// text waits: a newer copy replaces one not yet sent.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "capture/capture.h"

namespace rd {

class ClipboardMailbox {
public:
    // Any thread. Wakes whoever waits on `latest`.
    void post(std::string text, LatestFrame& latest) {
        {
            std::lock_guard lock(mutex_);
            text_ = std::move(text);
            pending_.store(true, std::memory_order_release);
        }
        // Taking the lock once orders the store before the session's next check.
        { std::lock_guard lock(latest.mutex); }
        latest.changed.notify_all();
    }
    bool pending() const { return pending_.load(std::memory_order_acquire); }
    std::optional<std::string> take() {
        std::lock_guard lock(mutex_);
        pending_.store(false, std::memory_order_relaxed);
        return std::exchange(text_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<std::string> text_;
    std::atomic<bool> pending_{false};
};

}  // namespace rd
