// X11 capture: the monitor that holds (0, 0), grabbed with XShm (XGetImage without it),
// a frame published at start and then, while somebody watches, whenever XDamage reports a
// change or the pointer moved or changed shape; with nobody watching, nothing is grabbed. The
// pointer image (XFixes) is drawn into every frame. A change of the screen's or the monitor's size,
// and a grab the server refuses, end the grab target; CaptureRecovery makes a new one. The X server
// going away ends the host.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib's macro; our Status is rd::Status

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/capture.h"
#include "capture/pixels.h"
#include "capture/recovery.h"
#include "platform/console.h"

namespace rd {

namespace {

using Clock = std::chrono::steady_clock;

// At most one grab per interval, and the pointer is looked up at this rate too.
constexpr auto GRAB_INTERVAL = std::chrono::milliseconds(16);
// With XInput 2 the server says when a device moves the pointer, so a still screen is looked
// at only this often: for warps, which raise no motion, and to see whether to stop.
constexpr auto IDLE_WAKE = std::chrono::milliseconds(250);
// While nobody watches nothing is grabbed; the events are still read, and this often the
// capture looks whether a watcher came.
constexpr auto PAUSED_WAKE = std::chrono::milliseconds(50);

// X protocol errors on the capture's own connections are recorded instead of ending the
// process (Xlib's default handler exits). Errors on every other connection go to the
// handler that was installed before ours.
std::mutex g_error_mutex;
std::map<Display*, int> g_last_error;  // capture display -> last error code, 0 = none
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
    {
        std::lock_guard lock(g_error_mutex);
        auto it = g_last_error.find(display);
        if (it != g_last_error.end()) {
            it->second = event->error_code;
            return 0;
        }
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// The connection to the X server is gone (the server ended, or closed the connection): no
// frame and no input can follow. Xlib would print its own text and exit; the host says
// what was lost on its console instead and ends with status 1. Covers every connection of
// the process, the input injector's too: when the server ends, each connection's thread
// lands here at about the same time, and only the first says so; the others wait for the
// process to end, since Xlib must not go on with a dead connection.
int on_x_io_error(Display* display) {
    static std::atomic<bool> reported{false};
    if (reported.exchange(true)) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    const std::string name = display ? DisplayString(display) : "";
    report_fatal(Error{ErrorKind::Other,
                       "the connection to the X display " + name +
                           " was lost (the X server ended or closed it); the screen can no "
                           "longer be captured",
                       0});
    flush_console();
    std::_Exit(1);
}

void watch_errors(Display* display) {
    static std::once_flag installed;
    std::call_once(installed, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
    std::lock_guard lock(g_error_mutex);
    g_last_error[display] = 0;
}

void unwatch_errors(Display* display) {
    std::lock_guard lock(g_error_mutex);
    g_last_error.erase(display);
}

// Returns the last recorded error code of `display` and clears it; XSync first so that
// errors of requests already sent have arrived.
int take_error(Display* display) {
    XSync(display, False);
    std::lock_guard lock(g_error_mutex);
    return std::exchange(g_last_error[display], 0);
}

struct Rect {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

std::string display_name() {
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

// The rectangle of the RandR monitor that holds (0, 0), else the whole root window.
Rect primary_rect(Display* display, Window root, bool have_randr) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(display, root, &attrs);
    Rect whole{0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height)};
    if (!have_randr) return whole;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    Rect found = whole;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        if (m.x <= 0 && m.y <= 0 && m.x + m.width > 0 && m.y + m.height > 0 && m.width > 0 &&
            m.height > 0) {
            // Clip to the root window, so the grab never reaches outside it.
            Rect r{std::max(m.x, 0), std::max(m.y, 0), 0, 0};
            r.width = static_cast<unsigned>(std::min(m.x + m.width, attrs.width) - r.x);
            r.height = static_cast<unsigned>(std::min(m.y + m.height, attrs.height) - r.y);
            found = r;
            break;
        }
    }
    if (monitors) XRRFreeMonitors(monitors);
    return found;
}

Error x_error(std::string what) { return Error{ErrorKind::Other, std::move(what), 0}; }

// The grab target: one XImage of the capture rectangle, in a shared-memory segment when
// XShm works, else in memory of our own filled by XGetSubImage.
class Grabber {
public:
    Grabber(Display* display, Window root, bool try_shm) : display_(display), root_(root) {
        try_shm_ = try_shm;
    }
    ~Grabber() { release(); }
    Grabber(const Grabber&) = delete;
    Grabber& operator=(const Grabber&) = delete;

    Status create(const Rect& rect) {
        release();
        rect_ = rect;
        const int screen = DefaultScreen(display_);
        Visual* visual = DefaultVisual(display_, screen);
        const int depth = DefaultDepth(display_, screen);
        if ((depth != 24 && depth != 32) || visual->red_mask != 0xFF0000 ||
            visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
            return fail(x_error("the X screen's pixel format is not 24-bit RGB (depth " +
                                std::to_string(depth) + ")"));
        }
        if (try_shm_ && create_shm(visual, depth)) return {};
        try_shm_ = false;
        image_ = XCreateImage(display_, visual, depth, ZPixmap, 0, nullptr, rect.width, rect.height,
                              32, 0);
        if (!image_) return fail(x_error("XCreateImage failed"));
        image_->data = static_cast<char*>(
            std::calloc(static_cast<std::size_t>(image_->bytes_per_line), rect.height));
        if (!image_->data) return fail(x_error("out of memory for the capture image"));
        return check_format();
    }

    // Fills the image with the current screen content; false if the server refused.
    bool grab() {
        if (shm_) {
            const bool ok = XShmGetImage(display_, root_, image_, rect_.x, rect_.y, AllPlanes);
            return ok && take_error(display_) == 0;
        }
        XGetSubImage(display_, root_, rect_.x, rect_.y, rect_.width, rect_.height, AllPlanes,
                     ZPixmap, image_, 0, 0);
        return take_error(display_) == 0;
    }

    XImage* image() const { return image_; }
    const Rect& rect() const { return rect_; }
    bool uses_shm() const { return shm_; }

private:
    bool create_shm(Visual* visual, int depth) {
        image_ = XShmCreateImage(display_, visual, depth, ZPixmap, nullptr, &info_, rect_.width,
                                 rect_.height);
        if (!image_) return false;
        const std::size_t bytes = static_cast<std::size_t>(image_->bytes_per_line) * rect_.height;
        info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (info_.shmid >= 0) {
            info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
            if (info_.shmaddr == reinterpret_cast<char*>(-1)) info_.shmaddr = nullptr;
        }
        info_.readOnly = False;
        bool attached = false;
        if (info_.shmaddr) {
            // A server on another machine cannot attach our segment: that is reported as
            // an X error, and we fall back to XGetImage.
            attached = XShmAttach(display_, &info_) && take_error(display_) == 0;
        }
        if (info_.shmid >= 0) shmctl(info_.shmid, IPC_RMID, nullptr);  // freed once detached
        if (!attached || !check_format()) {
            if (attached) XShmDetach(display_, &info_);
            if (info_.shmaddr) shmdt(info_.shmaddr);
            image_->data = nullptr;
            XDestroyImage(image_);
            image_ = nullptr;
            info_ = {};
            return false;
        }
        shm_ = true;
        return true;
    }

    Status check_format() {
        if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst) {
            return fail(x_error("the X server's image format is not 32-bit little-endian"));
        }
        return {};
    }

    void release() {
        if (!image_) return;
        if (shm_) {
            XShmDetach(display_, &info_);
            XSync(display_, False);
            shmdt(info_.shmaddr);
            image_->data = nullptr;
        }
        XDestroyImage(image_);  // frees our own buffer in the XGetImage case
        image_ = nullptr;
        shm_ = false;
        info_ = {};
    }

    Display* display_;
    Window root_;
    bool try_shm_ = true;
    bool shm_ = false;
    XShmSegmentInfo info_{};
    XImage* image_ = nullptr;
    Rect rect_;
};

class X11Capture final : public CaptureHandle, public capture::CaptureSource {
public:
    X11Capture(Display* display, std::shared_ptr<LatestFrame> latest)
        : display_(display), root_(DefaultRootWindow(display)), handler_(std::move(latest)) {}

    ~X11Capture() override {
        recovery_.request_stop();
        if (thread_.joinable()) thread_.join();
        grabber_.reset();
        unwatch_errors(display_);
        XCloseDisplay(display_);
    }

    // Sets up the extensions and the grab target and publishes the first frame.
    Status setup() {
        watch_errors(display_);
        int error_base = 0;
        if (!XDamageQueryExtension(display_, &damage_event_base_, &error_base)) {
            return fail(x_error("the X server lacks the DAMAGE extension"));
        }
        int major = 0, minor = 0;
        XDamageQueryVersion(display_, &major, &minor);

        int randr_event = 0, randr_error = 0;
        have_randr_ = XRRQueryExtension(display_, &randr_event, &randr_error) &&
                      XRRQueryVersion(display_, &major, &minor) &&
                      (major > 1 || (major == 1 && minor >= 5));
        randr_event_base_ = randr_event;

        int fixes_error = 0;
        have_fixes_ = XFixesQueryExtension(display_, &fixes_event_base_, &fixes_error) &&
                      XFixesQueryVersion(display_, &major, &minor) && major >= 1;

        grabber_ = std::make_unique<Grabber>(display_, root_, XShmQueryExtension(display_));
        if (auto s = grabber_->create(primary_rect(display_, root_, have_randr_)); !s) {
            return s;
        }

        damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
        if (have_fixes_) XFixesSelectCursorInput(display_, root_, XFixesDisplayCursorNotifyMask);
        if (have_fixes_) watch_pointer_motion();
        if (have_randr_) XRRSelectInput(display_, root_, RRScreenChangeNotifyMask);
        if (int code = take_error(display_); code != 0 || !damage_) {
            return fail(x_error("the X server refused the damage watch (X error " +
                                std::to_string(code) + ")"));
        }
        // The server reports the whole root as damaged when the watch is made; the first
        // frame covers that, so clear it and drop the notification already queued.
        XDamageSubtract(display_, damage_, None, None);
        XSync(display_, False);
        XEvent dropped;
        while (XCheckTypedEvent(display_, damage_event_base_ + XDamageNotify, &dropped)) {
        }
        if (!capture_frame()) return fail(x_error("the X server refused the screen grab"));
        return {};
    }

    void start() {
        thread_ = std::thread([this] { recovery_.run(*this); });
    }

    // A new grab target at the monitor's current rectangle, and its first frame.
    Status open() override {
        if (auto s = grabber_->create(primary_rect(display_, root_, have_randr_)); !s) return s;
        XDamageSubtract(display_, damage_, None, None);
        if (!capture_frame()) return fail(x_error("the X server refused the screen grab"));
        return {};
    }

    capture::SourceEnd run() override {
        auto next_grab = Clock::now() + GRAB_INTERVAL;
        bool changed = false;
        bool skipped = false;
        while (!recovery_.stop_requested()) {
            if (skip_unwatched(*handler_.latest())) {
                // The damage is left as it is, so the server sends no more notifications of
                // it; the pointer is not looked up.
                skipped = true;
                if (XPending(display_) == 0) {
                    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
                    poll(&fd, 1, static_cast<int>(PAUSED_WAKE.count()));
                }
                bool ignored = false;
                if (drain_events(ignored)) return {capture::SourceEnd::Why::Resized, {}};
                pointer_dirty_ = false;
                continue;
            }
            if (skipped) {
                // A watcher came: the screen as it is now, at once.
                skipped = false;
                changed = true;
                next_grab = Clock::now();
            }
            auto timeout = have_xi_ ? IDLE_WAKE : GRAB_INTERVAL;
            if (changed) {
                timeout = until(next_grab);
            } else if (pointer_dirty_) {
                timeout = until(next_pointer_poll_);
            }
            if (XPending(display_) == 0) {
                pollfd fd{ConnectionNumber(display_), POLLIN, 0};
                poll(&fd, 1, static_cast<int>(timeout.count()));
            }
            if (drain_events(changed)) return {capture::SourceEnd::Why::Resized, {}};
            changed |= pointer_moved();
            if (changed && Clock::now() >= next_grab) {
                changed = false;
                next_grab = Clock::now() + GRAB_INTERVAL;
                // Clear the damage before grabbing: changes made during the grab raise a
                // new notification and so a new frame.
                XDamageSubtract(display_, damage_, None, None);
                if (!capture_frame()) {
                    // A screen that shrank refuses the old rectangle before its event comes.
                    if (!(primary_rect(display_, root_, have_randr_) == grabber_->rect()))
                        return {capture::SourceEnd::Why::Resized, {}};
                    return {capture::SourceEnd::Why::Lost,
                            x_error("the X server refused the screen grab")};
                }
                end_pause(*handler_.latest());
            }
        }
        return {};
    }

    // Handles every queued event; sets `changed` if the screen content changed. True when
    // the monitor's rectangle changed, which needs a new grab target.
    bool drain_events(bool& changed) {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == damage_event_base_ + XDamageNotify) {
                changed = true;
            } else if (have_fixes_ && event.type == fixes_event_base_ + XFixesCursorNotify) {
                changed = true;
            } else if (have_xi_ && event.type == GenericEvent &&
                       event.xcookie.extension == xi_opcode_) {
                pointer_dirty_ = true;  // a raw motion: look the pointer up at the next chance
            } else if (have_randr_ && event.type == randr_event_base_ + RRScreenChangeNotify) {
                XRRUpdateConfiguration(&event);
                if (!(primary_rect(display_, root_, have_randr_) == grabber_->rect())) return true;
                changed = true;
            }
        }
        return false;
    }

    // Raw motion events from every pointer device, XTest's included, so the pointer is
    // looked up only after it moved. Without XInput 2 it is polled every GRAB_INTERVAL.
    void watch_pointer_motion() {
        int event = 0, error = 0;
        if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error)) return;
        int major = 2, minor = 0;
        if (XIQueryVersion(display_, &major, &minor) != Success) return;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(display_, root_, &mask, 1);
        XSync(display_, False);
        have_xi_ = take_error(display_) == 0;
    }

    static std::chrono::milliseconds until(Clock::time_point t) {
        return std::chrono::ceil<std::chrono::milliseconds>(
            std::max(t - Clock::now(), Clock::duration::zero()));
    }

    // Looks the pointer up at most every GRAB_INTERVAL; with XInput 2 only after a raw motion,
    // or every IDLE_WAKE for the moves that make none (a program warping the pointer).
    bool pointer_moved() {
        if (!have_fixes_) return false;
        const auto now = Clock::now();
        if (now < next_pointer_poll_) return false;
        if (have_xi_ && !pointer_dirty_ && now < last_pointer_poll_ + IDLE_WAKE) return false;
        next_pointer_poll_ = now + GRAB_INTERVAL;
        last_pointer_poll_ = now;
        pointer_dirty_ = false;
        Window root_ret = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display_, root_, &root_ret, &child, &x, &y, &wx, &wy, &mask)) {
            return false;  // the pointer is on another screen
        }
        if (x == pointer_x_ && y == pointer_y_) return false;
        pointer_x_ = x;
        pointer_y_ = y;
        return true;
    }

    // Grabs, converts, draws the pointer and publishes; false if the grab failed.
    bool capture_frame() {
        if (!grabber_->image() || !grabber_->grab()) return false;
        XImage* image = grabber_->image();
        auto* data = reinterpret_cast<std::uint8_t*>(image->data);
        const auto pitch = static_cast<std::size_t>(image->bytes_per_line);
        const Rect& rect = grabber_->rect();
        capture::bgrx_to_rgba(data, pitch, rect.width, rect.height);
        if (have_fixes_) draw_pointer(data, pitch, rect);
        publish_frame(handler_, FrameView{data, pitch, rect.width, rect.height});
        return true;
    }

    void draw_pointer(std::uint8_t* data, std::size_t pitch, const Rect& rect) {
        XFixesCursorImage* cursor = XFixesGetCursorImage(display_);
        if (!cursor) return;
        pointer_x_ = cursor->x;
        pointer_y_ = cursor->y;
        // The pixels come as unsigned longs (64 bits here) holding 0xAARRGGBB.
        const std::size_t count = std::size_t{cursor->width} * cursor->height;
        argb_.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            argb_[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
        }
        capture::draw_cursor(data, pitch, rect.width, rect.height,
                             {argb_.data(), cursor->width, cursor->height},
                             std::int64_t{cursor->x} - cursor->xhot - rect.x,
                             std::int64_t{cursor->y} - cursor->yhot - rect.y);
        XFree(cursor);
    }

    Display* display_;
    Window root_;
    CaptureHandler handler_;
    std::unique_ptr<Grabber> grabber_;
    Damage damage_ = 0;
    int damage_event_base_ = 0;
    int fixes_event_base_ = 0;
    int randr_event_base_ = 0;
    bool have_randr_ = false;
    bool have_fixes_ = false;
    bool have_xi_ = false;
    bool pointer_dirty_ = false;
    int xi_opcode_ = 0;
    int pointer_x_ = -1, pointer_y_ = -1;
    Clock::time_point next_pointer_poll_{};
    Clock::time_point last_pointer_poll_{};
    std::vector<std::uint32_t> argb_;
    capture::CaptureRecovery recovery_;
    std::thread thread_;
};

}  // namespace

Result<CaptureStart> start_capture(CaptureBackend backend) {
    if (backend == CaptureBackend::Gdi) {
        return fail(ErrorKind::InvalidInput, "the gdi capture backend exists only on Windows");
    }
    static std::once_flag io_handler;
    std::call_once(io_handler, [] { XSetIOErrorHandler(on_x_io_error); });
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return fail(x_error("cannot open the X display \"" + display_name() + "\""));
    }
    auto latest = std::make_shared<LatestFrame>();
    auto capture = std::make_unique<X11Capture>(display, latest);
    // Set-up runs here and the capture thread takes the connection over afterwards; the
    // connection is used by one thread at a time.
    if (auto s = capture->setup(); !s) return fail(s.error());
    capture->start();
    return CaptureStart{std::move(capture), std::move(latest)};
}

}  // namespace rd
