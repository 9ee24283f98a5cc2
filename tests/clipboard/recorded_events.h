#pragma once
// What a clipboard agent under test reported: each copy it passed on, and how many copies it
// held back as too large. Its events() are handed to start_clipboard; the agent's thread calls
// them while the test reads.
#include <mutex>
#include <string>
#include <vector>

#include "clipboard/clipboard.h"

namespace rd::test {

class RecordedEvents {
public:
    ClipboardEvents events(bool current_too = false) {
        ClipboardEvents e;
        e.current_too = current_too;
        e.changed = [this](std::string t) {
            std::lock_guard lock(mutex_);
            changes_.push_back(std::move(t));
        };
        e.too_large = [this] {
            std::lock_guard lock(mutex_);
            ++too_large_;
        };
        return e;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        changes_.clear();
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    int too_large_count() {
        std::lock_guard lock(mutex_);
        return too_large_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> changes_;
    int too_large_ = 0;
};

}  // namespace rd::test
