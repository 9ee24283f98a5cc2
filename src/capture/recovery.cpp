#include "capture/recovery.h"

#include <string>

#include "platform/console.h"

namespace rd::capture {

CaptureRecovery::CaptureRecovery(RecoveryOptions options) : options_(std::move(options)) {
    if (!options_.report) options_.report = [](std::string_view line) { print_line(line); };
}

void CaptureRecovery::run(CaptureSource& source) {
    while (!stop_requested()) {
        SourceEnd end = source.run();
        if (end.why == SourceEnd::Why::Stopped || stop_requested()) return;
        if (end.why == SourceEnd::Why::Resized) {
            auto opened = source.open();
            if (opened) continue;
            // The new size cannot be captured: from here on, as a lost source.
            end.error = std::move(opened.error());
        }
        options_.report("HOST: захват экрана прервался (" + end.error.message +
                        "). Перезапуск захвата…");
        for (;;) {
            if (!wait(options_.retry_delay)) return;
            if (source.open()) break;
        }
    }
}

void CaptureRecovery::request_stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stop_signal_.notify_all();
}

bool CaptureRecovery::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

bool CaptureRecovery::wait(std::chrono::milliseconds delay) {
    if (options_.wait) return options_.wait(delay) && !stop_requested();
    std::unique_lock lock(mutex_);
    return !stop_signal_.wait_for(lock, delay, [&] { return stop_; });
}

}  // namespace rd::capture
