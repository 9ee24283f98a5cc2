// The window on SDL2 (Linux/X11): a resizable window whose surface receives the scaled image
// directly (one scaled copy per presentation, no texture upload; area-averaged when shrunk), keys
// by SDL scan code, typed text from SDL's text input, the pointer read on the whole desktop.
#include <SDL.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "window/scan_codes.h"
#include "window/sdl_x11.h"
#include "window/shrink.h"
#include "window/window.h"
#include "window/window_core.h"

namespace rd {

namespace {

std::optional<Key> key_from_sdl(SDL_Scancode sc) {
    switch (sc) {
        case SDL_SCANCODE_DOWN:
            return Key::Down;
        case SDL_SCANCODE_LEFT:
            return Key::Left;
        case SDL_SCANCODE_RIGHT:
            return Key::Right;
        case SDL_SCANCODE_UP:
            return Key::Up;
        case SDL_SCANCODE_BACKSPACE:
            return Key::Backspace;
        case SDL_SCANCODE_DELETE:
            return Key::Delete;
        case SDL_SCANCODE_END:
            return Key::End;
        case SDL_SCANCODE_RETURN:
            return Key::Enter;
        case SDL_SCANCODE_HOME:
            return Key::Home;
        case SDL_SCANCODE_TAB:
            return Key::Tab;
        case SDL_SCANCODE_ESCAPE:
            return Key::Escape;
        case SDL_SCANCODE_SPACE:
            return Key::Space;
        case SDL_SCANCODE_INSERT:
            return Key::Insert;
        case SDL_SCANCODE_PAGEUP:
            return Key::PageUp;
        case SDL_SCANCODE_PAGEDOWN:
            return Key::PageDown;
        case SDL_SCANCODE_KP_2:
            return Key::KeypadDown;
        case SDL_SCANCODE_KP_4:
            return Key::KeypadLeft;
        case SDL_SCANCODE_KP_6:
            return Key::KeypadRight;
        case SDL_SCANCODE_KP_8:
            return Key::KeypadUp;
        case SDL_SCANCODE_KP_PERIOD:
            return Key::KeypadDelete;
        case SDL_SCANCODE_KP_1:
            return Key::KeypadEnd;
        case SDL_SCANCODE_KP_ENTER:
            return Key::KeypadEnter;
        case SDL_SCANCODE_KP_7:
            return Key::KeypadHome;
        case SDL_SCANCODE_KP_0:
            return Key::KeypadInsert;
        case SDL_SCANCODE_KP_9:
            return Key::KeypadPageUp;
        case SDL_SCANCODE_KP_3:
            return Key::KeypadPageDown;
        case SDL_SCANCODE_KP_5:
            return Key::KeypadCenter;
        case SDL_SCANCODE_LSHIFT:
            return Key::LeftShift;
        case SDL_SCANCODE_RSHIFT:
            return Key::RightShift;
        case SDL_SCANCODE_LCTRL:
            return Key::LeftControl;
        case SDL_SCANCODE_RCTRL:
            return Key::RightControl;
        case SDL_SCANCODE_LALT:
            return Key::LeftAlt;
        case SDL_SCANCODE_RALT:
            return Key::RightAlt;
        default:
            break;
    }
    if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) {
        return static_cast<Key>(static_cast<int>(Key::F1) + (sc - SDL_SCANCODE_F1));
    }
    return std::nullopt;
}

// Calls `out` with each code point of a UTF-8 text; malformed bytes are skipped.
template <class F>
void for_each_code_point(const char* s, F&& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        const unsigned char b = *p;
        int extra = b < 0x80           ? 0
                    : (b >> 5) == 0x6  ? 1
                    : (b >> 4) == 0xE  ? 2
                    : (b >> 3) == 0x1E ? 3
                                       : -1;
        if (extra < 0) {
            ++p;
            continue;
        }
        std::uint32_t cp = extra == 0 ? b : (b & (0x3F >> extra));
        int i = 1;
        for (; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) break;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (i <= extra) {  // truncated sequence
            p += i;
            continue;
        }
        p += extra + 1;
        out(cp);
    }
}

std::unexpected<Error> sdl_failure(const char* line) {
    const std::string text = std::string(line) + SDL_GetError();
    print_line(text);
    return fail(ErrorKind::Other, text);
}

// Wakes the window through an eventfd that the pacing wait polls beside the X connection.
// The counter merges wakes that come faster than the window handles them. Safe from any
// thread, also after the window is gone (the descriptor lives as long as the signal).
class SdlWake final : public WakeSignal {
public:
    SdlWake() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~SdlWake() override {
        if (fd_ >= 0) close(fd_);
    }
    SdlWake(const SdlWake&) = delete;
    SdlWake& operator=(const SdlWake&) = delete;
    void wake() override {
        const std::uint64_t one = 1;
        if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
    }
    // Takes every wake so far; true when there was one.
    bool take() {
        std::uint64_t n = 0;
        return fd_ >= 0 && read(fd_, &n, sizeof n) == static_cast<ssize_t>(sizeof n) && n > 0;
    }
    int fd() const { return fd_; }

private:
    const int fd_;
};

class SdlWindow final : public CoreWindow {
public:
    SdlWindow(SDL_Window* w)
        : CoreWindow(system_clock()),
          win_(w),
          id_(SDL_GetWindowID(w)),
          x11_fd_(x11_connection_fd(w)),
          wake_(std::make_shared<SdlWake>()) {
        SDL_GetWindowSize(win_, &core_.client.width, &core_.client.height);
    }
    ~SdlWindow() override {
        SDL_DestroyWindow(win_);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    std::shared_ptr<WakeSignal> wake_signal() override { return wake_; }

    void set_frame_rate(int n) override { core_.pacer.set_frame_rate(n); }

    // The keyboard grabbed while the window has the focus, so the window manager's shortcuts
    // (Alt+Tab, Super) come here; SDL keeps Alt+Tab out of a full-screen window's grab, so
    // nobody is trapped in it.
    void set_capture_system_keys(bool on) override {
        SDL_SetWindowKeyboardGrab(win_, on ? SDL_TRUE : SDL_FALSE);
    }

    Status present(const std::uint32_t* pixels, std::size_t count, int width, int height,
                   bool image_changed) override {
        if (auto ok = check_image(count, width, height); !ok) return ok;
        core_.begin_present(sample_pointer());
        if (image_changed || pixels != pixels_ || width != bw_ || height != bh_) dirty_ = true;
        pixels_ = pixels;
        bw_ = width;
        bh_ = height;
        handle_events();
        SDL_GetWindowSize(win_, &core_.client.width, &core_.client.height);
        update_placement();
        draw_pending();
        core_.pacer.pace([this](std::chrono::nanoseconds d) { wait_some(d); });
        SDL_GetWindowSize(win_, &core_.client.width, &core_.client.height);
        update_placement();
        core_.end_present();
        return {};
    }

    void set_title(std::string_view title_utf8) override {
        const std::string title(title_utf8);
        SDL_SetWindowTitle(win_, title.c_str());
    }
    // Full screen on the desktop's own mode: the monitor the window is on, no mode change.
    // SDL asks the window manager for it; without one (a bare X server) nobody would act on
    // that, so the window itself covers the monitor and goes back to where it was.
    void set_fullscreen(bool on) override {
        if (on == fullscreen_) return;
        if (!x11_window_manager_running(win_)) {
            if (on) {
                SDL_Rect b{};
                if (SDL_GetDisplayBounds(std::max(0, SDL_GetWindowDisplayIndex(win_)), &b) != 0)
                    return;
                SDL_GetWindowPosition(win_, &windowed_.x, &windowed_.y);
                SDL_GetWindowSize(win_, &windowed_.w, &windowed_.h);
                SDL_SetWindowPosition(win_, b.x, b.y);
                SDL_SetWindowSize(win_, b.w, b.h);
            } else {
                SDL_SetWindowSize(win_, windowed_.w, windowed_.h);
                SDL_SetWindowPosition(win_, windowed_.x, windowed_.y);
            }
        } else if (SDL_SetWindowFullscreen(win_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) {
            return;
        }
        fullscreen_ = on;
        dirty_ = true;
    }
    bool fullscreen() const override { return fullscreen_; }
    void set_view_scale(ViewScale scale) override {
        core_.view = scale;
        update_placement();
        dirty_ = true;
    }
    void set_dimmed(bool dimmed) override {
        core_.dimmed = dimmed;
        dirty_ = true;
    }

private:
    // The image's place for the current view; a 1:1 view panned anew by the pointer is drawn
    // anew.
    void update_placement() {
        const Placement p = place_in_view(core_.view, bw_, bh_, core_.client, core_.pointer);
        if (p != core_.placement) dirty_ = true;
        core_.placement = p;
    }

    // The pointer relative to the client area. Over the window, the position of the last
    // motion event SDL handled; elsewhere, the desktop pointer. (SDL's desktop position on X11
    // is refreshed only by raw input events, which warped or synthetic pointer moves do not
    // produce, so it can lag behind while the pointer is over the window.) SDL's mouse focus
    // is the window under the pointer, so another window on top takes it away.
    PointerSample sample_pointer() {
        // Read what the window system has sent so far (the events stay queued for
        // handle_events), so the sample is as current as a live cursor query.
        SDL_PumpEvents();
        PointerSample s;
        if (SDL_GetMouseFocus() == win_) {
            int x = 0, y = 0;
            SDL_GetMouseState(&x, &y);
            s.at = {static_cast<float>(x), static_cast<float>(y)};
            s.over_window = true;
            s.foreground = (SDL_GetWindowFlags(win_) & SDL_WINDOW_INPUT_FOCUS) != 0 ||
                           x11_keyboard_focus_here(win_);
            return s;
        }
        int gx = 0, gy = 0, wx = 0, wy = 0;
        SDL_GetGlobalMouseState(&gx, &gy);
        SDL_GetWindowPosition(win_, &wx, &wy);
        s.at = {static_cast<float>(gx - wx), static_cast<float>(gy - wy)};
        return s;
    }

    // Part of the pacing wait: until `d` is over, the X connection has events, or the wake
    // signal fires; then handles the wake and the window's own events (resize, expose,
    // close) and draws what they changed. Input events stay queued for the next present,
    // which samples the pointer before it handles them, so a click goes out with the
    // pointer where it was clicked. (Without X11 under SDL, window events wait too.)
    void wait_some(std::chrono::nanoseconds d) {
        if (x11_events_buffered(win_)) {
            handle_window_events();
            draw_pending();
            return;
        }
        pollfd fds[2] = {{wake_->fd(), POLLIN, 0}, {x11_fd_, POLLIN, 0}};
        const nfds_t n = x11_fd_ >= 0 ? 2 : 1;
        const auto s = std::chrono::floor<std::chrono::seconds>(d);
        const timespec ts{static_cast<time_t>(s.count()), static_cast<long>((d - s).count())};
        if (ppoll(fds, n, &ts, nullptr) <= 0) return;  // the interval is over (or a signal)
        if (fds[0].revents & POLLIN) on_wake();
        if (n == 2 && fds[1].revents != 0) handle_window_events();
        draw_pending();
    }

    // Reads the X connection into SDL's queue and takes the window events only.
    void handle_window_events() {
        SDL_PumpEvents();
        SDL_Event e;
        while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT) == 1) {
            handle_event(e);
        }
    }

    // Whatever the window does not show yet: all of it, or the rows the wake handler changed.
    void draw_pending() {
        if (dirty_) {
            draw();
        } else if (changed_rows_) {
            draw_rows(*changed_rows_);
        }
        changed_rows_.reset();
    }

    void handle_events() {
        // Within one batch, text that follows a key press is what that key typed; text that
        // comes without one is an input method's.
        typed_key_pending_ = false;
        SDL_Event e;
        while (SDL_PollEvent(&e)) handle_event(e);
    }

    // Rows the wake handler rewrote since the last draw.
    void on_wake() {
        if (!wake_->take() || !core_.wake_handler) return;
        const std::optional<Rows> rows = core_.wake_handler();
        if (!rows || rows->end <= rows->begin) return;
        if (changed_rows_) {
            changed_rows_->begin = std::min(changed_rows_->begin, rows->begin);
            changed_rows_->end = std::max(changed_rows_->end, rows->end);
        } else {
            changed_rows_ = rows;
        }
    }

    void handle_event(const SDL_Event& e) {
        {
            switch (e.type) {
                case SDL_QUIT:
                    core_.open = false;
                    break;
                case SDL_WINDOWEVENT:
                    if (e.window.windowID != id_) break;
                    switch (e.window.event) {
                        case SDL_WINDOWEVENT_CLOSE:
                            core_.open = false;
                            break;
                        case SDL_WINDOWEVENT_SIZE_CHANGED:
                            core_.client = {e.window.data1, e.window.data2};
                            dirty_ = true;
                            break;
                        case SDL_WINDOWEVENT_EXPOSED:
                        case SDL_WINDOWEVENT_RESTORED:
                        case SDL_WINDOWEVENT_SHOWN:
                            dirty_ = true;
                            break;
                        case SDL_WINDOWEVENT_FOCUS_LOST:
                            core_.keys.release_all();
                            core_.key_log.release_all();
                            focused_ = false;
                            break;
                        case SDL_WINDOWEVENT_FOCUS_GAINED:
                            focused_ = true;
                            break;
                        default:
                            break;
                    }
                    break;
                case SDL_KEYDOWN:
                case SDL_KEYUP: {
                    // 0: no window had the keyboard focus yet when the key arrived.
                    if (e.key.windowID != id_ && e.key.windowID != 0) break;
                    if (auto k = key_from_sdl(e.key.keysym.scancode)) {
                        core_.keys.key_event(*k, e.type == SDL_KEYDOWN);
                    }
                    // A press still queued when the focus went is not this window's any more:
                    // its release goes to another window.
                    const std::uint16_t code = scan_code_from_usb(e.key.keysym.scancode);
                    if (e.type == SDL_KEYUP || focused_) {
                        core_.key_log.key(code, e.type == SDL_KEYDOWN);
                    }
                    // The text of a key that has no physical code is not reported otherwise.
                    if (e.type == SDL_KEYDOWN) typed_key_pending_ = code != 0;
                    break;
                }
                case SDL_TEXTINPUT: {
                    if (e.text.windowID != id_) break;
                    const bool from_key = typed_key_pending_;
                    typed_key_pending_ = false;
                    for_each_code_point(e.text.text, [this, from_key](std::uint32_t cp) {
                        core_.on_char(cp, from_key);
                    });
                    break;
                }
                case SDL_MOUSEMOTION:
                    if (e.motion.windowID != id_) break;
                    core_.set_button(Button::Left, e.motion.state & SDL_BUTTON_LMASK);
                    core_.set_button(Button::Right, e.motion.state & SDL_BUTTON_RMASK);
                    core_.set_button(Button::Middle, e.motion.state & SDL_BUTTON_MMASK);
                    break;
                case SDL_MOUSEBUTTONDOWN:
                case SDL_MOUSEBUTTONUP: {
                    // 0: SDL had no mouse focus at that moment (the pointer had just come
                    // back over the window); this is the only window, so the button is ours.
                    if (e.button.windowID != id_ && e.button.windowID != 0) break;
                    const bool down = e.type == SDL_MOUSEBUTTONDOWN;
                    if (e.button.button == SDL_BUTTON_LEFT) core_.set_button(Button::Left, down);
                    if (e.button.button == SDL_BUTTON_RIGHT) core_.set_button(Button::Right, down);
                    if (e.button.button == SDL_BUTTON_MIDDLE)
                        core_.set_button(Button::Middle, down);
                    break;
                }
                case SDL_MOUSEWHEEL: {
                    if (e.wheel.windowID != id_ && e.wheel.windowID != 0) break;
                    float y = e.wheel.preciseY;
                    if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) y = -y;
                    core_.wheel += y;
                    break;
                }
                default:
                    break;
            }
        }
    }

    void draw() {
        SDL_Surface* dst = SDL_GetWindowSurface(win_);
        if (dst == nullptr) return;  // minimized, or no surface yet: drawn at the next expose
        const Placement p = place_in_view(core_.view, bw_, bh_, {dst->w, dst->h}, core_.pointer);
        const Rect& r = p.image;
        const Uint32 black = SDL_MapRGB(dst->format, 0, 0, 0);
        // Everything outside the image is black: the bands and any 1-pixel remainder.
        for (const Rect& a : uncovered_by(r, dst->w, dst->h)) {
            const SDL_Rect b{a.x, a.y, a.w, a.h};
            if (b.w > 0 && b.h > 0) SDL_FillRect(dst, &b, black);
        }
        std::unique_lock image = core_.lock_image();
        if (r.w > 0 && r.h > 0 && (r.w < bw_ || r.h < bh_)) {
            draw_shrunk(dst, r);
        } else if (r.w > 0 && r.h > 0) {
            // Same size or enlarged: every source pixel is shown, a plain (scaled) blit; at
            // 1:1 the blit clips the part of a panned image outside the window.
            SDL_Surface* src = SDL_CreateRGBSurfaceWithFormatFrom(
                const_cast<std::uint32_t*>(pixels_), bw_, bh_, 32, bw_ * 4, SDL_PIXELFORMAT_RGB888);
            if (src != nullptr) {
                SDL_Rect to{r.x, r.y, r.w, r.h};
                if (r.w == bw_ && r.h == bh_) {
                    SDL_BlitSurface(src, nullptr, dst, &to);
                } else {
                    SDL_BlitScaled(src, nullptr, dst, &to);
                }
                SDL_FreeSurface(src);
            }
        }
        if (image.owns_lock()) image.unlock();
        if (core_.dimmed) dim_surface(dst);
        if (SDL_UpdateWindowSurface(win_) == 0) dirty_ = false;
    }

    // The whole surface at half brightness (the black around the image stays black).
    static void dim_surface(SDL_Surface* dst) {
        if (dst->format->BytesPerPixel != 4 || SDL_LockSurface(dst) != 0) return;
        const std::size_t pitch = static_cast<std::size_t>(dst->pitch) / 4;
        for (int y = 0; y < dst->h; ++y) {
            dim_pixels(
                static_cast<std::uint32_t*>(dst->pixels) + static_cast<std::size_t>(y) * pitch,
                static_cast<std::size_t>(dst->w));
        }
        SDL_UnlockSurface(dst);
    }

    // Redraws what image rows [begin, end) cover on the screen. Only a shrunk image on our
    // own pixel layout is redrawn in part (the rows it covers, area-averaged again); any
    // other drawing is redone whole.
    void draw_rows(Rows rows) {
        SDL_Surface* dst = SDL_GetWindowSurface(win_);
        if (dst == nullptr) return;
        const Rect r = place_image(bw_, bh_, dst->w, dst->h).image;
        if (r.w <= 0 || r.h <= 0) return;
        if ((r.w >= bw_ && r.h >= bh_) || dst->format->format != SDL_PIXELFORMAT_RGB888 ||
            core_.view != ViewScale::Fit || core_.dimmed) {
            draw();
            return;
        }
        const auto rh = static_cast<std::int64_t>(r.h), bh = static_cast<std::int64_t>(bh_);
        const int y0 = static_cast<int>(std::clamp<std::int64_t>(rows.begin * rh / bh, 0, rh));
        const int y1 =
            static_cast<int>(std::clamp<std::int64_t>((rows.end * rh + bh - 1) / bh, 0, rh));
        if (y1 <= y0 || SDL_LockSurface(dst) != 0) return;
        const std::size_t pitch = static_cast<std::size_t>(dst->pitch) / 4;
        auto* at =
            static_cast<std::uint32_t*>(dst->pixels) + static_cast<std::size_t>(r.y) * pitch + r.x;
        {
            const auto image = core_.lock_image();
            scaler_.scale(pixels_, bw_, bh_, static_cast<std::size_t>(bw_), at, r.w, r.h, pitch, y0,
                          y1);
        }
        SDL_UnlockSurface(dst);
        const SDL_Rect band{r.x, r.y + y0, r.w, y1 - y0};
        if (SDL_UpdateWindowSurfaceRects(win_, &band, 1) != 0) dirty_ = true;
    }

    // Shrunk by area averaging, straight into the window surface when it holds our pixel
    // layout (as X servers of depth 24 give it), through a scratch image otherwise.
    void draw_shrunk(SDL_Surface* dst, const Rect& r) {
        if (dst->format->format == SDL_PIXELFORMAT_RGB888 && SDL_LockSurface(dst) == 0) {
            const std::size_t pitch = static_cast<std::size_t>(dst->pitch) / 4;
            auto* at = static_cast<std::uint32_t*>(dst->pixels) +
                       static_cast<std::size_t>(r.y) * pitch + r.x;
            scaler_.scale(pixels_, bw_, bh_, static_cast<std::size_t>(bw_), at, r.w, r.h, pitch);
            SDL_UnlockSurface(dst);
            return;
        }
        scratch_.resize(static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h));
        scaler_.scale(pixels_, bw_, bh_, static_cast<std::size_t>(bw_), scratch_.data(), r.w, r.h,
                      static_cast<std::size_t>(r.w));
        SDL_Surface* src = SDL_CreateRGBSurfaceWithFormatFrom(scratch_.data(), r.w, r.h, 32,
                                                              r.w * 4, SDL_PIXELFORMAT_RGB888);
        if (src == nullptr) return;
        SDL_Rect to{r.x, r.y, r.w, r.h};
        SDL_BlitSurface(src, nullptr, dst, &to);
        SDL_FreeSurface(src);
    }

    SDL_Window* win_;
    Uint32 id_;
    const std::uint32_t* pixels_ = nullptr;
    int bw_ = 0;
    int bh_ = 0;
    bool dirty_ = true;  // the window shows something else than the stored image
    bool fullscreen_ = false;
    SDL_Rect windowed_{};  // the window's place before full screen, without a window manager
    int x11_fd_;           // -1 without X11
    std::shared_ptr<SdlWake> wake_;
    std::optional<Rows> changed_rows_;  // rewritten by the wake handler, not drawn yet
    bool focused_ = true;               // no focus loss since the last focus gain
    bool typed_key_pending_ = false;    // a key went down since the last text in this batch
    AreaScaler scaler_;
    std::vector<std::uint32_t> scratch_;
};

}  // namespace

// The hints every use of SDL's video here starts with.
static void set_video_hints() {
    // Ctrl+C keeps its default action; a desktop compositor keeps running under the window.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // SDL drops a click that comes within 10 ms of the window getting the focus; the click
    // that focuses the window is a click on the host like any other. (The Win32 layer drops
    // the click that activates its window: there the system tells that click apart.)
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // The window surface as a plain X image (shared memory where the server offers it): one
    // scaled copy per presentation, no GL context.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // Only an X display will do: without one SDL would fall back to its offscreen driver and
    // the viewer would run with a window nobody can see.
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_OVERRIDE);
}

std::optional<Size> Window::usable_client_area() {
    set_video_hints();
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0' || SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        return std::nullopt;
    }
    // The bounds leave out the panels a window manager declares; the frame it adds is not
    // counted (it is not known before a window exists).
    SDL_Rect r{};
    const bool read = SDL_GetDisplayUsableBounds(0, &r) == 0 && r.w > 0 && r.h > 0;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    if (!read) return std::nullopt;
    return Size{r.w, r.h};
}

Result<std::unique_ptr<Window>> Window::create_window(std::string_view title_utf8, int client_w,
                                                      int client_h) {
    set_video_hints();
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        const std::string text =
            "Unable to register class, error нет X-дисплея: переменная DISPLAY не задана";
        print_line(text);
        return fail(ErrorKind::Other, text);
    }
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        const std::string text = std::string("Unable to register class, error X-дисплей DISPLAY=") +
                                 display + " недоступен: " + SDL_GetError();
        print_line(text);
        return fail(ErrorKind::Other, text);
    }
    const std::string title(title_utf8);
    SDL_Window* w =
        SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, client_w,
                         client_h, SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
    if (w == nullptr) {
        auto err = sdl_failure("Unable to create window, error ");
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return err;
    }
    SDL_StartTextInput();
    return std::unique_ptr<Window>(new SdlWindow(w));
}

}  // namespace rd
