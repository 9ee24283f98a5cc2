#pragma once
// The state every backend keeps the same way: client size, sampled pointer, buttons, wheel,
// keys, pacing, the character sink and the latest placement. A backend feeds it raw events
// from its message handling and calls begin_present at the start of each present.
// One owner, the window's thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "window/key_repeat.h"
#include "window/pacing.h"
#include "window/placement.h"
#include "window/scan_codes.h"
#include "window/window.h"

namespace rd {

// Each coordinate clamped to 0 .. size - 1; 0 when that size is 0 or less.
PointF clamp_pointer(float x, float y, Size client);

// Fails when `count` pixels cannot hold a width x height image (or a size is negative).
Status check_image(std::size_t count, int width, int height);

// The pointer as a backend reads it at the start of a present.
struct PointerSample {
    PointF at;                 // relative to the client area's top left, possibly outside it
    bool over_window = false;  // the window under the pointer is this one (none covers it)
    bool foreground = false;   // this window is the foreground window (has the focus)
};

// Whether the window's pointer follows a sample: while the pointer is over the client area
// of the foreground window, or anywhere while a button pressed in the window is held (a drag
// that leaves it). Otherwise the pointer is someone else's and the window keeps the position
// it last took, so a covered or background viewer sends no moves.
bool pointer_follows(const PointerSample& s, Size client, bool button_held);

// Where an image of bw x bh goes in a client area of `client` in the view `scale`: fitted
// (place_image), or at 1:1 panned by the pointer (place_one_to_one).
Placement place_in_view(ViewScale scale, int bw, int bh, Size client, PointF pointer);

// Darkens pixels (0x00RRGGBB) to half their brightness, in place: the image of a connection
// that has ended.
void dim_pixels(std::uint32_t* pixels, std::size_t count);

struct WindowCore {
    explicit WindowCore(Clock& clock) : keys(clock), pacer(clock) {}

    // Steps (1) to (3) of present: take the pointer from `s` when pointer_follows says so,
    // and at the first present wherever the pointer is, so the window starts from where the
    // pointer really was (a kept position is clamped again to the current client size); reset
    // the wheel, advance the hold times.
    void begin_present(const PointerSample& s) {
        const bool take = !pointer_sampled || pointer_follows(s, client, any_button());
        const PointF p = take ? s.at : pointer;
        pointer = clamp_pointer(p.x, p.y, client);
        pointer_sampled = true;
        wheel = 0;
        pressed = {};
        commands.clear();
        keys.advance();
    }
    // The last step of present, after its messages and its pacing wait.
    void end_present() { key_log.finish(); }
    // A character from the system. A backend that tells input-method text apart passes
    // `from_key` for the characters a key press typed; those are left out while only the
    // input method's text is wanted.
    void on_char(std::uint32_t cp, bool from_key) {
        if (from_key && input_method_only) return;
        on_char(cp);
    }
    void on_char(std::uint32_t cp) {
        if (sink) sink(cp);
    }
    void set_button(Button b, bool down) {
        const auto i = static_cast<std::size_t>(b);
        if (down && !buttons[i]) pressed[i] = true;
        buttons[i] = down;
    }
    // Every held button up, as when the window loses the mouse (capture, focus).
    void release_buttons() {
        for (Button b : {Button::Left, Button::Right, Button::Middle}) set_button(b, false);
    }
    bool any_button() const { return buttons[0] || buttons[1] || buttons[2]; }
    // Held while the image given to present is read (no lock when the owner set none).
    std::unique_lock<std::mutex> lock_image() const {
        return image_lock != nullptr ? std::unique_lock(*image_lock)
                                     : std::unique_lock<std::mutex>();
    }
    bool button(Button b) const { return buttons[static_cast<std::size_t>(b)]; }
    bool button_pressed(Button b) const { return pressed[static_cast<std::size_t>(b)]; }

    Size client;
    PointF pointer;
    bool pointer_sampled = false;  // a present has taken a sample
    std::array<bool, 3> buttons{};
    std::array<bool, 3> pressed{};  // went down during the latest present
    float wheel = 0;                // notches, positive away from the user
    KeyRepeat keys;
    KeyEventLog key_log;
    bool input_method_only = false;  // see Window::set_input_method_text_only
    Pacer pacer;
    std::function<void(std::uint32_t)> sink;
    std::function<std::optional<Rows>()> wake_handler;
    Placement placement;
    std::mutex* image_lock = nullptr;
    bool open = true;
    ViewScale view = ViewScale::Fit;
    bool dimmed = false;
    std::vector<MenuCommand> commands;  // picked in the window's menu during the latest present
};

// The queries every backend answers from its WindowCore; a backend adds creation, present and
// its message handling.
class CoreWindow : public Window {
public:
    bool window_open() const override { return core_.open; }
    bool key_held(Key key) const override { return core_.keys.held(key); }
    std::vector<Key> poll_key_presses() const override { return core_.keys.due(); }
    PointF pointer_position() const override { return core_.pointer; }
    Size client_size() const override { return core_.client; }
    Placement placement() const override { return core_.placement; }
    bool button_held(Button b) const override { return core_.button(b); }
    bool button_pressed(Button b) const override { return core_.button_pressed(b); }
    float wheel_amount() const override { return core_.wheel; }
    void set_char_sink(std::function<void(std::uint32_t)> sink) override {
        core_.sink = std::move(sink);
    }
    void set_wake_handler(std::function<std::optional<Rows>()> handler) override {
        core_.wake_handler = std::move(handler);
    }
    void set_image_lock(std::mutex* lock) override { core_.image_lock = lock; }
    std::vector<KeyEvent> key_events() const override { return core_.key_log.events(); }
    void set_input_method_text_only(bool only) override { core_.input_method_only = only; }
    ViewScale view_scale() const override { return core_.view; }
    std::vector<MenuCommand> menu_commands() const override { return core_.commands; }

protected:
    explicit CoreWindow(Clock& clock) : core_(clock) {}
    WindowCore core_;
};

}  // namespace rd
