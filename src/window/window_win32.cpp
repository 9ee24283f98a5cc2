// The window on Win32 and GDI: an overlapped window whose own device context receives the
// image through StretchDIBits, black bands painted with a solid brush, keys by scan code and
// extended flag, characters from WM_CHAR / WM_SYSCHAR with surrogate pairs joined.
#include <windows.h>

#include <string>

#include "platform/console.h"
#include "platform/utf8.h"
#include "window/char_sink.h"
#include "window/keys.h"
#include "window/window.h"
#include "window/window_core.h"

namespace rd {

namespace {

constexpr wchar_t CLASS_NAME[] = L"RdViewerWindow";
constexpr DWORD STYLE = WS_OVERLAPPEDWINDOW;  // title, system menu, min/max boxes, sizing border

std::unexpected<Error> win32_failure(const char* what, DWORD code) {
    print_line(std::string(what) + ", error " + std::to_string(code));
    return fail(Error{ErrorKind::Os, what, static_cast<std::int64_t>(code)});
}

class Win32Window final : public CoreWindow {
public:
    Win32Window() : CoreWindow(system_clock()) {}
    ~Win32Window() override {
        if (hwnd_ != nullptr) {
            // No more messages into this object while the window goes away.
            SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
            if (dc_ != nullptr) ReleaseDC(hwnd_, dc_);
            DestroyWindow(hwnd_);
        }
        if (black_ != nullptr) DeleteObject(black_);
    }

    Status init(std::string_view title_utf8, int client_w, int client_h) {
        HINSTANCE inst = GetModuleHandleW(nullptr);
        WNDCLASSW wc{};
        wc.style = CS_OWNDC;  // one device context for the window's life, kept between paints
        wc.lpfnWndProc = &Win32Window::window_proc;
        wc.hInstance = inst;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = CLASS_NAME;
        if (RegisterClassW(&wc) == 0) {
            const DWORD e = GetLastError();
            if (e != ERROR_CLASS_ALREADY_EXISTS) return win32_failure("Unable to register class", e);
        }
        arrow_ = LoadCursorW(nullptr, IDC_ARROW);
        black_ = CreateSolidBrush(RGB(0, 0, 0));

        RECT r{0, 0, client_w, client_h};
        AdjustWindowRect(&r, STYLE, FALSE);
        const std::u16string t16 = utf8_to_utf16(title_utf8);
        const std::wstring title(t16.begin(), t16.end());
        HWND hwnd = CreateWindowExW(0, CLASS_NAME, title.c_str(), STYLE, CW_USEDEFAULT, CW_USEDEFAULT,
                                    r.right - r.left, r.bottom - r.top, nullptr, nullptr, inst, this);
        if (hwnd == nullptr) return win32_failure("Unable to create window", GetLastError());
        dc_ = GetDC(hwnd_);
        // A shrunk image drops rows and columns; the default mode ANDs them together, darkening it.
        SetStretchBltMode(dc_, COLORONCOLOR);
        ShowWindow(hwnd_, SW_SHOW);
        RECT cr{};
        GetClientRect(hwnd_, &cr);
        core_.client = {static_cast<int>(cr.right - cr.left), static_cast<int>(cr.bottom - cr.top)};
        return {};
    }

    void set_frame_rate(int n) override { core_.pacer.set_frame_rate(n); }

    Status present(const std::uint32_t* pixels, std::size_t count, int width, int height,
                   bool image_changed) override {
        if (auto ok = check_image(count, width, height); !ok) return ok;
        POINT p{};
        if (hwnd_ != nullptr && GetCursorPos(&p) && ScreenToClient(hwnd_, &p)) {
            last_cursor_ = p;  // kept when the cursor cannot be read (a locked desktop)
        }
        core_.begin_present(static_cast<float>(last_cursor_.x), static_cast<float>(last_cursor_.y));
        const bool changed = image_changed || pixels != pixels_ || width != bw_ || height != bh_;
        pixels_ = pixels;
        bw_ = width;
        bh_ = height;
        if (changed && hwnd_ != nullptr) InvalidateRect(hwnd_, nullptr, FALSE);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        core_.placement = place_image(bw_, bh_, core_.client.width, core_.client.height);
        core_.pacer.pace();
        return {};
    }


private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* self = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
            self->hwnd_ = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
        return self->handle(msg, wp, lp);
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
    }

    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
        switch (msg) {
            case WM_SIZE:
                core_.client = {LOWORD(lp), HIWORD(lp)};
                return 0;
            case WM_PAINT:
                draw();
                ValidateRect(hwnd_, nullptr);
                return 0;
            case WM_CLOSE:
                core_.open = false;
                break;  // the default handling destroys the window
            case WM_NCDESTROY:
                // CS_OWNDC: the context goes with the window.
                dc_ = nullptr;
                SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
                {
                    HWND h = hwnd_;
                    hwnd_ = nullptr;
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
                if ((wp & 0xFFF0) == SC_KEYMENU) return 0;  // the window menu from the keyboard
                break;
            case WM_CHAR:
            case WM_SYSCHAR:
                if (auto cp = joiner_.feed(static_cast<std::uint32_t>(wp))) core_.on_char(*cp);
                break;
            case WM_KILLFOCUS:
                // The key-ups of keys held now go to another window: without this a held key
                // would repeat until it is pressed here again.
                core_.keys.release_all();
                break;
            case WM_MOUSEMOVE:
                core_.set_button(Button::Left, (wp & MK_LBUTTON) != 0);
                core_.set_button(Button::Right, (wp & MK_RBUTTON) != 0);
                core_.set_button(Button::Middle, (wp & MK_MBUTTON) != 0);
                return 0;
            case WM_LBUTTONDOWN: core_.set_button(Button::Left, true); return 0;
            case WM_LBUTTONUP: core_.set_button(Button::Left, false); return 0;
            case WM_RBUTTONDOWN: core_.set_button(Button::Right, true); return 0;
            case WM_RBUTTONUP: core_.set_button(Button::Right, false); return 0;
            case WM_MBUTTONDOWN: core_.set_button(Button::Middle, true); return 0;
            case WM_MBUTTONUP: core_.set_button(Button::Middle, false); return 0;
            case WM_MOUSEWHEEL:
                core_.wheel += static_cast<float>(GET_WHEEL_DELTA_WPARAM(wp)) / WHEEL_DELTA;
                return 0;
            default:
                break;
        }
        return DefWindowProcW(hwnd_, msg, wp, lp);
    }

    void draw() {
        if (dc_ == nullptr || pixels_ == nullptr) return;
        const Placement p = place_image(bw_, bh_, core_.client.width, core_.client.height);
        if (p.bands) {
            HGDIOBJ old = SelectObject(dc_, black_);
            for (const Rect& b : {p.band_a, p.band_b}) {
                Rectangle(dc_, b.x, b.y, b.x + b.w, b.y + b.h);
            }
            SelectObject(dc_, old);
        }
        if (p.image.w <= 0 || p.image.h <= 0) return;
        struct {
            BITMAPINFOHEADER header;
            DWORD masks[3];
        } info{};
        info.header.biSize = sizeof(BITMAPINFOHEADER);
        info.header.biWidth = bw_;
        info.header.biHeight = -bh_;  // top row first
        info.header.biPlanes = 1;
        info.header.biBitCount = 32;
        info.header.biCompression = BI_BITFIELDS;
        info.masks[0] = 0xFF0000;
        info.masks[1] = 0x00FF00;
        info.masks[2] = 0x0000FF;
        StretchDIBits(dc_, p.image.x, p.image.y, p.image.w, p.image.h, 0, 0, bw_, bh_, pixels_,
                      reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS, SRCCOPY);
    }

    HWND hwnd_ = nullptr;
    HDC dc_ = nullptr;
    HCURSOR arrow_ = nullptr;
    HBRUSH black_ = nullptr;
    Utf16Joiner joiner_;
    POINT last_cursor_{};
    const std::uint32_t* pixels_ = nullptr;
    int bw_ = 0;
    int bh_ = 0;
};

}  // namespace

Result<std::unique_ptr<Window>> Window::create_window(std::string_view title_utf8, int client_w,
                                                      int client_h) {
    auto w = std::make_unique<Win32Window>();
    if (auto ok = w->init(title_utf8, client_w, client_h); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<Window>(std::move(w));
}

}  // namespace rd
