#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "protocol/wire.h"
#include "viewer/forward.h"
#include "viewer_test_util.h"
#include "window/placement.h"

namespace rd {
namespace {

TEST(InitialClientSize, IsHalfTheHostScreenAtLeast640x360) {
    struct Case {
        std::uint32_t w, h;
        int cw, ch;
    };
    for (const Case c :
         {Case{1920, 1080, 960, 540}, Case{1024, 600, 640, 360}, Case{3840, 2160, 1920, 1080},
          Case{0, 0, 640, 360}, Case{1000, 2000, 640, 1000}, Case{16384, 16384, 8192, 8192}}) {
        const Size s = initial_client_size(c.w, c.h);
        EXPECT_EQ(s.width, c.cw) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.ch) << c.w << "x" << c.h;
    }
}

// Where the local screen has room, the window shows the host screen 1:1; where it has not,
// the largest window of the host's shape; half the host screen when the room is unknown.
TEST(InitialClientSize, HostSizeWhenItFitsTheLocalScreenElseFittedToIt) {
    struct Case {
        std::uint32_t w, h;
        std::optional<Size> usable;
        int cw, ch;
    };
    for (const Case c : {Case{1024, 768, Size{1280, 1024}, 1024, 768},
                         Case{1280, 1024, Size{1280, 1024}, 1280, 1024},
                         Case{1920, 1080, Size{1280, 1024}, 1280, 720},
                         Case{1000, 2000, Size{1280, 1000}, 500, 1000},
                         Case{1300, 800, Size{1280, 1024}, 1280, 787},
                         Case{16384, 16, Size{800, 600}, 800, 1},
                         Case{1920, 1080, std::nullopt, 960, 540},
                         Case{1920, 1080, Size{0, 0}, 960, 540},
                         Case{0, 0, Size{1280, 1024}, 640, 360}}) {
        const Size s = initial_client_size(c.w, c.h, c.usable);
        EXPECT_EQ(s.width, c.cw) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.ch) << c.w << "x" << c.h;
    }
}

TEST(WindowTitle, SaysTheHostTheSessionTheMenuKeyAndTheEnd) {
    struct Case {
        TitleState state;
        const char* title;
    };
    const Case cases[] = {
        {{.peer = "192.168.1.5:6543"},
         "Удалённый доступ — viewer. ESC — выход. 192.168.1.5:6543, без шифрования. F8 — меню"},
        {{.peer = "[::1]:6543", .secure = true},
         "Удалённый доступ — viewer. ESC — выход. [::1]:6543, защищено. F8 — меню"},
        // Escape goes to the host: the title does not offer it for leaving.
        {{.peer = "ID 123 через relay:6544", .secure = true, .escape_quits = false},
         "Удалённый доступ — viewer. ID 123 через relay:6544, защищено. F8 — меню"},
        {{.peer = "h:1", .secure = true, .closed = true},
         "Удалённый доступ — viewer. ESC — выход. h:1, соединение закрыто. F8 — меню"},
        {{.peer = "h:1", .note = "эта клавиша в этом сеансе не передаётся"},
         "Удалённый доступ — viewer. ESC — выход. h:1, без шифрования. эта клавиша в этом "
         "сеансе не передаётся"},
        {{.peer = "h:1", .closed = true, .menu_open = true},
         "F8: F — полный экран, 1 — 1:1, D — Ctrl+Alt+Del, Q — выход, F8 — послать F8"},
    };
    for (const Case& c : cases) EXPECT_EQ(window_title(c.state), c.title);
}

TEST(SpecialKeyFor, ForwardsTheTenKeysAndNothingElse) {
    const std::vector<std::pair<Key, SpecialKey>> table{{Key::Down, SpecialKey::Down},
                                                        {Key::Left, SpecialKey::Left},
                                                        {Key::Right, SpecialKey::Right},
                                                        {Key::Up, SpecialKey::Up},
                                                        {Key::Backspace, SpecialKey::Backspace},
                                                        {Key::Delete, SpecialKey::Delete},
                                                        {Key::End, SpecialKey::End},
                                                        {Key::Enter, SpecialKey::Enter},
                                                        {Key::Home, SpecialKey::Home},
                                                        {Key::Tab, SpecialKey::Tab}};
    for (std::size_t i = 0; i < KEY_COUNT; ++i) {
        const auto key = static_cast<Key>(i);
        std::optional<SpecialKey> expected;
        for (const auto& [k, s] : table) {
            if (k == key) expected = s;
        }
        EXPECT_EQ(special_key_for(key), expected) << "key " << i;
    }
}

// Where the host puts its pointer for a MouseMove: the host's own truncating scale.
int host_pixel(float n, std::uint32_t size) {
    return static_cast<int>(std::clamp(n, 0.0f, 1.0f) * static_cast<float>(size));
}

struct PointerCase {
    const char* what;
    std::uint32_t host_w, host_h;
    int client_w, client_h;
    PointF pointer;
    int host_x, host_y;  // the host pixel drawn under the pointer
};

TEST(PointerToHost, LandsOnTheHostPixelDrawnUnderThePointer) {
    const PointerCase cases[] = {
        // 320 x 180 drawn twice as large: client pixels 2k and 2k + 1 show host pixel k.
        {"scaled up, even", 320, 180, 640, 360, {100, 50}, 50, 25},
        {"scaled up, odd", 320, 180, 640, 360, {101, 51}, 50, 25},
        {"scaled up, last", 320, 180, 640, 360, {639, 359}, 319, 179},
        {"same size", 800, 600, 800, 600, {799, 0}, 799, 0},
        // 1920 x 1080 in 1000 x 400: the image is 711 x 400 at x = 144, bands left and right.
        {"image's left edge", 1920, 1080, 1000, 400, {144, 0}, 1, 1},
        {"left band", 1920, 1080, 1000, 400, {10, 200}, 0, 541},
        {"right band", 1920, 1080, 1000, 400, {999, 399}, 1919, 1078},
        // 100 x 400 in 400 x 400: the image is 100 x 400 at x = 150.
        {"inside a narrow image", 100, 400, 400, 400, {150 + 37, 123}, 37, 123},
    };
    for (const PointerCase& c : cases) {
        const Placement p = place_image(static_cast<int>(c.host_w), static_cast<int>(c.host_h),
                                        c.client_w, c.client_h);
        const auto move = pointer_to_host(c.pointer, p.image, c.host_w, c.host_h);
        ASSERT_TRUE(move) << c.what;
        EXPECT_GE(move->nx, 0.0f);
        EXPECT_LE(move->nx, 1.0f);
        EXPECT_EQ(host_pixel(move->nx, c.host_w), c.host_x) << c.what;
        EXPECT_EQ(host_pixel(move->ny, c.host_h), c.host_y) << c.what;
    }
}

// At 1:1 the image is panned by the pointer: the pointer still lands on the host pixel drawn
// under it, and the pointer at the window's edges reaches the host screen's edges.
TEST(PointerToHost, FollowsTheOneToOneViewPannedByThePointer) {
    const PointerCase cases[] = {
        {"larger, top left", 1920, 1080, 800, 600, {0, 0}, 0, 0},
        {"larger, bottom right", 1920, 1080, 800, 600, {799, 599}, 1919, 1079},
        // Pan (400 / 799 * 1120, 300 / 599 * 480) rounded: (561, 240).
        {"larger, middle", 1920, 1080, 800, 600, {400, 300}, 961, 540},
        // Smaller: centred at (80, 120), bands around it.
        {"smaller, its first pixel", 640, 360, 800, 600, {80, 120}, 0, 0},
        {"smaller, the band left of it", 640, 360, 800, 600, {10, 200}, 0, 80},
        {"smaller, its last pixel", 640, 360, 800, 600, {719, 479}, 639, 359},
        // Wider only: panned across, centred down (at y = 150).
        {"wider only", 1000, 300, 800, 600, {799, 150}, 999, 0},
    };
    for (const PointerCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Placement p =
            place_one_to_one(static_cast<int>(c.host_w), static_cast<int>(c.host_h), c.client_w,
                             c.client_h, c.pointer.x, c.pointer.y);
        const auto move = pointer_to_host(c.pointer, p.image, c.host_w, c.host_h);
        ASSERT_TRUE(move);
        const int x = host_pixel(move->nx, c.host_w), y = host_pixel(move->ny, c.host_h);
        EXPECT_EQ(x, c.host_x);
        EXPECT_EQ(y, c.host_y);
        // Over the image, the host pixel is the one drawn at the pointer.
        const int px = static_cast<int>(c.pointer.x) - p.image.x;
        const int py = static_cast<int>(c.pointer.y) - p.image.y;
        if (px >= 0 && px < p.image.w) EXPECT_EQ(x, px);
        if (py >= 0 && py < p.image.h) EXPECT_EQ(y, py);
    }
}

TEST(PointerToHost, NothingWhenNoImageIsDrawn) {
    EXPECT_FALSE(pointer_to_host({0, 0}, Rect{0, 0, 0, 0}, 1920, 1080));   // minimized
    EXPECT_FALSE(pointer_to_host({5, 5}, Rect{0, 0, 640, 360}, 0, 1080));  // empty host screen
}

InputSample still(PointF p = {10, 10}) {
    InputSample s;
    s.pointer = p;
    s.image = {0, 0, 640, 360};
    return s;
}

TEST(InputForwarder, WheelNotchesGoOutWithTheWireSignAndFractionsAddUp) {
    struct Case {
        const char* what;
        std::vector<float> amounts;        // one per iteration, positive away from the user
        std::vector<std::int32_t> deltas;  // the Scroll deltas sent, in order
    };
    const Case cases[] = {
        {"one notch away", {1.0f}, {-1}},
        {"one notch toward", {-1.0f}, {1}},
        {"a fast spin", {5.0f}, {-5}},
        {"half notches", {0.5f, 0.5f, 0.5f}, {-1}},
        {"small steps toward", {-0.25f, -0.25f, -0.25f, -0.25f}, {1}},
        {"back and forth", {0.75f, -0.5f, 0.75f}, {-1}},
        {"not a number", {NAN, 1.0f}, {-1}},
    };
    for (const Case& c : cases) {
        InputForwarder f(640, 360);
        (void)f.forward(still());  // the first pointer move
        std::vector<std::int32_t> sent;
        for (float a : c.amounts) {
            InputSample s = still();
            s.wheel = a;
            for (const InputEvent& e : f.forward(s)) {
                auto* scroll = std::get_if<InputEvent::Scroll>(&e.value);
                ASSERT_NE(scroll, nullptr) << c.what;
                sent.push_back(scroll->delta);
            }
        }
        EXPECT_EQ(sent, c.deltas) << c.what;
    }
}

TEST(InputForwarder, SendsPointerOnlyWhenTheHostPixelChangesAndNotWhileMinimized) {
    InputForwarder f(320, 180);  // drawn twice as large in 640 x 360
    EXPECT_EQ(f.forward(still({100, 50})).size(), 1u);
    EXPECT_TRUE(f.forward(still({100, 50})).empty());  // idle
    EXPECT_TRUE(f.forward(still({101, 51})).empty());  // the same host pixel
    EXPECT_EQ(f.forward(still({102, 50})).size(), 1u);

    InputSample minimized = still({0, 0});
    minimized.image = {};
    EXPECT_TRUE(f.forward(minimized).empty());
    EXPECT_EQ(f.forward(still({0, 0})).size(), 1u);  // restored: the pointer is sent again
}

// One iteration with everything at once, sent over a real connection and read back by the
// receiving end in wire order.
TEST(InputForwarder, OneIterationGoesOutInTheFixedOrder) {
    auto [viewer_end, host_end] = test::loopback_pair();
    InputForwarder f(640, 360);
    send_events(viewer_end, f.forward(still({10, 10})));  // the first move, read below

    InputSample s = still({20, 30});
    s.buttons = {true, false, true};
    s.wheel = -2.0f;
    s.text = "ab";
    s.keys = {Key::Right, Key::Enter, Key::Escape, Key::Space, Key::KeypadEnter};
    send_events(viewer_end, f.forward(s));
    s.buttons = {false, true, true};
    s.wheel = 0;
    s.text.clear();
    s.keys.clear();
    send_events(viewer_end, f.forward(s));

    using E = InputEvent;
    const std::vector<E> expected{
        {E::MouseMove{static_cast<float>(10.5 / 640), static_cast<float>(10.5 / 360)}},
        {E::MouseMove{static_cast<float>(20.5 / 640), static_cast<float>(30.5 / 360)}},
        {E::MouseButton{0, true}},
        {E::MouseButton{2, true}},
        {E::Scroll{2}},
        {E::Text{"ab"}},
        {E::Key{SpecialKey::Right}},
        {E::Key{SpecialKey::Enter}},
        {E::MouseButton{0, false}},
        {E::MouseButton{1, true}},
    };
    for (const E& e : expected) {
        auto got = recv_client_msg(host_end);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->input, e);
    }
}

// A press and release that both fall within one iteration (a quick tap, a synthetic click)
// leave the held state unchanged, yet the host must see the click.
TEST(InputForwarder, ClicksWithinOneIterationAreNotLost) {
    using E = InputEvent;
    InputForwarder f(640, 360);
    (void)f.forward(still({10, 10}));

    InputSample tap = still({10, 10});
    tap.pressed = {true, false, false};  // down and up again: held stays false
    EXPECT_EQ(f.forward(tap),
              (std::vector<E>{{E::MouseButton{0, true}}, {E::MouseButton{0, false}}}));

    InputSample hold = still({10, 10});
    hold.buttons = {false, true, false};
    hold.pressed = {false, true, false};  // an ordinary press: sent once
    EXPECT_EQ(f.forward(hold), (std::vector<E>{{E::MouseButton{1, true}}}));

    InputSample again = hold;  // released and pressed again while it stays held
    EXPECT_EQ(f.forward(again),
              (std::vector<E>{{E::MouseButton{1, false}}, {E::MouseButton{1, true}}}));

    hold.pressed = {};
    EXPECT_TRUE(f.forward(hold).empty());  // held, nothing new
}

// With physical keys the special keys are not sent again as plain keys; text (an input
// method's) still goes.
TEST(InputForwarder, WithPhysicalKeysTheSpecialKeysAreNotSentTwice) {
    using E = InputEvent;
    InputForwarder f(640, 360, true);
    (void)f.forward(still({10, 10}));
    InputSample s = still({10, 10});
    s.text = "漢";
    s.keys = {Key::Enter, Key::Tab, Key::Escape};
    EXPECT_EQ(f.forward(s), (std::vector<E>{{E::Text{"漢"}}}));
}

// Every key change goes in order; the keys still down when the viewer leaves are let go of,
// the last pressed first, and only once.
TEST(KeyForwarder, SendsEachChangeAndReleasesWhatIsHeld) {
    KeyForwarder k;
    EXPECT_EQ(k.forward({{0x1D, true}, {0x38, true}, {0x153, true}, {0x153, false}, {0x1D, true}}),
              (std::vector<PhysicalKey>{
                  {0x1D, true}, {0x38, true}, {0x153, true}, {0x153, false}, {0x1D, true}}));
    // Codes no host knows are not sent.
    EXPECT_TRUE(k.forward({{0x000, true}, {0x200, true}}).empty());
    EXPECT_EQ(k.forward({{0x15B, true}}), (std::vector<PhysicalKey>{{0x15B, true}}));
    EXPECT_EQ(k.release_all(),
              (std::vector<PhysicalKey>{{0x15B, false}, {0x38, false}, {0x1D, false}}));
    EXPECT_TRUE(k.release_all().empty());
}

TEST(SendEvents, AClosedConnectionIsIgnored) {
    auto [viewer_end, host_end] = test::loopback_pair();
    host_end.close();
    const std::vector<InputEvent> text{{InputEvent::Text{std::string(64 << 10, 'x')}}};
    // The peer resets the connection after the first write; later writes fail. None of it may
    // end the process or throw.
    for (int i = 0; i < 20; ++i) send_events(viewer_end, text);
    SUCCEED();
}

}  // namespace
}  // namespace rd
