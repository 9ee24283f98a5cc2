// The GDI backend on a real desktop (under Wine in our runs).
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <optional>
#include <thread>

#include "capture/capture.h"

namespace rd {
namespace {

using namespace std::chrono_literals;

template <class F>
bool wait_until(F cond, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        std::this_thread::sleep_for(10ms);
    }
}

// The capture, watched as a session would watch it unless `watched` is false.
struct Started {
    std::unique_ptr<CaptureHandle> handle;
    std::shared_ptr<LatestFrame> latest;
    std::optional<FrameWatch> watch;

    explicit Started(bool watched = true) {
        auto s = start_capture(CaptureBackend::Gdi);
        EXPECT_TRUE(s) << describe(s.error());
        if (s) {
            handle = std::move(s->handle);
            latest = s->latest;
            if (watched) watch.emplace(latest);
        }
    }
    ~Started() {
        watch.reset();
        handle.reset();
    }
    std::uint64_t sequence() {
        std::lock_guard lock(latest->mutex);
        return latest->sequence;
    }
    std::uint32_t pixel(int x, int y) {
        std::lock_guard lock(latest->mutex);
        const std::uint8_t* p = &(*latest->pixels)[(y * latest->width + x) * 4];
        return std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
    }
};

TEST(GdiCapture, FirstFrameHasThePrimaryMonitorSize) {
    Started c;
    ASSERT_TRUE(c.latest);
    std::lock_guard lock(c.latest->mutex);
    EXPECT_GE(c.latest->sequence, 1u);  // published before start_capture returned
    EXPECT_EQ(c.latest->width, std::uint64_t(GetSystemMetrics(SM_CXSCREEN)));
    EXPECT_EQ(c.latest->height, std::uint64_t(GetSystemMetrics(SM_CYSCREEN)));
    EXPECT_EQ(c.latest->pixels->size(), c.latest->width * c.latest->height * 4);
}

TEST(GdiCapture, AWindowShownOnScreenAppearsInAFrameInRgbaOrder) {
    SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 5, GetSystemMetrics(SM_CYSCREEN) - 5);
    Started c;
    ASSERT_TRUE(c.latest);
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hbrBackground = CreateSolidBrush(RGB(0x30, 0x60, 0xC0));
    wc.lpszClassName = L"CaptureTestPatch";
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, 40, 30,
                             120, 90, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(w, nullptr);
    UpdateWindow(w);
    EXPECT_TRUE(wait_until([&] { return c.pixel(100, 70) == 0x3060C0FF; }, 10s));

    // Once the screen is still, frames stop (checked over a short bounded time).
    std::uint64_t before = c.sequence();
    auto changed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
            const auto now = c.sequence();
            if (now != before) {
                before = now;
                changed_at = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - changed_at > 100ms;
        },
        5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c.sequence(), before);
    DestroyWindow(w);
    DeleteObject(wc.hbrBackground);
    UnregisterClassW(wc.lpszClassName, wc.hInstance);
}

// A popup of one solid colour, painted again at each change.
struct Patch {
    WNDCLASSW wc{};
    HWND w = nullptr;
    Patch(int x, int y, int width, int height) {
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"CaptureTestAnimated";
        RegisterClassW(&wc);
        w = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, x, y,
                            width, height, nullptr, nullptr, wc.hInstance, nullptr);
    }
    ~Patch() {
        if (w) DestroyWindow(w);
        UnregisterClassW(wc.lpszClassName, wc.hInstance);
    }
    void paint(COLORREF colour) {
        HDC dc = GetDC(w);
        HBRUSH brush = CreateSolidBrush(colour);
        RECT r;
        GetClientRect(w, &r);
        FillRect(dc, &r, brush);
        DeleteObject(brush);
        ReleaseDC(w, dc);
        GdiFlush();
    }
};

// With nobody watching, a screen that keeps changing is not grabbed (no BitBlt, no frame);
// the first watcher gets the screen as it is when it comes, without waiting for a change.
TEST(GdiCapture, NothingIsGrabbedWhileNobodyWatches) {
    SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 5, GetSystemMetrics(SM_CYSCREEN) - 5);
    Started c(false);
    ASSERT_TRUE(c.latest);
    Patch patch(40, 30, 120, 90);
    ASSERT_NE(patch.w, nullptr);
    const std::uint64_t before = c.sequence();
    // The patch changes colour for a bounded time, as an animation would.
    const auto end = std::chrono::steady_clock::now() + 1s;
    std::uint8_t level = 0;
    for (unsigned step = 1; std::chrono::steady_clock::now() < end; ++step) {
        level = static_cast<std::uint8_t>(0x10 * (step % 15 + 1));
        patch.paint(RGB(level, 0x40, 0x80));
        wait_until([] { return false; }, 20ms);  // lets the window's messages run
    }
    EXPECT_EQ(c.sequence(), before) << "frames were grabbed with nobody watching";

    c.watch.emplace(c.latest, 10s);
    EXPECT_GT(c.sequence(), before);
    EXPECT_EQ(c.pixel(100, 70), std::uint32_t{level} << 24 | 0x4080FF)
        << "the first watcher's frame is stale";
}

}  // namespace
}  // namespace rd
