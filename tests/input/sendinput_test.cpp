// The SendInput injector on a real desktop: the cursor goes where the translation says.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "input/injector.h"
#include "input/translate.h"

namespace rd {
namespace {

// Windows maps an absolute coordinate d in 0..65535 onto a screen of `size` pixels as
// d x size / 65536, rounded down; the translation's rounding lands on the session pixel.
int expected_pixel(float n, int size) {
    const std::int32_t px = input::session_pixel(n, static_cast<std::uint64_t>(size));
    const std::int64_t d = input::absolute_coordinate(px, size);
    return static_cast<int>(std::min<std::int64_t>(d * size / 65536, size - 1));
}

// The programs' manifest (attached to this test too) declares per-monitor awareness (v2)
// beside dpiAware, so the metrics the translation scales by are the primary monitor's
// physical pixels, as the captured frames are, whatever the monitor's scale. Wine makes
// every process per-monitor aware and reads neither setting, so the declaration itself is
// checked here too.
TEST(SendInputInjector, RunsPerMonitorAwareWithMetricsInPhysicalPixels) {
    HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(res, nullptr);
    const char* bytes = static_cast<const char*>(LockResource(LoadResource(nullptr, res)));
    const std::string manifest(bytes, SizeofResource(nullptr, res));
    EXPECT_NE(manifest.find("<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/"
                            "WindowsSettings\">true</dpiAware>"),
              std::string::npos);
    EXPECT_NE(manifest.find("<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/"
                            "WindowsSettings\">PerMonitorV2</dpiAwareness>"),
              std::string::npos);

    EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()),
              DPI_AWARENESS_PER_MONITOR_AWARE);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONULL), &info));
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), info.rcMonitor.right - info.rcMonitor.left);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), info.rcMonitor.bottom - info.rcMonitor.top);
}

TEST(SendInputInjector, MovesTheCursorWhereTheTranslationSays) {
    const int cx = GetSystemMetrics(SM_CXSCREEN);
    const int cy = GetSystemMetrics(SM_CYSCREEN);
    ASSERT_GT(cx, 1);
    ASSERT_GT(cy, 1);
    auto injector = create_injector();
    ASSERT_TRUE(injector);

    struct Row {
        float nx, ny;
    };
    for (const Row r : {Row{0.5f, 0.25f}, Row{0.0f, 0.0f}, Row{1.0f, 1.0f}, Row{0.1f, 0.9f}}) {
        auto st = (*injector)->inject_event({InputEvent::MouseMove{r.nx, r.ny}},
                                            static_cast<std::uint64_t>(cx),
                                            static_cast<std::uint64_t>(cy));
        ASSERT_TRUE(st) << st.error().message;
        POINT p{};
        ASSERT_TRUE(GetCursorPos(&p));
        EXPECT_EQ(p.x, expected_pixel(r.nx, cx)) << r.nx << ", " << r.ny;
        EXPECT_EQ(p.y, expected_pixel(r.ny, cy)) << r.nx << ", " << r.ny;
    }
    // The session pixel itself, where it is on the screen.
    EXPECT_EQ(expected_pixel(0.5f, cx), cx / 2);
}

// A session the size of the screen: every pixel of each axis, asked for as the middle of
// that session pixel, is where the cursor lands (the pixels near the edges included).
TEST(SendInputInjector, ReachesEveryPixelOfTheScreen) {
    const int cx = GetSystemMetrics(SM_CXSCREEN);
    const int cy = GetSystemMetrics(SM_CYSCREEN);
    ASSERT_GT(cx, 1);
    ASSERT_GT(cy, 1);
    auto injector = create_injector();
    ASSERT_TRUE(injector);
    const auto normalised = [](int px, int size) {
        return (static_cast<float>(px) + 0.5f) / static_cast<float>(size);
    };
    int misses = 0;
    std::string first_miss;
    for (int i = 0; i < std::max(cx, cy); ++i) {
        const int px = std::min(i, cx - 1), py = std::min(i, cy - 1);
        const float nx = normalised(px, cx), ny = normalised(py, cy);
        ASSERT_EQ(input::session_pixel(nx, static_cast<std::uint64_t>(cx)), px);
        ASSERT_EQ(input::session_pixel(ny, static_cast<std::uint64_t>(cy)), py);
        ASSERT_TRUE((*injector)->inject_event({InputEvent::MouseMove{nx, ny}},
                                              static_cast<std::uint64_t>(cx),
                                              static_cast<std::uint64_t>(cy)));
        POINT p{};
        ASSERT_TRUE(GetCursorPos(&p));
        if (p.x != px || p.y != py) {
            if (misses++ == 0)
                first_miss = std::to_string(px) + "," + std::to_string(py) + " landed on " +
                             std::to_string(p.x) + "," + std::to_string(p.y);
        }
    }
    EXPECT_EQ(misses, 0) << "screen " << cx << " x " << cy << ", first miss " << first_miss;
}

TEST(SendInputInjector, ReleasingItReleasesHeldButtons) {
    const auto down = [] { return (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0; };
    {
        auto injector = create_injector();
        ASSERT_TRUE(injector);
        ASSERT_TRUE((*injector)->inject_event({InputEvent::MouseButton{0, true}}, 640, 480));
        ASSERT_TRUE(down());
    }
    EXPECT_FALSE(down());
}

// A focused window of the test's own that records the key messages it receives.
class KeyWindow {
public:
    struct Seen {
        std::uint16_t code;  // lParam's scan code, 0x100 added for the extended flag
        bool down;
        bool operator==(const Seen&) const = default;
    };
    KeyWindow() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &KeyWindow::proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"RdKeyRecorder";
        RegisterClassW(&wc);
        hwnd_ = CreateWindowExW(0, wc.lpszClassName, L"keys", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200,
                                nullptr, nullptr, wc.hInstance, nullptr);
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        ShowWindow(hwnd_, SW_SHOW);
        SetForegroundWindow(hwnd_);
        SetFocus(hwnd_);
    }
    ~KeyWindow() { DestroyWindow(hwnd_); }
    bool focused() const { return GetFocus() == hwnd_; }
    // The next `n` key messages, within a deadline.
    std::vector<Seen> take(std::size_t n) {
        const DWORD deadline = GetTickCount() + 5000;
        while (seen_.size() < n && static_cast<LONG>(GetTickCount() - deadline) < 0) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
        std::vector<Seen> out = std::move(seen_);
        seen_.clear();
        return out;
    }

private:
    static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
        auto* self = reinterpret_cast<KeyWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        if (self && (m == WM_KEYDOWN || m == WM_SYSKEYDOWN || m == WM_KEYUP || m == WM_SYSKEYUP)) {
            const auto bits = static_cast<std::uint32_t>(lp);
            const auto code = static_cast<std::uint16_t>(((bits >> 16) & 0xFF) |
                                                         (((bits >> 24) & 1) ? 0x100 : 0));
            self->seen_.push_back({code, m == WM_KEYDOWN || m == WM_SYSKEYDOWN});
            return 0;
        }
        return DefWindowProcW(h, m, wp, lp);
    }
    HWND hwnd_ = nullptr;
    std::vector<Seen> seen_;
};

// Physical keys through the real SendInput reach the focused window as the same keys (scan
// code and extended flag), chords in order; a released injector lets go of every key it
// still holds, the last pressed first, so a vanished viewer leaves no Ctrl down.
TEST(SendInputInjector, KeysByScanCodeAndHeldKeysReleasedWithIt) {
    KeyWindow window;
    ASSERT_TRUE(window.focused());
    auto injector = create_injector();
    ASSERT_TRUE(injector);
    struct Chord {
        const char* name;
        std::vector<std::uint16_t> keys;
    };
    const Chord chords[] = {
        {"Ctrl+C", {0x1D, 0x2E}},
        {"Alt+F", {0x38, 0x21}},
        {"AltGr+E", {0x138, 0x12}},
        {"F1", {0x3B}},
        {"F5", {0x3F}},
        {"PageUp", {0x149}},
        {"PageDown", {0x151}},
        {"Insert", {0x152}},
        {"keypad 8", {0x48}},
        {"keypad Enter", {0x11C}},
        {"right Ctrl", {0x11D}},
        {"Escape", {0x01}},
    };
    for (const Chord& c : chords) {
        SCOPED_TRACE(c.name);
        std::vector<KeyWindow::Seen> want;
        for (const std::uint16_t k : c.keys) {
            ASSERT_TRUE((*injector)->inject_key(k, true));
            want.push_back({k, true});
        }
        for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it) {
            ASSERT_TRUE((*injector)->inject_key(*it, false));
            want.push_back({*it, false});
        }
        EXPECT_EQ(window.take(want.size()), want);
    }
    ASSERT_TRUE((*injector)->inject_key(0x1D, true));
    ASSERT_TRUE((*injector)->inject_key(0x38, true));
    ASSERT_EQ(window.take(2).size(), 2u);
    injector->reset();
    EXPECT_EQ(window.take(2), (std::vector<KeyWindow::Seen>{{0x38, false}, {0x1D, false}}));
}

// With the desktop's buttons swapped (a left-handed mouse), the viewer's left button
// presses the physical right one, which is the primary there, and a held one is released
// as the same physical button. GetAsyncKeyState reads physical buttons.
TEST(SendInputInjector, SwappedButtonsPressThePrimaryButton) {
    const auto down = [](int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; };
    const BOOL was_swapped = SwapMouseButton(TRUE);
    ASSERT_NE(GetSystemMetrics(SM_SWAPBUTTON), 0) << "this system does not swap buttons";
    {
        auto injector = create_injector();
        ASSERT_TRUE(injector);
        ASSERT_TRUE((*injector)->inject_event({InputEvent::MouseButton{0, true}}, 640, 480));
        EXPECT_TRUE(down(VK_RBUTTON));
        EXPECT_FALSE(down(VK_LBUTTON));
        SwapMouseButton(FALSE);  // changed while the button is held
    }
    EXPECT_FALSE(down(VK_RBUTTON));  // released as the button that was pressed
    SwapMouseButton(was_swapped);
}

}  // namespace
}  // namespace rd
