// The window on Win32 and GDI: an overlapped window whose own device context receives the
// image through StretchDIBits (area-averaged first when shrunk), the rest of the client area
// painted black with a solid brush, keys by scan code and extended flag, the mouse captured
// while a button is held, characters from WM_CHAR / WM_SYSCHAR with surrogate pairs joined.
// The pacing wait is a MsgWaitForMultipleObjectsEx on a high-resolution timer and the wake
// event, so window messages and wakes are handled as they come.
#include <windows.h>

#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/utf8.h"
#include "window/char_sink.h"
#include "window/keys.h"
#include "window/shrink.h"
#include "window/window.h"
#include "window/window_core.h"

namespace rd {

namespace {

constexpr wchar_t CLASS_NAME[] = L"RdViewerWindow";
constexpr DWORD STYLE = WS_OVERLAPPEDWINDOW;  // title, system menu, min/max boxes, sizing border

// The viewer's items in the window menu (system command ids: below 0xF000, low 4 bits clear).
constexpr UINT ID_FULLSCREEN = 0x1010;
constexpr UINT ID_ONE_TO_ONE = 0x1020;
constexpr UINT ID_CTRL_ALT_DEL = 0x1030;
constexpr UINT ID_SEND_F8 = 0x1040;

std::unexpected<Error> win32_failure(const char* what, DWORD code) {
    print_line(std::string(what) + ", error " + std::to_string(code));
    return fail(Error{ErrorKind::Os, what, static_cast<std::int64_t>(code)});
}

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// Owners of the window's handles, released in the right way whatever path leaves.
struct WindowDestroyer {
    void operator()(HWND h) const { DestroyWindow(h); }
};
using OwnedWindow = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;
struct DcReleaser {
    HWND hwnd = nullptr;
    void operator()(HDC dc) const { ReleaseDC(hwnd, dc); }
};
using OwnedDc = std::unique_ptr<std::remove_pointer_t<HDC>, DcReleaser>;
struct GdiDeleter {
    void operator()(HBRUSH b) const { DeleteObject(b); }
};
using OwnedBrush = std::unique_ptr<std::remove_pointer_t<HBRUSH>, GdiDeleter>;
struct HandleCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// An auto-reset event that the pacing wait also waits on. It outlives the window as long as
// a thread holds the signal; setting it then wakes nobody.
class Win32Wake final : public WakeSignal {
public:
    Win32Wake() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    void wake() override {
        if (event_) SetEvent(event_.get());
    }
    HANDLE event() const { return event_.get(); }

private:
    OwnedHandle event_;
};

class Win32Window final : public CoreWindow {
public:
    Win32Window()
        : CoreWindow(system_clock()),
          wake_(std::make_shared<Win32Wake>()),
          timer_(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                        TIMER_ALL_ACCESS)) {}
    ~Win32Window() override {
        unhook_system_keys();
        // No more messages into this object while the window goes away (the members release
        // the context, then destroy the window).
        if (hwnd_) SetWindowLongPtrW(hwnd_.get(), GWLP_USERDATA, 0);
    }

    void set_capture_system_keys(bool on) override {
        capture_system_keys_ = on;
        if (!on) {
            unhook_system_keys();
        } else if (hwnd_ && GetFocus() == hwnd_.get()) {
            hook_system_keys();
        }
    }

    std::shared_ptr<WakeSignal> wake_signal() override { return wake_; }

    Status init(std::string_view title_utf8, int client_w, int client_h) {
        HINSTANCE inst = GetModuleHandleW(nullptr);
        WNDCLASSW wc{};
        // One device context for the window's life, kept between paints; the whole client
        // area repainted after every resize (a shrunk window has no newly exposed part, so
        // without these nothing would redraw the image at its new size).
        wc.style = CS_OWNDC | CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = &Win32Window::window_proc;
        wc.hInstance = inst;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = CLASS_NAME;
        if (RegisterClassW(&wc) == 0) {
            const DWORD e = GetLastError();
            if (e != ERROR_CLASS_ALREADY_EXISTS)
                return win32_failure("Unable to register class", e);
        }
        arrow_ = LoadCursorW(nullptr, IDC_ARROW);
        black_.reset(CreateSolidBrush(RGB(0, 0, 0)));

        RECT r{0, 0, client_w, client_h};
        AdjustWindowRect(&r, STYLE, FALSE);
        const std::u16string t16 = utf8_to_utf16(title_utf8);
        const std::wstring title(t16.begin(), t16.end());
        // Centred in the work area where it fits there (a window of the host's size would
        // otherwise run off the screen at the system's default place), else the system's place.
        int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
        if (RECT work{}; SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0) &&
                         r.right - r.left <= work.right - work.left &&
                         r.bottom - r.top <= work.bottom - work.top) {
            x = work.left + ((work.right - work.left) - (r.right - r.left)) / 2;
            y = work.top + ((work.bottom - work.top) - (r.bottom - r.top)) / 2;
        }
        HWND hwnd = CreateWindowExW(0, CLASS_NAME, title.c_str(), STYLE, x, y, r.right - r.left,
                                    r.bottom - r.top, nullptr, nullptr, inst, this);
        if (hwnd == nullptr) return win32_failure("Unable to create window", GetLastError());
        dc_ = OwnedDc(GetDC(hwnd), DcReleaser{hwnd});
        // The menu key's commands in the window menu too, with the keys that give them.
        if (HMENU menu = GetSystemMenu(hwnd, FALSE)) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            AppendMenuW(menu, MF_STRING, ID_FULLSCREEN, L"Полный экран\tF8, F");
            AppendMenuW(menu, MF_STRING, ID_ONE_TO_ONE, L"1:1\tF8, 1");
            AppendMenuW(menu, MF_STRING, ID_CTRL_ALT_DEL, L"Ctrl+Alt+Del\tF8, D");
            AppendMenuW(menu, MF_STRING, ID_SEND_F8, L"Послать F8\tF8, F8");
        }
        ShowWindow(hwnd, SW_SHOW);
        RECT cr{};
        GetClientRect(hwnd, &cr);
        core_.client = {static_cast<int>(cr.right - cr.left), static_cast<int>(cr.bottom - cr.top)};
        return {};
    }

    void set_frame_rate(int n) override { core_.pacer.set_frame_rate(n); }

    Status present(const std::uint32_t* pixels, std::size_t count, int width, int height,
                   bool image_changed) override {
        if (auto ok = check_image(count, width, height); !ok) return ok;
        core_.begin_present(sample_pointer());
        const bool changed = image_changed || pixels != pixels_ || width != bw_ || height != bh_;
        pixels_ = pixels;
        bw_ = width;
        bh_ = height;
        if (changed && hwnd_) InvalidateRect(hwnd_.get(), nullptr, FALSE);
        update_placement();
        pump_messages();
        core_.pacer.pace([this](std::chrono::nanoseconds d) { wait_some(d); });
        update_placement();
        core_.end_present();
        if (failure_ != nullptr) {
            const char* what = failure_;
            failure_ = nullptr;
            return fail(ErrorKind::Other, what);
        }
        return {};
    }

    void set_title(std::string_view title_utf8) override {
        if (!hwnd_) return;
        const std::u16string t16 = utf8_to_utf16(title_utf8);
        const std::wstring title(t16.begin(), t16.end());
        SetWindowTextW(hwnd_.get(), title.c_str());
    }

    // Full screen: a borderless popup over the whole monitor the window is on; back: the
    // style and placement it had before.
    void set_fullscreen(bool on) override {
        if (!hwnd_ || on == fullscreen_) return;
        HWND h = hwnd_.get();
        if (on) {
            MONITORINFO mi{};
            mi.cbSize = sizeof mi;
            saved_placement_.length = sizeof saved_placement_;
            if (!GetWindowPlacement(h, &saved_placement_) ||
                !GetMonitorInfoW(MonitorFromWindow(h, MONITOR_DEFAULTTONEAREST), &mi)) {
                return;
            }
            saved_style_ = static_cast<DWORD>(GetWindowLongPtrW(h, GWL_STYLE));
            SetWindowLongPtrW(h, GWL_STYLE, (saved_style_ & ~WS_OVERLAPPEDWINDOW) | WS_POPUP);
            const RECT& m = mi.rcMonitor;
            SetWindowPos(h, HWND_TOP, m.left, m.top, m.right - m.left, m.bottom - m.top,
                         SWP_FRAMECHANGED | SWP_NOOWNERZORDER | SWP_SHOWWINDOW);
        } else {
            SetWindowLongPtrW(h, GWL_STYLE, saved_style_);
            SetWindowPlacement(h, &saved_placement_);
            SetWindowPos(
                h, nullptr, 0, 0, 0, 0,
                SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER);
        }
        fullscreen_ = on;
        InvalidateRect(h, nullptr, FALSE);
    }
    bool fullscreen() const override { return fullscreen_; }
    void set_view_scale(ViewScale scale) override {
        core_.view = scale;
        update_placement();
        if (hwnd_) InvalidateRect(hwnd_.get(), nullptr, FALSE);
    }
    void set_dimmed(bool dimmed) override {
        core_.dimmed = dimmed;
        if (hwnd_) InvalidateRect(hwnd_.get(), nullptr, FALSE);
    }

private:
    // The image's place for the current view; a 1:1 view panned anew by the pointer is drawn
    // anew.
    void update_placement() {
        const Placement p = place_in_view(core_.view, bw_, bh_, core_.client, core_.pointer);
        if (p != core_.placement && hwnd_) InvalidateRect(hwnd_.get(), nullptr, FALSE);
        core_.placement = p;
    }

    // The cursor in client coordinates (kept from the last time when it cannot be read, as on
    // a locked desktop), whether this window is the one under it, and whether this window is
    // the foreground window.
    PointerSample sample_pointer() {
        PointerSample s;
        POINT screen{};
        if (hwnd_ && GetCursorPos(&screen)) {
            POINT p = screen;
            if (ScreenToClient(hwnd_.get(), &p)) last_cursor_ = p;
            s.over_window = WindowFromPoint(screen) == hwnd_.get();
        }
        s.at = {static_cast<float>(last_cursor_.x), static_cast<float>(last_cursor_.y)};
        s.foreground = hwnd_ && GetForegroundWindow() == hwnd_.get();
        return s;
    }

    void pump_messages() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    // Part of the pacing wait: until `d` is over, a window message other than input comes,
    // or the wake event is set; then handles what came. Input stays queued for the next
    // present, which reads the cursor before it handles it, so a click goes out with the
    // pointer where it was clicked. The high-resolution timer keeps the interval exact;
    // without it (older Windows) the wait is rounded up to whole milliseconds.
    void wait_some(std::chrono::nanoseconds d) {
        constexpr UINT NOT_INPUT = QS_PAINT | QS_POSTMESSAGE | QS_SENDMESSAGE | QS_TIMER;
        HANDLE handles[2];
        DWORD n = 0;
        if (wake_->event() != nullptr) handles[n++] = wake_->event();
        DWORD timeout = static_cast<DWORD>((d.count() + 999'999) / 1'000'000);
        if (timer_) {
            LARGE_INTEGER due;
            due.QuadPart = -static_cast<LONGLONG>((d.count() + 99) / 100);  // relative, 100 ns
            if (SetWaitableTimer(timer_.get(), &due, 0, nullptr, nullptr, FALSE)) {
                handles[n++] = timer_.get();
                timeout = INFINITE;
            }
        }
        const DWORD r = MsgWaitForMultipleObjectsEx(n, handles, timeout, NOT_INPUT, 0);
        if (wake_->event() != nullptr && r == WAIT_OBJECT_0) {
            // The whole image is drawn again (rows are redrawn apart only on SDL).
            guarded([this] {
                if (core_.wake_handler && core_.wake_handler()) draw();
            });
        } else if (r == WAIT_OBJECT_0 + n) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0,
                                PM_REMOVE | PM_QS_PAINT | PM_QS_POSTMESSAGE | PM_QS_SENDMESSAGE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        } else if (r == WAIT_FAILED) {
            precise_sleep(d);  // never spin on a wait that cannot be made
        }
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* self =
                static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
            self->hwnd_.reset(hwnd);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
        LRESULT result = 0;
        // An exception must not unwind through the system's frames that called us: the
        // message gets its default handling (a paint is validated, so it does not come back
        // at once) and present reports the failure.
        if (self->guarded([&] { result = self->handle(msg, wp, lp); })) return result;
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    // Runs `f`, keeping any exception from leaving: true when it ran through. The first
    // failure is kept for present to return.
    template <typename F>
    bool guarded(F&& f) noexcept {
        try {
            f();
            return true;
        } catch (const std::bad_alloc&) {
            if (failure_ == nullptr) failure_ = "out of memory while handling a window message";
        } catch (...) {
            if (failure_ == nullptr) failure_ = "a window message's handling failed";
        }
        return false;
    }

    // A press in the window captures the mouse, so its release is seen wherever it happens;
    // the capture ends with the last held button.
    void button_down(Button b) {
        core_.set_button(b, true);
        if (GetCapture() != hwnd_.get()) SetCapture(hwnd_.get());
    }
    void button_up(Button b) {
        core_.set_button(b, false);
        if (!core_.any_button() && GetCapture() == hwnd_.get()) ReleaseCapture();
    }
    // The mouse is no longer this window's: the releases of the buttons held now would go
    // elsewhere, so they count as released here and the host lets go of them too.
    void lose_mouse() {
        core_.release_buttons();
        if (GetCapture() == hwnd_.get()) ReleaseCapture();  // its WM_CAPTURECHANGED finds none
    }

    void key_message(WPARAM wp, LPARAM lp, bool down) {
        unsigned scan = (static_cast<unsigned>(lp) >> 16) & 0xFF;
        bool ext = ((static_cast<unsigned>(lp) >> 24) & 1) != 0;
        if (scan == 0) {  // synthesized input without a scan code: derive it from the key
            const UINT v = MapVirtualKeyW(static_cast<UINT>(wp), MAPVK_VK_TO_VSC_EX);
            scan = v & 0xFF;
            ext = (v & 0xFF00) == 0xE000;
        }
        if (auto k = key_from_scan_code(scan, ext)) core_.keys.key_event(*k, down);
        // A key the input method takes (VK_PROCESSKEY) gives its text through the input
        // method; the key itself is not the host's. Its up then has no down and is dropped.
        if (down) ime_key_ = wp == VK_PROCESSKEY;
        if (down && ime_key_) return;
        // The extended Shift that accompanies the navigation keys under NumLock is no key.
        if (ext && (scan == 0x2A || scan == 0x36)) return;
        core_.key_log.key(static_cast<std::uint16_t>(scan | (ext ? 0x100u : 0u)), down);
    }

    // The keys the system would act on before this window sees them, while the hook is in:
    // taken here as this window's key changes and kept from the system.
    static LRESULT CALLBACK system_keys_hook(int code, WPARAM wp, LPARAM lp) {
        Win32Window* self = hook_owner_;
        if (code == HC_ACTION && self != nullptr && self->hwnd_ &&
            GetForegroundWindow() == self->hwnd_.get()) {
            const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
            const bool alt = (k->flags & LLKHF_ALTDOWN) != 0;
            const bool ctrl = (GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0;
            const bool system_key = k->vkCode == VK_LWIN || k->vkCode == VK_RWIN ||
                                    (k->vkCode == VK_TAB && alt) ||
                                    (k->vkCode == VK_ESCAPE && (alt || ctrl));
            if (system_key && (k->flags & LLKHF_INJECTED) == 0) {
                const bool down = wp == WM_KEYDOWN || wp == WM_SYSKEYDOWN;
                const bool ext = (k->flags & LLKHF_EXTENDED) != 0;
                self->guarded([&] {
                    self->core_.key_log.key(
                        static_cast<std::uint16_t>((k->scanCode & 0xFF) | (ext ? 0x100u : 0u)),
                        down);
                });
                return 1;
            }
        }
        return CallNextHookEx(nullptr, code, wp, lp);
    }

    void hook_system_keys() {
        if (hook_ != nullptr) return;
        hook_owner_ = this;
        hook_ = SetWindowsHookExW(WH_KEYBOARD_LL, &Win32Window::system_keys_hook,
                                  GetModuleHandleW(nullptr), 0);
        // Without the hook the system keeps those keys; every other key still comes.
        if (hook_ == nullptr) hook_owner_ = nullptr;
    }
    void unhook_system_keys() {
        if (hook_ == nullptr) return;
        UnhookWindowsHookEx(hook_);
        hook_ = nullptr;
        hook_owner_ = nullptr;
    }

    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
        switch (msg) {
            case WM_SIZE:
                core_.client = {LOWORD(lp), HIWORD(lp)};
                // Restored from maximized or shrunk: the image is placed anew, bands and all.
                InvalidateRect(hwnd_.get(), nullptr, FALSE);
                return 0;
            case WM_PAINT:
                draw();
                ValidateRect(hwnd_.get(), nullptr);
                return 0;
            case WM_CLOSE:
                core_.open = false;
                break;  // the default handling destroys the window
            case WM_NCDESTROY: {
                // Destroyed by the system (the close button): CS_OWNDC's context goes with
                // the window, and neither is ours to release any more.
                (void)dc_.release();
                HWND h = hwnd_.release();
                SetWindowLongPtrW(h, GWLP_USERDATA, 0);
                return DefWindowProcW(h, msg, wp, lp);
            }
            case WM_SETCURSOR:
                if (LOWORD(lp) == HTCLIENT) {
                    SetCursor(arrow_);
                    return TRUE;
                }
                break;
            case WM_KEYDOWN:
            case WM_SYSKEYDOWN:
                key_message(wp, lp, true);
                return 0;  // consumed: Alt alone opens no menu, Alt+F4 closes nothing
            case WM_KEYUP:
            case WM_SYSKEYUP:
                key_message(wp, lp, false);
                return 0;
            case WM_SYSCOMMAND:
                switch (wp & 0xFFF0) {
                    case SC_KEYMENU:
                        return 0;  // the window menu from the keyboard
                    case ID_FULLSCREEN:
                        core_.commands.push_back(MenuCommand::Fullscreen);
                        return 0;
                    case ID_ONE_TO_ONE:
                        core_.commands.push_back(MenuCommand::OneToOne);
                        return 0;
                    case ID_CTRL_ALT_DEL:
                        core_.commands.push_back(MenuCommand::CtrlAltDel);
                        return 0;
                    case ID_SEND_F8:
                        core_.commands.push_back(MenuCommand::SendMenuKey);
                        return 0;
                    default:
                        break;
                }
                break;
            case WM_CHAR:
            case WM_SYSCHAR:
                // Typed by a key press, unless the input method took that key.
                if (auto cp = joiner_.feed(static_cast<std::uint32_t>(wp)))
                    core_.on_char(*cp, !ime_key_);
                break;
            case WM_IME_CHAR:
                // The input method's text, taken here rather than as the WM_CHAR that the
                // default handling would post for it.
                if (auto cp = joiner_.feed(static_cast<std::uint32_t>(wp)))
                    core_.on_char(*cp, false);
                return 0;
            case WM_SETFOCUS:
                if (capture_system_keys_) hook_system_keys();
                break;
            case WM_KILLFOCUS:
                // The key-ups and button releases of keys and buttons held now go to another
                // window: without this a held key would repeat until it is pressed here again,
                // and the host would keep a button down (or a key).
                unhook_system_keys();
                core_.keys.release_all();
                core_.key_log.release_all();
                lose_mouse();
                break;
            case WM_CAPTURECHANGED:
                if (reinterpret_cast<HWND>(lp) != hwnd_.get()) lose_mouse();
                return 0;
            case WM_CANCELMODE:
                lose_mouse();
                break;  // the default handling ends the system's own modes
            case WM_MOUSEACTIVATE:
                // The click that brings the viewer to the front chooses the window; it is not
                // meant for the host, and its press is dropped (its release then changes
                // nothing).
                if (LOWORD(lp) == HTCLIENT) return MA_ACTIVATEANDEAT;
                break;
            case WM_MOUSEMOVE:
                // A move can only release: a button counts as held from a press in this
                // window, never from a move that comes with a button down (the rest of a
                // dropped activating click, or a press this window did not see).
                if ((wp & MK_LBUTTON) == 0) button_up(Button::Left);
                if ((wp & MK_RBUTTON) == 0) button_up(Button::Right);
                if ((wp & MK_MBUTTON) == 0) button_up(Button::Middle);
                return 0;
            case WM_LBUTTONDOWN:
                button_down(Button::Left);
                return 0;
            case WM_LBUTTONUP:
                button_up(Button::Left);
                return 0;
            case WM_RBUTTONDOWN:
                button_down(Button::Right);
                return 0;
            case WM_RBUTTONUP:
                button_up(Button::Right);
                return 0;
            case WM_MBUTTONDOWN:
                button_down(Button::Middle);
                return 0;
            case WM_MBUTTONUP:
                button_up(Button::Middle);
                return 0;
            case WM_MOUSEWHEEL:
                core_.wheel += static_cast<float>(GET_WHEEL_DELTA_WPARAM(wp)) / WHEEL_DELTA;
                return 0;
            default:
                break;
        }
        return DefWindowProcW(hwnd_.get(), msg, wp, lp);
    }

    void draw() {
        if (!dc_ || pixels_ == nullptr) return;
        const auto image = core_.lock_image();
        HDC dc = dc_.get();
        const Placement p = place_in_view(core_.view, bw_, bh_, core_.client, core_.pointer);
        // Black wherever the image does not go: the bands, and the row or column that an odd
        // remainder or a leftover too small for bands leaves beside them.
        for (const Rect& b : uncovered_by(p.image, core_.client.width, core_.client.height)) {
            if (b.w <= 0 || b.h <= 0) continue;
            const RECT r{b.x, b.y, b.x + b.w, b.y + b.h};
            FillRect(dc, &r, black_.get());
        }
        if (p.image.w <= 0 || p.image.h <= 0) return;
        // Shrunk: area-averaged by our own resampler to the drawn size, then copied 1:1, so
        // the window shows the same pixels as on Linux. (GDI's HALFTONE mode is not used:
        // where it is not implemented, as under Wine, it decimates like COLORONCOLOR.)
        // Enlarged or the same size: stretched, every source pixel shown whole.
        const std::uint32_t* from = pixels_;
        int fw = bw_, fh = bh_;
        if (p.image.w < bw_ || p.image.h < bh_) {
            fw = p.image.w;
            fh = p.image.h;
            scratch_.resize(static_cast<std::size_t>(fw) * static_cast<std::size_t>(fh));
            scaler_.scale(pixels_, bw_, bh_, static_cast<std::size_t>(bw_), scratch_.data(), fw, fh,
                          static_cast<std::size_t>(fw));
            from = scratch_.data();
        }
        if (core_.dimmed) {
            // Darkened from a copy: the framebuffer itself is not ours to change.
            const std::size_t n = static_cast<std::size_t>(fw) * static_cast<std::size_t>(fh);
            if (from != scratch_.data()) {
                scratch_.assign(from, from + n);
                from = scratch_.data();
            }
            dim_pixels(scratch_.data(), n);
        }
        SetStretchBltMode(dc, COLORONCOLOR);
        struct {
            BITMAPINFOHEADER header;
            DWORD masks[3];
        } info{};
        info.header.biSize = sizeof(BITMAPINFOHEADER);
        info.header.biWidth = fw;
        info.header.biHeight = -fh;  // top row first
        info.header.biPlanes = 1;
        info.header.biBitCount = 32;
        info.header.biCompression = BI_BITFIELDS;
        info.masks[0] = 0xFF0000;
        info.masks[1] = 0x00FF00;
        info.masks[2] = 0x0000FF;
        StretchDIBits(dc, p.image.x, p.image.y, p.image.w, p.image.h, 0, 0, fw, fh, from,
                      reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, SRCCOPY);
    }

    // Released in reverse order: the brush, the context, then the window.
    OwnedWindow hwnd_;
    OwnedDc dc_;
    OwnedBrush black_;
    HCURSOR arrow_ = nullptr;  // a shared system cursor: never destroyed
    std::shared_ptr<Win32Wake> wake_;
    OwnedHandle timer_;  // the pacing wait's; null where high resolution is not offered
    Utf16Joiner joiner_;
    POINT last_cursor_{};
    AreaScaler scaler_;
    std::vector<std::uint32_t> scratch_;  // the shrunk image
    const std::uint32_t* pixels_ = nullptr;
    int bw_ = 0;
    int bh_ = 0;
    const char* failure_ = nullptr;  // a message handling that threw, for present to return
    bool ime_key_ = false;           // the last key down was the input method's
    bool capture_system_keys_ = false;
    HHOOK hook_ = nullptr;  // the low-level keyboard hook, while the window has the focus
    // The window the hook reports to: a low-level hook has no context of its own, and runs on
    // the thread that set it, this window's.
    static inline Win32Window* hook_owner_ = nullptr;
    bool fullscreen_ = false;
    DWORD saved_style_ = 0;              // the window's style before full screen
    WINDOWPLACEMENT saved_placement_{};  // and its place
};

}  // namespace

std::optional<Size> Window::usable_client_area() {
    RECT work{};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) return std::nullopt;
    RECT frame{0, 0, 0, 0};
    AdjustWindowRect(&frame, STYLE, FALSE);
    const int w = (work.right - work.left) - (frame.right - frame.left);
    const int h = (work.bottom - work.top) - (frame.bottom - frame.top);
    if (w <= 0 || h <= 0) return std::nullopt;
    return Size{w, h};
}

Result<std::unique_ptr<Window>> Window::create_window(std::string_view title_utf8, int client_w,
                                                      int client_h) {
    auto w = std::make_unique<Win32Window>();
    if (auto ok = w->init(title_utf8, client_w, client_h); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<Window>(std::move(w));
}

}  // namespace rd
