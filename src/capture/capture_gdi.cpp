// GDI capture: BitBlt of the monitor that holds (0, 0) into a top-down 32-bit DIB section
// about every 16 ms while somebody watches, with the pointer drawn in, published only when
// the bytes differ from the last published frame. With nobody watching the thread sleeps
// until a watcher comes. For Windows without Windows.Graphics.Capture.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "capture/pixels.h"
#include "capture/windows_backends.h"
#include "platform/win_error.h"

namespace rd {

namespace {

constexpr auto GRAB_INTERVAL = std::chrono::milliseconds(16);

Error last_error(const char* what) { return windows_call_error(what, GetLastError()); }

// The screen DC, a memory DC and the DIB section selected into it.
class GdiTarget {
public:
    GdiTarget() = default;
    ~GdiTarget() { release(); }
    GdiTarget(const GdiTarget&) = delete;
    GdiTarget& operator=(const GdiTarget&) = delete;

    // Makes the target for `rect`. On failure nothing is left: the target is empty, grab
    // fails, and its rectangle matches no monitor, so the caller's next look makes it again.
    Status create(const RECT& rect) {
        release();
        const int width = rect.right - rect.left, height = rect.bottom - rect.top;
        screen_ = GetDC(nullptr);
        if (!screen_) return fail(last_error("GetDC"));
        memory_ = CreateCompatibleDC(screen_);
        if (!memory_) return fail(failed("CreateCompatibleDC"));
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;  // top row first
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        bitmap_ = CreateDIBSection(memory_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!bitmap_ || !bits) return fail(failed("CreateDIBSection"));
        old_ = SelectObject(memory_, bitmap_);
        if (!old_ || old_ == HGDI_ERROR) {
            old_ = nullptr;
            return fail(failed("SelectObject"));
        }
        bits_ = static_cast<std::uint8_t*>(bits);
        rect_ = rect;
        width_ = width;
        height_ = height;
        return {};
    }

    // Copies the screen and draws the pointer; false if the copy failed (for example while
    // a secure desktop is shown).
    bool grab() {
        if (!bits_) return false;
        if (!BitBlt(memory_, 0, 0, width_, height_, screen_, rect_.left, rect_.top,
                    SRCCOPY | CAPTUREBLT)) {
            return false;
        }
        draw_pointer();
        GdiFlush();
        return true;
    }

    const RECT& rect() const { return rect_; }
    std::uint8_t* bits() const { return bits_; }
    std::size_t bytes() const { return std::size_t(width_) * height_ * 4; }
    std::uint32_t width() const { return static_cast<std::uint32_t>(width_); }
    std::uint32_t height() const { return static_cast<std::uint32_t>(height_); }

private:
    void draw_pointer() {
        CURSORINFO cursor{};
        cursor.cbSize = sizeof cursor;
        if (!GetCursorInfo(&cursor) || !(cursor.flags & CURSOR_SHOWING) || !cursor.hCursor) return;
        ICONINFO icon{};
        if (!GetIconInfo(cursor.hCursor, &icon)) return;
        DrawIconEx(memory_, cursor.ptScreenPos.x - static_cast<int>(icon.xHotspot) - rect_.left,
                   cursor.ptScreenPos.y - static_cast<int>(icon.yHotspot) - rect_.top,
                   cursor.hCursor, 0, 0, 0, nullptr, DI_NORMAL);
        if (icon.hbmMask) DeleteObject(icon.hbmMask);
        if (icon.hbmColor) DeleteObject(icon.hbmColor);
    }

    // The error of the call that failed, after taking down what was made before it.
    Error failed(const char* what) {
        Error e = last_error(what);
        release();
        return e;
    }

    void release() {
        if (memory_ && old_) SelectObject(memory_, old_);
        if (bitmap_) DeleteObject(bitmap_);
        if (memory_) DeleteDC(memory_);
        if (screen_) ReleaseDC(nullptr, screen_);
        screen_ = memory_ = nullptr;
        bitmap_ = nullptr;
        old_ = nullptr;
        bits_ = nullptr;
        rect_ = RECT{};
        width_ = height_ = 0;
    }

    RECT rect_{};
    int width_ = 0, height_ = 0;
    HDC screen_ = nullptr;
    HDC memory_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    std::uint8_t* bits_ = nullptr;
};

Result<RECT> primary_rect() {
    HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONULL);
    if (!monitor) return fail(ErrorKind::Other, "no monitor contains the desktop point (0, 0)");
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) return fail(last_error("GetMonitorInfoW"));
    return info.rcMonitor;
}

bool same_rect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

class GdiCapture final : public CaptureHandle {
public:
    explicit GdiCapture(std::shared_ptr<LatestFrame> latest) : handler_(std::move(latest)) {}

    ~GdiCapture() override {
        stop_.store(true);
        notify_frame_waiters(*handler_.latest());  // a capture paused for want of watchers
        if (thread_.joinable()) thread_.join();
    }

    Status start() {
        std::promise<Status> started;
        auto report = started.get_future();
        thread_ = std::thread([this, &started] { run(started); });
        Status s = report.get();
        if (!s) thread_.join();
        return s;
    }

private:
    void run(std::promise<Status>& started) {
        GdiTarget target;
        {
            auto rect = primary_rect();
            if (!rect) return started.set_value(fail(rect.error()));
            if (auto s = target.create(*rect); !s) return started.set_value(std::move(s));
            if (!target.grab()) return started.set_value(fail(last_error("BitBlt")));
            publish(target);
        }
        started.set_value({});

        LatestFrame& latest = *handler_.latest();
        auto next = std::chrono::steady_clock::now();
        bool resumed = false;  // grabs were skipped: the record may be stale
        while (!stop_.load()) {
            // Nobody watches: no grab, no comparison, no wake-up until a watcher comes.
            if (wait_while_unwatched(latest, [this] { return stop_.load(); })) {
                resumed = true;
                next = std::chrono::steady_clock::now() - GRAB_INTERVAL;  // grab at once
                continue;
            }
            next += GRAB_INTERVAL;
            std::this_thread::sleep_until(next);
            if (auto now = std::chrono::steady_clock::now(); now > next + GRAB_INTERVAL) {
                next = now;  // fell behind: do not try to catch up
            }
            // Follow a change of the monitor's size or position; a target that could not be
            // made is tried again at the next grab.
            if (auto rect = primary_rect(); rect && !same_rect(*rect, target.rect())) {
                if (!target.create(*rect)) continue;
                last_.clear();
            }
            if (!target.grab()) continue;
            if (last_.size() != target.bytes() ||
                std::memcmp(last_.data(), target.bits(), last_.size()) != 0) {
                publish(target);
            }
            // The record now shows the screen as it is, whether or not it had changed.
            if (resumed) end_pause(latest);
            resumed = false;
        }
    }

    // Keeps the grabbed bytes for the next comparison, then publishes them as R, G, B, A.
    void publish(GdiTarget& target) {
        last_.assign(target.bits(), target.bits() + target.bytes());
        const std::size_t pitch = std::size_t{target.width()} * 4;
        capture::bgrx_to_rgba(target.bits(), pitch, target.width(), target.height());
        publish_frame(handler_, FrameView{target.bits(), pitch, target.width(), target.height()});
    }

    CaptureHandler handler_;
    std::vector<std::uint8_t> last_;  // the last published frame as grabbed (B, G, R, X)
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

Result<CaptureStart> start_gdi_capture() {
    auto latest = std::make_shared<LatestFrame>();
    auto capture = std::make_unique<GdiCapture>(latest);
    if (auto s = capture->start(); !s) return fail(s.error());
    return CaptureStart{std::move(capture), std::move(latest)};
}

}  // namespace rd
