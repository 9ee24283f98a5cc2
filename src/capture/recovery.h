#pragma once
// Keeping a capture going when its source goes away, apart from the platform. A backend
// wraps its capture (the X11 grab, the Windows.Graphics.Capture session) as a CaptureSource;
// CaptureRecovery runs it on the backend's capture thread and opens it again whenever it
// ends. Frames keep going to the same LatestFrame, so a capture re-made at another size ends
// the sessions as any size change does, and viewers connect again at the new size.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/error.h"

namespace rd::capture {

struct SourceEnd {
    enum class Why {
        Stopped,  // request_stop was called
        Resized,  // the captured area changed: open again at once, at the new size
        Lost,     // the source went away or failed (monitor gone, device lost, grab refused)
    };
    Why why = Why::Stopped;
    Error error;  // for Lost: what ended the capture
};

// One platform capture that can be made again after it ended. Both calls run on the
// recovery's thread.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // Makes the capture (device, item, grab target, ...) and starts its frames. Fails when
    // no capture can be had now; nothing of it is left behind then.
    virtual Status open() = 0;
    // Delivers frames until the capture ends or a stop is asked for, takes down what open
    // made, and says why it returned.
    virtual SourceEnd run() = 0;
};

struct RecoveryOptions {
    // The wait before each attempt to open a lost source again.
    std::chrono::milliseconds retry_delay{1000};
    // Where the one line about a lost capture goes; the host's console by default.
    std::function<void(std::string_view)> report;
    // Waits `delay` or until the stop; false when stopped. Tests record the waits instead;
    // by default the recovery waits on its own condition variable.
    std::function<bool(std::chrono::milliseconds)> wait;
};

// Thread-safe: run on the capture thread, request_stop and stop_requested from any.
class CaptureRecovery {
public:
    explicit CaptureRecovery(RecoveryOptions options = {});

    // Runs `source`, whose first open has already succeeded, until a stop: a Resized end
    // opens it again at once and says nothing; a Lost end, or a resized source that cannot
    // be opened, is reported once ("HOST: захват экрана прервался (...)"), then each
    // attempt to open it again follows a wait of retry_delay, for as long as opening fails.
    void run(CaptureSource& source);

    // Makes run return after the source's current run (which the caller makes return) or
    // wait. Idempotent.
    void request_stop();
    bool stop_requested() const;

private:
    bool wait(std::chrono::milliseconds delay);

    RecoveryOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable stop_signal_;
    bool stop_ = false;
};

}  // namespace rd::capture
