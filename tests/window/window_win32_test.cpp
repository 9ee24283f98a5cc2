// The Win32 window: its client size, what StretchDIBits put in the window's device context
// (read back with GetPixel), and input generated with SendInput.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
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
    // image_changed false: as the viewer presents a static host screen.
    void present(bool image_changed = true) {
        auto ok = win_->present(img_.data(), img_.size(), iw_, ih_, image_changed);
        ASSERT_TRUE(ok) << ok.error().message;
    }
    bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds t = 5s,
                    bool image_changed = true) {
        const auto end = std::chrono::steady_clock::now() + t;
        for (;;) {
            present(image_changed);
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
        in.ki.dwFlags =
            KEYEVENTF_SCANCODE | (ext ? KEYEVENTF_EXTENDEDKEY : 0) | (down ? 0 : KEYEVENTF_KEYUP);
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
    void send_mouse(DWORD flags) {
        INPUT in{};
        in.type = INPUT_MOUSE;
        in.mi.dwFlags = flags;
        SendInput(1, &in, sizeof in);
    }
    // The viewer's window moved to the top left of the screen; returns its client origin there.
    POINT to_top_left() {
        SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        present();
        POINT o{0, 0};
        ClientToScreen(hwnd_, &o);
        return o;
    }
    // Another top-level window of this thread, on top of every other; activated or not.
    HWND other_window(int x, int y, int w, int h, bool activate) {
        static const ATOM cls = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = DefWindowProcW;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
            wc.lpszClassName = L"RdTestOtherWindow";
            return RegisterClassW(&wc);
        }();
        EXPECT_NE(cls, 0);
        HWND o = CreateWindowExW(WS_EX_TOPMOST | (activate ? 0 : WS_EX_NOACTIVATE),
                                 L"RdTestOtherWindow", L"other", WS_POPUP, x, y, w, h, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
        EXPECT_NE(o, nullptr);
        ShowWindow(o, activate ? SW_SHOW : SW_SHOWNOACTIVATE);
        if (activate) SetForegroundWindow(o);
        others_.push_back(o);
        return o;
    }
    void TearDown() override {
        if (GetAsyncKeyState(VK_LBUTTON) & 0x8000) send_mouse(MOUSEEVENTF_LEFTUP);
        for (HWND o : others_) DestroyWindow(o);
        win_.reset();
    }

    struct Probe {
        int x, y;
        COLORREF want;
    };

    std::unique_ptr<Window> win_;
    HWND hwnd_ = nullptr;
    std::vector<HWND> others_;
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
    ASSERT_TRUE(pump_until([&] {
        return pixel(5, 50) == RGB(255, 255, 255) && pixel(295, 50) == RGB(255, 255, 255);
    }));
    iw_ = 2;
    img_ = {0xFF0000, 0x00FF00};
    const Probe probes[] = {{0, 50, RGB(0, 0, 0)},    {49, 0, RGB(0, 0, 0)},
                            {50, 0, RGB(255, 0, 0)},  {149, 99, RGB(255, 0, 0)},
                            {150, 0, RGB(0, 255, 0)}, {249, 99, RGB(0, 255, 0)},
                            {250, 50, RGB(0, 0, 0)},  {299, 99, RGB(0, 0, 0)}};
    ASSERT_TRUE(pump_until([&] {
        for (const Probe& p : probes) {
            if (pixel(p.x, p.y) != p.want) return false;
        }
        return true;
    })) << std::hex
        << pixel(0, 50) << " " << pixel(50, 0) << " " << pixel(150, 0) << " " << pixel(299, 99);
    EXPECT_EQ(win_->placement().image, (Rect{50, 0, 200, 100}));
}

// A static image (present says nothing changed) is drawn anew at the window's new size: the
// window shrunk, and restored from maximized, shows the bands where the old image was.
TEST_F(Win32WindowTest, ResizedOverAStaticImageRepaints) {
    struct Case {
        const char* name;
        std::function<void(HWND)> resize;
        Size client;
        Probe band, image;
    };
    auto to_client = [](int w, int h) {
        return [w, h](HWND hwnd) {
            RECT r{0, 0, w, h};
            AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
            SetWindowPos(hwnd, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        };
    };
    const Case cases[] = {
        // 2 x 1 filling 200 x 100; shrunk to 200 x 50: drawn 100 x 50 at x = 50.
        {"shrunk", to_client(200, 50), {200, 50}, {25, 25, RGB(0, 0, 0)}, {75, 25, RGB(255, 0, 0)}},
        // Maximized, the image sits between bands; restored to 200 x 100 it fills the window
        // again. Here the probe "band" is image where the maximized window had its top band.
        {"restored from maximized",
         [](HWND hwnd) {
             ShowWindow(hwnd, SW_MAXIMIZE);
             MSG m;
             while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
             ShowWindow(hwnd, SW_RESTORE);
         },
         {200, 100},
         {25, 5, RGB(255, 0, 0)},
         {150, 95, RGB(0, 255, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(200, 100);
        iw_ = 2;
        img_ = {0xFF0000, 0x00FF00};
        ASSERT_TRUE(pump_until(
            [&] { return pixel(25, 50) == RGB(255, 0, 0) && pixel(150, 50) == RGB(0, 255, 0); }));
        c.resize(hwnd_);
        const bool shown = pump_until(
            [&] {
                return win_->client_size().width == c.client.width &&
                       win_->client_size().height == c.client.height &&
                       pixel(c.band.x, c.band.y) == c.band.want &&
                       pixel(c.image.x, c.image.y) == c.image.want;
            },
            5s, false);
        EXPECT_TRUE(shown) << win_->client_size().width << "x" << win_->client_size().height
                           << std::hex << " " << pixel(c.band.x, c.band.y) << " "
                           << pixel(c.image.x, c.image.y);
        win_.reset();
    }
}

TEST_F(Win32WindowTest, ShrunkImageIsAreaAveraged) {
    // A 1-pixel checkerboard of 600 x 100 drawn 300 x 50 between bands of 25 rows: each drawn
    // pixel averages two black and two white ones.
    open(300, 100);
    iw_ = 600;
    ih_ = 100;
    img_.assign(600 * 100, 0);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 600; ++x) img_[y * 600 + x] = (x + y) % 2 ? 0xFFFFFF : 0;
    }
    EXPECT_TRUE(pump_until([&] {
        return pixel(0, 10) == RGB(0, 0, 0) && pixel(150, 50) == RGB(128, 128, 128) &&
               pixel(151, 30) == RGB(128, 128, 128);
    })) << std::hex
        << pixel(0, 10) << " " << pixel(150, 50) << " " << pixel(151, 30);
}

// A wake from another thread during the pacing wait draws what the wake handler changed,
// before the present returns (with 1 s of pacing, the next present is far away).
TEST_F(Win32WindowTest, WakeDrawsDuringThePacingWait) {
    open(200, 100);
    img_ = {0xFF0000};
    ASSERT_TRUE(pump_until([&] { return pixel(100, 50) == RGB(255, 0, 0); }));
    int calls = 0;
    win_->set_wake_handler([&]() -> std::optional<Rows> {
        ++calls;
        img_[0] = 0x0000FF;
        return Rows{0, 1};
    });
    win_->set_frame_rate(1);
    std::thread([signal = win_->wake_signal()] { signal->wake(); }).join();
    present(false);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(pixel(100, 50), RGB(0, 0, 255));
    // Wakes after the window is gone do nothing.
    auto signal = win_->wake_signal();
    win_.reset();
    signal->wake();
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
        {0x50, true, Key::Down, Key::KeypadDown},    {0x50, false, Key::KeypadDown, Key::Down},
        {0x1C, false, Key::Enter, Key::KeypadEnter}, {0x1C, true, Key::KeypadEnter, Key::Enter},
        {0x47, true, Key::Home, Key::KeypadHome},    {0x01, false, Key::Escape, Key::Tab},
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
    ASSERT_TRUE(
        pump_until([&] { return win_->key_held(Key::F4) && win_->key_held(Key::LeftAlt); }));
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

// Every key change by its scan code and extended flag, in order, Alt chords included; and
// when the window loses the focus, an up for each key still down.
TEST_F(Win32WindowTest, KeyEventsByPhysicalKeyAndUpsOnFocusLoss) {
    open(300, 200);
    struct Press {
        WORD scan;
        bool ext;
        bool down;
    };
    const Press presses[] = {
        {0x1D, false, true}, {0x2E, false, true},  {0x2E, false, false}, {0x1D, false, false},
        {0x38, false, true}, {0x21, false, true},  {0x21, false, false}, {0x38, false, false},
        {0x44, false, true}, {0x44, false, false},  // F10: no menu bar
        {0x49, true, true},  {0x49, true, false},  {0x48, false, true},  {0x48, false, false},
        {0x01, false, true}, {0x01, false, false},
    };
    const std::vector<KeyEvent> want = {
        {0x1D, true},  {0x2E, true},  {0x2E, false}, {0x1D, false}, {0x38, true},  {0x21, true},
        {0x21, false}, {0x38, false}, {0x44, true},  {0x44, false}, {0x149, true}, {0x149, false},
        {0x48, true},  {0x48, false}, {0x01, true},  {0x01, false},
    };
    for (const Press& p : presses) send_scan(p.scan, p.ext, p.down);
    std::vector<KeyEvent> got;
    const auto collect = [&](std::size_t n) {
        return pump_until([&] {
            const std::vector<KeyEvent> e = win_->key_events();
            got.insert(got.end(), e.begin(), e.end());
            return got.size() >= n;
        });
    };
    EXPECT_TRUE(collect(want.size()));
    EXPECT_EQ(got, want);

    got.clear();
    send_scan(0x1D, true, true);   // right Ctrl
    send_scan(0x2A, false, true);  // left Shift
    ASSERT_TRUE(collect(2));
    got.clear();
    SetFocus(nullptr);
    EXPECT_TRUE(collect(2));
    EXPECT_EQ(got, (std::vector<KeyEvent>{{0x2A, false}, {0x11D, false}}));
    send_scan(0x2A, false, false);
    send_scan(0x1D, true, false);
    for (int i = 0; i < 3; ++i) present();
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

TEST_F(Win32WindowTest, WheelSummed) {
    open(300, 200);
    POINT o{0, 0};
    ClientToScreen(hwnd_, &o);
    SetCursorPos(o.x + 10, o.y + 20);
    ASSERT_TRUE(pump_until(
        [&] { return win_->pointer_position().x == 10 && win_->pointer_position().y == 20; }));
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

// The pointer follows over the client area of the foreground window and during a drag that
// began there (clamped to the edge); it stays put when the pointer is elsewhere, when another
// window covers the viewer, and when the viewer is in the background.
TEST_F(Win32WindowTest, PointerFollowsOnlyOverTheForegroundWindowOrDuringADrag) {
    open(300, 200);
    const POINT o = to_top_left();
    const auto at = [&](float x, float y) {
        return win_->pointer_position().x == x && win_->pointer_position().y == y;
    };
    const auto where = [&] {
        return std::to_string(win_->pointer_position().x) + "," +
               std::to_string(win_->pointer_position().y);
    };
    // Moves the cursor and checks, over a few presents, that the pointer stays at (x, y).
    const auto stays = [&](int sx, int sy, float x, float y) {
        SetCursorPos(sx, sy);
        for (int i = 0; i < 3; ++i) {
            present();
            if (!at(x, y)) return false;
        }
        return true;
    };
    SetCursorPos(o.x + 10, o.y + 20);
    ASSERT_TRUE(pump_until([&] { return at(10, 20); })) << where();
    EXPECT_TRUE(stays(o.x + 600, o.y + 500, 10, 20)) << "outside: " << where();
    EXPECT_TRUE(stays(o.x + 150, o.y - 5, 10, 20)) << "on the title bar: " << where();

    // A drag leaves the window: followed and clamped; released outside, the button is up and
    // the pointer stays where the drag left it.
    SetCursorPos(o.x + 40, o.y + 30);
    ASSERT_TRUE(pump_until([&] { return at(40, 30); })) << where();
    send_mouse(MOUSEEVENTF_LEFTDOWN);
    ASSERT_TRUE(pump_until([&] { return win_->button_held(Button::Left); }));
    SetCursorPos(o.x + 600, o.y + 500);
    EXPECT_TRUE(pump_until([&] { return at(299, 199); })) << "drag: " << where();
    send_mouse(MOUSEEVENTF_LEFTUP);
    EXPECT_TRUE(pump_until([&] { return !win_->button_held(Button::Left); })) << "released outside";
    EXPECT_TRUE(stays(o.x + 700, o.y + 550, 299, 199)) << "after the drag: " << where();

    // Covered: the viewer stays the foreground window, another window lies over its middle.
    SetCursorPos(o.x + 20, o.y + 10);
    ASSERT_TRUE(pump_until([&] { return at(20, 10); })) << where();
    HWND cover = other_window(o.x + 100, o.y + 50, 100, 100, false);
    ASSERT_EQ(GetForegroundWindow(), hwnd_);
    EXPECT_TRUE(stays(o.x + 150, o.y + 100, 20, 10)) << "covered: " << where();
    DestroyWindow(cover);
    EXPECT_TRUE(pump_until([&] { return at(150, 100); })) << "uncovered: " << where();

    // In the background: another window is the foreground one, away from the viewer.
    other_window(700, 500, 100, 100, true);
    ASSERT_NE(GetForegroundWindow(), hwnd_);
    EXPECT_TRUE(stays(o.x + 60, o.y + 70, 150, 100)) << "in the background: " << where();
}

// A press captures the mouse; whatever takes the mouse or the focus from the viewer during a
// drag releases the button there, so the host lets go of it.
TEST_F(Win32WindowTest, LosingTheMouseDuringADragReleasesTheButton) {
    struct Case {
        const char* name;
        std::function<void()> take;
    };
    const Case cases[] = {
        {"another window takes the capture",
         [this] { SetCapture(other_window(700, 500, 50, 50, false)); }},
        {"modes cancelled", [this] { SendMessageW(hwnd_, WM_CANCELMODE, 0, 0); }},
        {"the focus goes elsewhere", [this] { other_window(700, 500, 50, 50, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(300, 200);
        const POINT o = to_top_left();
        SetCursorPos(o.x + 40, o.y + 30);
        send_mouse(MOUSEEVENTF_LEFTDOWN);
        ASSERT_TRUE(pump_until([&] { return win_->button_held(Button::Left); }));
        EXPECT_EQ(GetCapture(), hwnd_);
        c.take();
        EXPECT_TRUE(pump_until([&] { return !win_->button_held(Button::Left); }));
        EXPECT_NE(GetCapture(), hwnd_);
        send_mouse(MOUSEEVENTF_LEFTUP);
        ReleaseCapture();
        for (HWND w : others_) DestroyWindow(w);
        others_.clear();
        win_.reset();
    }
}

// The click that brings the viewer to the front is not passed on, nor a move with its button
// still down; the next click is.
TEST_F(Win32WindowTest, ActivatingClickIsDropped) {
    open(300, 200);
    const POINT o = to_top_left();
    other_window(700, 500, 100, 100, true);
    ASSERT_NE(GetForegroundWindow(), hwnd_);
    bool seen = false;
    const auto watch = [&] {
        seen = seen || win_->button_held(Button::Left) || win_->button_pressed(Button::Left);
    };
    SetCursorPos(o.x + 50, o.y + 50);
    send_mouse(MOUSEEVENTF_LEFTDOWN);
    ASSERT_TRUE(pump_until([&] {
        watch();
        return GetForegroundWindow() == hwnd_;
    }));
    SetCursorPos(o.x + 60, o.y + 70);  // dragged with the activating press held
    EXPECT_TRUE(pump_until([&] {
        watch();
        return win_->pointer_position().x == 60 && win_->pointer_position().y == 70;
    }));
    send_mouse(MOUSEEVENTF_LEFTUP);
    send_scan(0x3B, false, true);  // F1 after the release
    ASSERT_TRUE(pump_until([&] {
        watch();
        return win_->key_held(Key::F1);
    }));
    send_scan(0x3B, false, false);
    EXPECT_FALSE(seen);
    send_mouse(MOUSEEVENTF_LEFTDOWN);
    send_mouse(MOUSEEVENTF_LEFTUP);
    EXPECT_TRUE(pump_until([&] { return win_->button_pressed(Button::Left); }));
}

// An image that leaves an odd remainder: the row below the bottom band, which showed the
// earlier image, is black like the bands.
TEST_F(Win32WindowTest, EveryPixelBesideTheImageIsPainted) {
    open(640, 363);
    iw_ = 640;
    ih_ = 363;
    img_.assign(640 * 363, 0xFFFFFF);
    ASSERT_TRUE(pump_until([&] { return pixel(5, 362) == RGB(255, 255, 255); }));
    iw_ = 16;
    ih_ = 9;
    img_.assign(16 * 9, 0xFF0000);
    const Probe probes[] = {{5, 0, RGB(0, 0, 0)},     {5, 1, RGB(255, 0, 0)},
                            {5, 360, RGB(255, 0, 0)}, {5, 361, RGB(0, 0, 0)},
                            {5, 362, RGB(0, 0, 0)},   {639, 362, RGB(0, 0, 0)}};
    EXPECT_TRUE(pump_until([&] {
        for (const Probe& p : probes) {
            if (pixel(p.x, p.y) != p.want) return false;
        }
        return true;
    })) << std::hex
        << pixel(5, 360) << " " << pixel(5, 361) << " " << pixel(5, 362);
}

// The title follows set_title; full screen is a borderless popup over the monitor, and the
// window goes back to its frame and place after it.
TEST_F(Win32WindowTest, TitleAndFullScreenAndBack) {
    open(320, 200);
    win_->set_title("\xD0\xB7\xD0\xB0\xD0\xBA\xD1\x80\xD1\x8B\xD1\x82\xD0\xBE");  // закрыто
    wchar_t title[64]{};
    GetWindowTextW(hwnd_, title, 64);
    EXPECT_EQ(std::wstring(title), L"\x0437\x0430\x043A\x0440\x044B\x0442\x043E");

    RECT before{};
    GetWindowRect(hwnd_, &before);
    win_->set_fullscreen(true);
    present();
    EXPECT_TRUE(win_->fullscreen());
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &mi));
    RECT full{};
    GetWindowRect(hwnd_, &full);
    EXPECT_TRUE(EqualRect(&full, &mi.rcMonitor));
    const LONG style = GetWindowLongW(hwnd_, GWL_STYLE);
    EXPECT_NE(style & WS_POPUP, 0);
    EXPECT_EQ(style & WS_CAPTION, 0);
    EXPECT_EQ(win_->client_size().width, mi.rcMonitor.right - mi.rcMonitor.left);

    win_->set_fullscreen(false);
    present();
    EXPECT_FALSE(win_->fullscreen());
    RECT after{};
    GetWindowRect(hwnd_, &after);
    EXPECT_TRUE(EqualRect(&after, &before));
    EXPECT_EQ(GetWindowLongW(hwnd_, GWL_STYLE) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    EXPECT_EQ(win_->client_size().width, 320);
}

// 1:1: a small image is centred unscaled; dimmed, it is drawn at half brightness.
TEST_F(Win32WindowTest, OneToOneUnscaledAndDimmed) {
    open(300, 100);
    iw_ = 100;
    ih_ = 50;
    img_.assign(100 * 50, 0xFF0000);
    win_->set_view_scale(ViewScale::OneToOne);
    const Probe probes[] = {{99, 25, RGB(0, 0, 0)},    {100, 25, RGB(255, 0, 0)},
                            {199, 74, RGB(255, 0, 0)}, {200, 74, RGB(0, 0, 0)},
                            {150, 24, RGB(0, 0, 0)},   {150, 75, RGB(0, 0, 0)}};
    EXPECT_TRUE(pump_until([&] {
        for (const Probe& p : probes) {
            if (pixel(p.x, p.y) != p.want) return false;
        }
        return true;
    })) << std::hex
        << pixel(99, 25) << " " << pixel(100, 25) << " " << pixel(200, 74);
    EXPECT_EQ(win_->placement().image, (Rect{100, 25, 100, 50}));
    win_->set_dimmed(true);
    EXPECT_TRUE(pump_until([&] { return pixel(150, 50) == RGB(0x7F, 0, 0); }, 5s, false))
        << std::hex << pixel(150, 50);
}

// The window menu holds the menu key's commands; picking one reports it after the present.
TEST_F(Win32WindowTest, WindowMenuCommands) {
    open(300, 100);
    HMENU menu = GetSystemMenu(hwnd_, FALSE);
    ASSERT_NE(menu, nullptr);
    const int n = GetMenuItemCount(menu);
    const std::vector<MenuCommand> want{MenuCommand::Fullscreen, MenuCommand::OneToOne,
                                        MenuCommand::CtrlAltDel, MenuCommand::SendMenuKey};
    const int items = static_cast<int>(want.size());
    ASSERT_GE(n, items);
    for (int i = 0; i < items; ++i) {
        PostMessageW(hwnd_, WM_SYSCOMMAND, GetMenuItemID(menu, n - items + i), 0);
        std::vector<MenuCommand> got;
        EXPECT_TRUE(pump_until([&] {
            got = win_->menu_commands();
            return !got.empty();
        }));
        EXPECT_EQ(got, std::vector<MenuCommand>{want[static_cast<std::size_t>(i)]});
    }
}

// A message handling that throws (here the character sink, out of memory) does not unwind
// through the system's frames: present reports it, and the window goes on working.
TEST_F(Win32WindowTest, FailureInAMessageIsReportedByPresent) {
    open(300, 200);
    bool thrown = false;
    win_->set_char_sink([&](std::uint32_t) {
        thrown = true;
        throw std::bad_alloc();
    });
    send_unit('a');
    std::string error;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (error.empty() && std::chrono::steady_clock::now() < end) {
        auto r = win_->present(img_.data(), img_.size(), iw_, ih_);
        if (!r) error = r.error().message;
    }
    EXPECT_TRUE(thrown);
    EXPECT_NE(error.find("out of memory"), std::string::npos) << error;
    TextCollector text;
    win_->set_char_sink([&](std::uint32_t cp) { text.add(cp); });
    send_unit('b');
    std::string got;
    EXPECT_TRUE(pump_until([&] {
        got += text.take();
        return !got.empty();
    }));
    EXPECT_EQ(got, "b");
}

}  // namespace
}  // namespace rd
