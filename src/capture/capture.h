#pragma once
// The host's screen capture source: one LatestFrame record holding only the most recent
// frame, published by a platform backend and polled by the sessions.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace rd {

// Shared by reference counting between the capture source (writer) and every session
// (readers). `mutex` guards every field; hold it only to read fields or copy `pixels`, never
// across encoding, network I/O or a sleep. Once sequence > 0, pixels holds exactly
// width x height x 4 bytes of R, G, B, A rows with no padding.
struct LatestFrame {
    std::mutex mutex;
    std::vector<std::uint8_t> pixels;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t sequence = 0;  // frames published so far; 0 = none yet
};

// A CPU-readable view of one delivered frame, R, G, B, A byte order.
struct FrameView {
    const std::uint8_t* data = nullptr;
    std::size_t pitch = 0;  // bytes per row, at least width x 4
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The frame handler's state: a scratch array reused for padding removal, and the record.
// Calls to publish_frame on one handler must not overlap (backends serialise them).
class CaptureHandler {
public:
    explicit CaptureHandler(std::shared_ptr<LatestFrame> latest);
    ~CaptureHandler();
    CaptureHandler(const CaptureHandler&) = delete;
    CaptureHandler& operator=(const CaptureHandler&) = delete;

    const std::shared_ptr<LatestFrame>& latest() const { return latest_; }

private:
    friend void publish_frame(CaptureHandler& handler, const FrameView& frame);
    std::shared_ptr<LatestFrame> latest_;
    std::vector<std::uint8_t> scratch_;
    struct Pool;
    std::unique_ptr<Pool> pool_;  // worker pool for row copies
};

// Copies the frame into the LatestFrame (one frame-sized copy, pixels reused while the size
// holds) and adds 1 to sequence. Cannot fail.
void publish_frame(CaptureHandler& handler, const FrameView& frame);

// Blocks until a first frame has been published, polling every 16 ms; returns its size.
std::pair<std::uint64_t, std::uint64_t> wait_screen_size(LatestFrame& latest);
// The same, giving up with an error once `timeout` has passed without a frame.
Result<std::pair<std::uint64_t, std::uint64_t>> wait_screen_size(LatestFrame& latest,
                                                                 std::chrono::milliseconds timeout);

enum class CaptureBackend {
    Default,  // X11 on Linux, Windows.Graphics.Capture on Windows
    Gdi,      // Windows only: BitBlt of the primary monitor ("--capture gdi")
};

// Owns the capture's thread. While it lives the capture keeps going: a source that goes
// away (a monitor unplugged, a device lost, an X screen resized) is made again and frames
// continue into the same LatestFrame, at the new size if it changed. The host keeps it for
// the life of the process. Destroying it (tests do) stops the capture and joins the capture
// thread; the LatestFrame then keeps the last frame and its sequence no longer moves.
class CaptureHandle {
public:
    virtual ~CaptureHandle() = default;
};

struct CaptureStart {
    std::unique_ptr<CaptureHandle> handle;
    std::shared_ptr<LatestFrame> latest;
};

// Starts the platform capture of the primary monitor (the one holding (0, 0)). Blocks until
// capture has started or failed. With X11 and GDI the first frame has been published when
// it returns; with Windows.Graphics.Capture it follows when the platform delivers it. On
// Linux the X display is the one named by DISPLAY, and CaptureBackend::Gdi fails with
// ErrorKind::InvalidInput.
Result<CaptureStart> start_capture(CaptureBackend backend = CaptureBackend::Default);

}  // namespace rd
