// The Win32 window: its client size, what StretchDIBits put in the window's device context
// (read back with GetPixel), and input generated with SendInput.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "window/char_sink.h"
#include "window/window.h"

#include <windows.h>

namespace rd {
namespace {

using namespace std::chrono_literals;

class Win32WindowTest : public ::testing::Test {
protected:
    void open(int w, int h) {
        auto r = Window::create_window("rd window test \xE2\x80\x94 \xD0\xB6", w, h);
        ASSERT_TRUE(r) << r.error().message;
        win_ = std::move(*r);
        win_->set_frame_rate(250);  // keeps the polling loops below from spinning
        hwnd_ = FindWindowW(L"RdViewerWindow", nullptr);
        ASSERT_NE(hwnd_, nullptr);
        SetForegroundWindow(hwnd_);
        present();
    }
    void present() {
        auto ok = win_->present(img_.data(), img_.size(), iw_, ih_);
        ASSERT_TRUE(ok) << ok.error().message;
    }
    bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds t = 5s) {
        const auto end = std::chrono::steady_clock::now() + t;
        for (;;) {
            present();
            if (cond()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
        }
    }
    COLORREF pixel(int x, int y) {
        HDC dc = GetDC(hwnd_);
        const COLORREF c = GetPixel(dc, x, y);
        ReleaseDC(hwnd_, dc);
        return c;
    }
    void send_scan(WORD scan, bool ext, bool down) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wScan = scan;
        in.ki.dwFlags = KEYEVENTF_SCANCODE | (ext ? KEYEVENTF_EXTENDEDKEY : 0) | (down ? 0 : KEYEVENTF_KEYUP);
        SendInput(1, &in, sizeof in);
    }
    void send_unit(WORD unit) {
        INPUT in[2]{};
        for (int i = 0; i < 2; ++i) {
            in[i].type = INPUT_KEYBOARD;
            in[i].ki.wScan = unit;
            in[i].ki.dwFlags = KEYEVENTF_UNICODE | (i == 1 ? KEYEVENTF_KEYUP : 0);
        }
        SendInput(2, in, sizeof(INPUT));
    }

    std::unique_ptr<Window> win_;
    HWND hwnd_ = nullptr;
    int iw_ = 1, ih_ = 1;
    std::vector<std::uint32_t> img_{0xFFFFFF};
};

TEST_F(Win32WindowTest, ClientSizeFromTheFrame) {
    for (Size s : {Size{960, 540}, Size{640, 360}, Size{300, 100}}) {
        open(s.width, s.height);
        RECT r{};
        GetClientRect(hwnd_, &r);
        EXPECT_EQ(r.right - r.left, s.width);
        EXPECT_EQ(r.bottom - r.top, s.height);
        EXPECT_EQ(win_->client_size().width, s.width);
        EXPECT_EQ(win_->client_size().height, s.height);
        const LONG style = GetWindowLongW(hwnd_, GWL_STYLE);
        EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
        EXPECT_EQ(GetWindowLongW(hwnd_, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
        win_.reset();
        EXPECT_FALSE(IsWindow(hwnd_));
    }
}

TEST_F(Win32WindowTest, StretchesImageBetweenBlackBands) {
    open(300, 100);
    iw_ = 3;
    img_ = {0xFFFFFF, 0xFFFFFF, 0xFFFFFF};
    ASSERT_TRUE(pump_until([&] { return pixel(5, 50) == RGB(255, 255, 255) && pixel(295, 50) == RGB(255, 255, 255); }));
    iw_ = 2;
    img_ = {0xFF0000, 0x00FF00};
    struct Probe {
        int x, y;
        COLORREF want;
    };
    const Probe probes[] = {{0, 50, RGB(0, 0, 0)},      {49, 0, RGB(0, 0, 0)},   {50, 0, RGB(255, 0, 0)},
                            {149, 99, RGB(255, 0, 0)},  {150, 0, RGB(0, 255, 0)}, {249, 99, RGB(0, 255, 0)},
                            {250, 50, RGB(0, 0, 0)},    {299, 99, RGB(0, 0, 0)}};
    ASSERT_TRUE(pump_until([&] {
        for (const Probe& p : probes) {
            if (pixel(p.x, p.y) != p.want) return false;
        }
        return true;
    })) << std::hex << pixel(0, 50) << " " << pixel(50, 0) << " " << pixel(150, 0) << " " << pixel(299, 99);
    EXPECT_EQ(win_->placement().image, (Rect{50, 0, 200, 100}));
}

TEST_F(Win32WindowTest, KeysByScanCodeAndAltF4DoesNotClose) {
    open(300, 200);
    struct Case {
        WORD scan;
        bool ext;
        Key want;
        Key twin;
    };
    const Case cases[] = {
        {0x50, true, Key::Down, Key::KeypadDown},
        {0x50, false, Key::KeypadDown, Key::Down},
        {0x1C, false, Key::Enter, Key::KeypadEnter},
        {0x1C, true, Key::KeypadEnter, Key::Enter},
        {0x47, true, Key::Home, Key::KeypadHome},
        {0x01, false, Key::Escape, Key::Tab},
    };
    for (const Case& c : cases) {
        send_scan(c.scan, c.ext, true);
        ASSERT_TRUE(pump_until([&] { return win_->key_held(c.want); })) << c.scan << " " << c.ext;
        present();
        EXPECT_EQ(win_->poll_key_presses(), std::vector<Key>{c.want});
        EXPECT_FALSE(win_->key_held(c.twin));
        send_scan(c.scan, c.ext, false);
        ASSERT_TRUE(pump_until([&] { return !win_->key_held(c.want); }));
    }
    // Alt+F4 and Alt alone: seen as keys, the window stays.
    send_scan(0x38, false, true);
    send_scan(0x3E, false, true);
    ASSERT_TRUE(pump_until([&] { return win_->key_held(Key::F4) && win_->key_held(Key::LeftAlt); }));
    send_scan(0x3E, false, false);
    send_scan(0x38, false, false);
    ASSERT_TRUE(pump_until([&] { return !win_->key_held(Key::LeftAlt); }));
    for (int i = 0; i < 5; ++i) present();
    EXPECT_TRUE(win_->window_open());
    EXPECT_TRUE(IsWindow(hwnd_));
    // The close button's message does close it.
    PostMessageW(hwnd_, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(pump_until([&] { return !win_->window_open(); }));
    present();
}

TEST_F(Win32WindowTest, CharactersJoinedIntoText) {
    open(300, 200);
    TextCollector text;
    win_->set_char_sink([&](std::uint32_t cp) { text.add(cp); });
    for (WORD u : {WORD{'a'}, WORD{0xE9}, WORD{0xD83D}, WORD{0xDE00}, WORD{'z'}}) send_unit(u);
    std::string got;
    const std::string want = "a\xC3\xA9\xF0\x9F\x98\x80z";
    EXPECT_TRUE(pump_until([&] {
        got += text.take();
        return got.size() >= want.size();
    })) << got;
    EXPECT_EQ(got, want);
}

TEST_F(Win32WindowTest, WheelSummedAndPointerClamped) {
    open(300, 200);
    POINT o{0, 0};
    ClientToScreen(hwnd_, &o);
    SetCursorPos(o.x + 10, o.y + 20);
    ASSERT_TRUE(pump_until([&] { return win_->pointer_position().x == 10 && win_->pointer_position().y == 20; }));
    SetCursorPos(o.x + 5000, o.y + 5000);
    EXPECT_TRUE(pump_until([&] { return win_->pointer_position().x == 299 && win_->pointer_position().y == 199; }))
        << win_->pointer_position().x << "," << win_->pointer_position().y;
    SetCursorPos(o.x + 10, o.y + 20);
    INPUT in[3]{};
    for (INPUT& i : in) {
        i.type = INPUT_MOUSE;
        i.mi.dwFlags = MOUSEEVENTF_WHEEL;
        i.mi.mouseData = static_cast<DWORD>(WHEEL_DELTA);
    }
    SendInput(3, in, sizeof(INPUT));
    send_scan(0x3B, false, true);  // F1 after the turns
    float sum = 0;
    ASSERT_TRUE(pump_until([&] {
        sum += win_->wheel_amount();
        return win_->key_held(Key::F1);
    }));
    EXPECT_EQ(sum, 3.0f);
    send_scan(0x3B, false, false);
}

}  // namespace
}  // namespace rd
