#pragma once
// Texts copied on the viewer's machine on their way to the host: the clipboard agent's thread
// posts them, the window loop, which owns the connection's writes, takes and sends them. Only
// the latest text waits: a newer copy replaces one not yet sent.
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace rd {

class ClipboardOutbox {
public:
    void post(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::optional<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(text_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<std::string> text_;
};

}  // namespace rd
