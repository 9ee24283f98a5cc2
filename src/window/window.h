#pragma once
// The viewer's window: one top-level resizable window that shows a buffer of 0x00RRGGBB
// pixels fitted to its client area with the aspect ratio kept (black bands fill the rest),
// paces its presentations, and gathers the local pointer, mouse buttons, wheel, keys and typed
// characters.
//
// Threading: a Window and everything it calls back (the character sink) belong to the thread
// that created it; no operation may be called from another thread. The layer takes no locks
// but the image lock its owner may give it (set_image_lock).
//
// Backends: window_win32.cpp (Win32 and GDI) and window_sdl.cpp (SDL2); CMake links one.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "window/placement.h"

namespace rd {

// The keys the layer tracks. A key is a physical key (its scan code and extended flag on
// Windows, its SDL scan code on Linux), so the keypad keys are keys of their own whatever
// NumLock says. poll_key_presses lists keys in ascending order of this numbering: the first
// ten are the keys the viewer forwards, in the order it sends them.
enum class Key : std::uint8_t {
    Down,
    Left,
    Right,
    Up,
    Backspace,
    Delete,
    End,
    Enter,  // the main keyboard's Enter
    Home,
    Tab,
    Escape,
    Space,
    Insert,
    PageUp,
    PageDown,
    KeypadDown,    // keypad 2
    KeypadLeft,    // keypad 4
    KeypadRight,   // keypad 6
    KeypadUp,      // keypad 8
    KeypadDelete,  // keypad decimal point
    KeypadEnd,     // keypad 1
    KeypadEnter,
    KeypadHome,      // keypad 7
    KeypadInsert,    // keypad 0
    KeypadPageUp,    // keypad 9
    KeypadPageDown,  // keypad 3
    KeypadCenter,    // keypad 5
    LeftShift,
    RightShift,
    LeftControl,
    RightControl,
    LeftAlt,
    RightAlt,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
};
inline constexpr std::size_t KEY_COUNT = static_cast<std::size_t>(Key::F12) + 1;

enum class Button : std::uint8_t { Left, Right, Middle };

// A physical key going down or up, numbered as the PC keyboard's scan code (set 1) with 0x100
// added for the keys that send an 0xE0 prefix (Windows' extended-key flag): 0x01 Escape, 0x1D
// left Ctrl, 0x11D right Ctrl, 0x138 right Alt, 0x15B left Windows key, 0x148 Up, 0x48 keypad 8.
struct KeyEvent {
    std::uint16_t code = 0;
    bool down = false;
    bool operator==(const KeyEvent&) const = default;
};

// How the image fills the client area: fitted with its aspect ratio kept (the default), or
// one image pixel per screen pixel, panned when the image is larger than the client area.
enum class ViewScale : std::uint8_t { Fit, OneToOne };

// A command of the viewer's menu: from the menu key, or picked in the window's own menu where
// the system gives it one (the Win32 window menu).
enum class MenuCommand : std::uint8_t {
    Fullscreen,  // full screen on or off
    OneToOne,    // the 1:1 view on or off
    CtrlAltDel,  // Ctrl+Alt+Del to the host
    SendMenuKey,  // the menu key itself (F8) to the host
    Quit,        // leave the viewer
    // A picked key that this session cannot send (the title says so for a moment).
    NotSent,
};

struct PointF {
    float x = 0;
    float y = 0;
};

struct Size {
    int width = 0;
    int height = 0;
};

// Image rows [begin, end), top row 0.
struct Rows {
    int begin = 0;
    int end = 0;
};

// Ends a window's pacing wait early, from any thread: the window then calls its wake handler
// at once (or at its next wait, when it is not waiting). Wakes that come faster than the
// window handles them are merged into one. Calling it after the window is gone does nothing.
class WakeSignal {
public:
    virtual ~WakeSignal() = default;
    virtual void wake() = 0;
};

class Window {
public:
    // Creates and shows a window whose client area is exactly client_w x client_h pixels.
    // On failure prints "Unable to register class, error {code}" or "Unable to create window,
    // error {code}" on standard output ({code}: the Windows error number; on SDL the text of
    // SDL_GetError()) and returns the error.
    static Result<std::unique_ptr<Window>> create_window(std::string_view title_utf8, int client_w,
                                                         int client_h);

    // The largest client area a window can have on the local screen: the work area (the
    // screen without task bars and panels) of the primary monitor, less the window's frame.
    // None when the screen cannot be read.
    static std::optional<Size> usable_client_area();

    virtual ~Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Pacing interval 1/n s (1/n as a 32-bit float, rounded to whole nanoseconds:
    // 16,666,668 ns for 60). n <= 0 turns pacing off. Off until first set.
    virtual void set_frame_rate(int n) = 0;

    // One iteration of the window: (1) samples the pointer, (2) resets the wheel amount,
    // (3) advances the key hold times, (4) takes `pixels` (width x height, row-major, top row
    // first, 0x00RRGGBB) as the image to draw, (5) handles every pending window message and
    // draws; then waits out the rest of the pacing interval, handling window messages and
    // wakes (see set_wake_handler) as they come. `pixels` must stay valid until the next call,
    // and change only through the wake handler, or, with an image lock set, whenever the layer
    // does not hold that lock. With image_changed false the layer may skip the
    // draw when the window was neither resized nor exposed (the image is the same as last time).
    // Fails, drawing nothing, when count < width x height; the error names both sizes.
    virtual Status present(const std::uint32_t* pixels, std::size_t count, int width, int height,
                           bool image_changed = true) = 0;

    // The window's wake signal, for the threads that change the image it shows.
    virtual std::shared_ptr<WakeSignal> wake_signal() = 0;

    // Called on the window's thread when the wake signal fires, during the pacing wait of
    // present (or its message handling). It may rewrite rows of the image last given to
    // present, in place (the same array and size), and returns them; the window then draws
    // them at once, without waiting for the next present. Input is gathered only by present.
    virtual void set_wake_handler(std::function<std::optional<Rows>()> handler) = 0;

    // From now on the layer holds `*lock` (when not null) whenever it reads the image given to
    // present, so another thread may change the image under that lock and the window can
    // draw straight from it: no copy of the image is needed. The lock must outlive the window.
    virtual void set_image_lock(std::mutex* lock) = 0;

    // True until the user closes the window.
    virtual bool window_open() const = 0;

    // Down state of a key as its last key-down or key-up message left it.
    virtual bool key_held(Key key) const = 0;

    // The keys due for reporting after the latest present, in ascending Key order: a key once
    // when pressed (also when it was pressed and released again within one iteration), then,
    // while held past 0.25 s, again each time its hold time crosses a multiple of 25 ms.
    virtual std::vector<Key> poll_key_presses() const = 0;

    // The pointer in client pixels, each coordinate clamped to 0 .. client size - 1 (0 when
    // that size is 0). Sampled at the latest present while the pointer is over the client
    // area (no other window covering it) and the window is the foreground window, or while a
    // button pressed in the window is held, wherever the pointer is then; otherwise the
    // position it last took, so the pointer of a covered or background window does not move.
    virtual PointF pointer_position() const = 0;

    // The current client size; follows every resize.
    virtual Size client_size() const = 0;

    // Where the latest present put the image inside the client area (client pixels), and the
    // bands around it. Empty image rectangle before the first present or when nothing fits.
    virtual Placement placement() const = 0;

    // A button is held from its press in the window until its release. On Win32 the window
    // holds the mouse capture meanwhile, so the release is seen wherever it happens, and
    // when the window loses the capture or the focus every held button counts as released.
    virtual bool button_held(Button button) const = 0;
    // True when the button went down at least once during the latest present, so a click
    // whose press and release both came within one iteration is not lost.
    virtual bool button_pressed(Button button) const = 0;

    // The sum of every vertical wheel turn handled during the latest present, in notches
    // (one standard notch is 1.0; high-resolution wheels give fractions). Positive: turned
    // away from the user. See WheelAccumulator (window/wheel.h) for the wire's whole notches.
    virtual float wheel_amount() const = 0;

    // From now on every typed character is passed to `sink` as a Unicode code point (on
    // Windows a surrogate pair is joined into one code point first; a lone half is dropped).
    // Control characters are passed too: TextCollector (window/char_sink.h) drops them.
    virtual void set_char_sink(std::function<void(std::uint32_t)> sink) = 0;

    // Every physical key change handled during the latest present, in the order they came; a
    // key the system repeats while held appears as repeated downs. When the window loses the
    // focus, an up for every key still down is appended: their real ups go to another window.
    virtual std::vector<KeyEvent> key_events() const { return {}; }
    // With `only`, the character sink is given from now on only the text an input method
    // commits; the characters that a key press types are left out, since that key press is
    // itself reported (key_events) and means the same on the other side. Off at first.
    virtual void set_input_method_text_only(bool only) { (void)only; }
    // With `on`, the keys the local system would act on itself come to this window as key
    // events while it has the focus: on Win32 Alt+Tab, Alt+Esc, Ctrl+Esc and the Windows keys
    // (through a low-level keyboard hook; Ctrl+Alt+Del stays the system's), on SDL the window
    // manager's shortcuts (a keyboard grab). Off at first.
    virtual void set_capture_system_keys(bool on) { (void)on; }

    // The window's title from now on.
    virtual void set_title(std::string_view title_utf8) { (void)title_utf8; }
    // Full screen on the monitor the window is on, or back to the window it was.
    virtual void set_fullscreen(bool on) { (void)on; }
    virtual bool fullscreen() const { return false; }
    // How the image fills the client area; placement() follows it.
    virtual void set_view_scale(ViewScale scale) { (void)scale; }
    virtual ViewScale view_scale() const { return ViewScale::Fit; }
    // Draws the image darkened from now on (the connection has ended), or normally again.
    virtual void set_dimmed(bool dimmed) { (void)dimmed; }
    // The commands picked in the window's own menu during the latest present, in order.
    virtual std::vector<MenuCommand> menu_commands() const { return {}; }

protected:
    Window() = default;
};

}  // namespace rd
