#pragma once
// The frame-arrival handling of the Windows.Graphics.Capture backend, apart from the
// platform: the pool re-creation on a size change, the serialising of frames, and the end
// of one capture on a failure or when the captured item closes (CaptureRecovery then makes
// a new capture with a new handler). capture_wgc.cpp supplies the platform steps; the tests
// supply recorded ones.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/capture.h"

namespace rd::capture {

struct PoolSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const PoolSize&) const = default;
};

// The platform operations of one frame arrival, called in this order while the frame is
// handled. Each frame taken by next_frame is released by the implementation when the next
// one is taken or when `finish_frame` is called.
class FrameSteps {
public:
    virtual ~FrameSteps() = default;
    // Takes the next frame from the pool; none when no frame is waiting. Gives the frame's
    // ContentSize.
    virtual Result<std::optional<PoolSize>> next_frame() = 0;
    virtual Status recreate_pool(PoolSize size) = 0;
    // Copies the frame's texture into a CPU-readable staging texture (one kept for as long as
    // the size stays) and maps it for reading. The view has the texture's width and height.
    virtual Result<FrameView> map_frame() = 0;
    // Unmaps and releases what map_frame and next_frame made.
    virtual void finish_frame() = 0;
    // Ends the capture thread's message loop.
    virtual void post_quit() = 0;
};

class WgcFrameHandler {
public:
    // `pool_size` is the size the frame pool was created with.
    WgcFrameHandler(std::shared_ptr<LatestFrame> latest, PoolSize pool_size);

    // One FrameArrived event. Frames never overlap: a second call waits for the first. While
    // nobody watches (LatestFrame::watchers) the frame is released without being mapped. A
    // failing step, or an exception from one (out of memory, a thread that cannot start),
    // ends the capture with that error; nothing propagates to the platform's thread.
    void on_frame_arrived(FrameSteps& steps) noexcept;
    // The captured item's Closed event (the monitor went away, the primary monitor changed):
    // the capture ends with an error saying so.
    void on_closed(FrameSteps& steps) noexcept;
    // The capture is being taken apart: waits for a frame still being handled and ignores
    // every later event. Posts nothing: the message loop has already ended.
    void shut_down();

    bool stopped() const { return stopped_.load(); }
    // The error that ended the capture, if one did (none after shut_down alone).
    std::optional<Error> error() const;

private:
    void handle_frame(FrameSteps& steps);
    void stop(FrameSteps& steps, Error error);

    mutable std::mutex mutex_;  // the handler's mutex; taken before the LatestFrame's
    CaptureHandler handler_;
    PoolSize last_size_;
    std::atomic<bool> stopped_{false};
    std::optional<Error> error_;
};

}  // namespace rd::capture
