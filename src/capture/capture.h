#pragma once
// The host's screen capture source: one LatestFrame record holding only the most recent
// frame, published by a platform backend and polled by the sessions.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace rd {

// Shared by reference counting between the capture source (writer) and every session
// (readers). `mutex` guards every field; hold it only to read fields or take a reference on
// `pixels`, never across encoding, network I/O or a sleep. Once sequence > 0, pixels points
// to exactly width x height x 4 bytes of R, G, B, A rows with no padding.
//
// Each published frame is a new immutable array: a reader keeps the reference it took for as
// long as it needs the frame (a session keeps the last frame it sent), without copying it and
// without holding the lock. The capture recycles an array once nobody refers to it any more.
//
// `changed` is notified (all waiters) after every publish. Waiters wait on it with `mutex`;
// a thread that changes a waiter's own condition may notify it too (spurious wake-ups are
// harmless, since every waiter re-checks what it waits for).
//
// The capture works only while somebody watches: `watchers` counts the FrameWatch objects
// alive (a session each). With none, a backend skips its grabs and sets `paused` once it has
// skipped one, so the record's frame may be older than the screen; the first watcher to come
// wakes it (through `changed`, and `wake` for a backend that waits elsewhere) and waits for
// the fresh frame, after which the backend clears `paused`.
struct LatestFrame {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;  // null until the first frame
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t sequence = 0;  // frames published so far; 0 = none yet
    std::size_t watchers = 0;
    bool paused = false;
    // Set by a backend before any watcher comes; called with `mutex` held when the first
    // watcher finds the capture paused. Must not block.
    std::function<void()> wake;
};

// How long a new watcher waits at most for the fresh frame of a paused capture; past it the
// session starts from the frame the record holds.
inline constexpr std::chrono::milliseconds FRESH_FRAME_WAIT{2000};

// Keeps the capture going for as long as it lives: a session holds one. Taking the first one
// of a paused capture waits, up to `fresh_wait`, for the frame that shows the screen as it is.
class FrameWatch {
public:
    explicit FrameWatch(std::shared_ptr<LatestFrame> latest,
                        std::chrono::milliseconds fresh_wait = FRESH_FRAME_WAIT);
    ~FrameWatch();
    FrameWatch(const FrameWatch&) = delete;
    FrameWatch& operator=(const FrameWatch&) = delete;

private:
    std::shared_ptr<LatestFrame> latest_;
};

// For a backend's capture thread, before each grab. With nobody watching, marks the capture
// paused and returns true: the grab is to be skipped. A backend that skipped grabs makes its
// next one at once and calls end_pause when the record shows the screen as it is (the grab
// published, or found equal to the frame the record holds).
bool skip_unwatched(LatestFrame& latest);
// The same, for a backend that polls: with nobody watching, marks the capture paused and
// blocks until a watcher comes or `stop` holds (checked whenever `changed` is notified);
// true when it paused.
bool wait_while_unwatched(LatestFrame& latest, const std::function<bool()>& stop);
// After the fresh frame of a resumed capture has been published: clears `paused` and wakes
// the watcher waiting for it.
void end_pause(LatestFrame& latest);
// Wakes whatever waits on `changed` (a paused backend's thread when it is to stop).
void notify_frame_waiters(LatestFrame& latest);

// A CPU-readable view of one delivered frame, R, G, B, A byte order.
struct FrameView {
    const std::uint8_t* data = nullptr;
    std::size_t pitch = 0;  // bytes per row, at least width x 4
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The frame handler's state: the arrays it publishes (recycled once no reader holds them), and
// the record. Calls to publish_frame on one handler must not overlap (backends serialise them).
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
    // Arrays published so far and still worth reusing; an entry that only this list refers to
    // is free. At most FRAME_ARRAYS_KEPT entries.
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> arrays_;
    std::size_t next_replaced_ = 0;
    struct Pool;
    std::unique_ptr<Pool> pool_;  // worker pool for row copies
};

// How many frame arrays a handler keeps for reuse. Readers that still hold older frames keep
// those alive on their own; the handler then allocates and forgets the oldest of its list.
inline constexpr std::size_t FRAME_ARRAYS_KEPT = 4;

// Copies the frame, without row padding, into a free array (one frame-sized copy, made before
// the lock is taken; no allocation while a free array of the size exists), makes it the
// LatestFrame's pixels, adds 1 to sequence and wakes every waiter on `changed`. Cannot fail.
void publish_frame(CaptureHandler& handler, const FrameView& frame);

// Blocks until a first frame has been published (waiting on `changed`); returns its size.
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
