// X11 injector: XTest fake events on a display connection of the injector's own.
//
// Pointer moves use the same session-pixel rule as the Windows translation and land on the
// monitor that holds (0, 0), the one the capture shows. Keys are typed by keysym: a keysym
// that the keyboard map has on some keycode (plain or with Shift) is typed there; any other
// character gets a spare keycode, remapped to that keysym, from a small pool that stays
// mapped until the injector is released and is then restored. Physical keys go by keycode:
// on the X servers with evdev keycodes (Xorg with libinput or evdev, Xvfb, Xwayland) a key's
// keycode is its Linux input code + 8, whatever the layout, so the key means on the host what
// it means in the host's layout.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "input/injector.h"
#include "input/translate.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro for int; ours is rd::Status

namespace rd {
namespace {

// A hostile Scroll delta must not keep the input thread clicking for minutes (2^31 clicks):
// one event turns the wheel by at most this many clicks. No real wheel turn between two
// messages comes near it.
constexpr std::int64_t MAX_WHEEL_CLICKS = 100;

// Spare keycodes for characters the keyboard map lacks: the unmapped keycodes, up to
// POOL_MAX of them; on a map with fewer than POOL_MIN unmapped keycodes, the topmost mapped
// ones make up the rest (their map is saved and given back).
constexpr std::size_t POOL_MAX = 32;
constexpr std::size_t POOL_MIN = 8;

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

unsigned x_button(input::Button b) {
    switch (b) {
        case input::Button::Left:
            return 1;
        case input::Button::Right:
            return 3;
        case input::Button::Middle:
            return 2;
    }
    return 2;
}

KeySym special_keysym(SpecialKey k) {
    switch (k) {
        case SpecialKey::Enter:
            return XK_Return;
        case SpecialKey::Backspace:
            return XK_BackSpace;
        case SpecialKey::Tab:
            return XK_Tab;
        case SpecialKey::Escape:
            return XK_Escape;
        case SpecialKey::Delete:
            return XK_Delete;
        case SpecialKey::Up:
            return XK_Up;
        case SpecialKey::Down:
            return XK_Down;
        case SpecialKey::Left:
            return XK_Left;
        case SpecialKey::Right:
            return XK_Right;
        case SpecialKey::Home:
            return XK_Home;
        case SpecialKey::End:
            return XK_End;
    }
    return XK_Return;
}

// Latin-1 graphic characters are their own keysyms; every other character has the Unicode
// keysym 0x01000000 + code point.
KeySym char_keysym(char32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000 + cp;
}

rd::Status x_fail(const char* what) { return fail(ErrorKind::Other, what); }

// A snapshot of the core keyboard map, read once per keyboard event.
struct KeyMap {
    int min_code = 0;
    int per_code = 0;  // keysyms per keycode
    std::vector<KeySym> syms;

    KeySym at(int code, int column) const {
        return syms[static_cast<std::size_t>((code - min_code) * per_code + column)];
    }
    bool unmapped(int code) const {
        for (int c = 0; c < per_code; ++c)
            if (at(code, c) != NoSymbol) return false;
        return true;
    }
};

class XTestInjector final : public InputInjector {
public:
    explicit XTestInjector(DisplayPtr display) : dpy_(std::move(display)) {
        XDisplayKeycodes(dpy_.get(), &min_code_, &max_code_);
        int ev, err, major, minor;
        randr_ = XRRQueryExtension(dpy_.get(), &ev, &err) &&
                 XRRQueryVersion(dpy_.get(), &major, &minor) &&
                 (major > 1 || (major == 1 && minor >= 5));
    }

    // Releases the keys and buttons this injector pressed and has not released: a drag cut
    // short by a lost connection, or a Ctrl held when the viewer vanished, would otherwise stay
    // down on the desktop. They are the desktop's, not this session's: in LAN mode this can lift
    // one that another viewer's session holds at this moment. Then gives the spare keycodes
    // their old map.
    ~XTestInjector() override {
        Display* d = dpy_.get();
        for (const std::uint16_t k : keys_.take()) {
            if (auto code = keycode_of(k)) XTestFakeKeyEvent(d, *code, False, CurrentTime);
        }
        for (const input::Button b : held_.take())
            XTestFakeButtonEvent(d, x_button(b), False, CurrentTime);
        for (Slot& s : pool_) {
            if (s.mapped == NoSymbol) continue;
            XChangeKeyboardMapping(d, s.code, static_cast<int>(s.original.size()),
                                   s.original.data(), 1);
        }
        XSync(d, True);
    }

    rd::Status inject_event(const InputEvent& event, std::uint64_t width,
                            std::uint64_t height) override {
        rd::Status st = dispatch(event, width, height);
        // Every request of this event reaches the server before the next event; the events
        // this connection receives (mapping notices) are of no use to it and are dropped.
        XSync(dpy_.get(), True);
        return st;
    }

    rd::Status inject_key(std::uint16_t key, bool down) override {
        const std::optional<KeyCode> code = keycode_of(key);
        if (!code) return x_fail("the key has no keycode on this X server");
        const bool sent = XTestFakeKeyEvent(dpy_.get(), *code, down ? True : False, CurrentTime);
        XSync(dpy_.get(), True);
        if (!sent) return x_fail("the key event was not sent");
        keys_.note(key, down);
        return {};
    }

private:
    // The keycode of a physical key: its evdev code + 8, when the server has such a keycode.
    std::optional<KeyCode> keycode_of(std::uint16_t key) const {
        const std::optional<std::uint16_t> ev = input::evdev_code(key);
        if (!ev) return std::nullopt;
        const int code = *ev + 8;
        if (code < min_code_ || code > max_code_) return std::nullopt;
        return static_cast<KeyCode>(code);
    }

    struct Slot {
        KeyCode code = 0;
        std::vector<KeySym> original;  // the keycode's map before we took it
        KeySym mapped = NoSymbol;      // our keysym on it, NoSymbol while untouched
        std::uint64_t last_use = 0;    // strokes_ at its last stroke
    };

    rd::Status dispatch(const InputEvent& event, std::uint64_t width, std::uint64_t height) {
        Display* d = dpy_.get();
        if (const auto* m = std::get_if<InputEvent::MouseMove>(&event.value)) {
            const Rect mon = captured_monitor();
            const std::int64_t px = input::session_pixel(m->nx, width);
            const std::int64_t py = input::session_pixel(m->ny, height);
            // 1.0 gives px = width, one past the last pixel: keep the pointer on the monitor.
            const std::int64_t x = mon.x + std::clamp<std::int64_t>(px, 0, std::max(mon.w - 1, 0));
            const std::int64_t y = mon.y + std::clamp<std::int64_t>(py, 0, std::max(mon.h - 1, 0));
            if (!XTestFakeMotionEvent(d, DefaultScreen(d), static_cast<int>(x), static_cast<int>(y),
                                      CurrentTime))
                return x_fail("the pointer move was not sent");
        } else if (const auto* b = std::get_if<InputEvent::MouseButton>(&event.value)) {
            const input::Button button = input::button_of(b->button);
            if (!XTestFakeButtonEvent(d, x_button(button), b->down ? True : False, CurrentTime))
                return x_fail("the button event was not sent");
            held_.note(button, b->down);
        } else if (const auto* w = std::get_if<InputEvent::Scroll>(&event.value)) {
            // Positive delta: the wheel turned toward the user, X button 5.
            const unsigned button = w->delta > 0 ? 5 : 4;
            const std::int64_t clicks = std::min<std::int64_t>(
                w->delta < 0 ? -std::int64_t{w->delta} : w->delta, MAX_WHEEL_CLICKS);
            for (std::int64_t i = 0; i < clicks; ++i) {
                if (!XTestFakeButtonEvent(d, button, True, CurrentTime) ||
                    !XTestFakeButtonEvent(d, button, False, CurrentTime))
                    return x_fail("the wheel event was not sent");
            }
        } else if (const auto* k = std::get_if<InputEvent::Key>(&event.value)) {
            return type_keysyms({special_keysym(k->key)});
        } else if (const auto* t = std::get_if<InputEvent::Text>(&event.value)) {
            auto cps = input::text_code_points(t->text);
            if (!cps) return fail(cps.error());
            std::vector<KeySym> syms;
            syms.reserve(cps->size());
            for (const char32_t cp : *cps) {
                if (cp == U'\t')
                    syms.push_back(XK_Tab);
                else if (cp == U'\n')
                    syms.push_back(XK_Return);
                else
                    syms.push_back(char_keysym(cp));
            }
            return type_keysyms(syms);
        }
        return {};
    }

    struct Rect {
        std::int64_t x = 0, y = 0;
        int w = 0, h = 0;
    };

    // The monitor holding (0, 0); the whole screen without RandR 1.5 or such a monitor.
    Rect captured_monitor() {
        Display* d = dpy_.get();
        Rect r{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
        if (!randr_) return r;
        int n = 0;
        XRRMonitorInfo* mons = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
        for (int i = 0; i < n; ++i) {
            const XRRMonitorInfo& m = mons[i];
            if (m.x <= 0 && m.y <= 0 && m.x + m.width > 0 && m.y + m.height > 0) {
                r = {m.x, m.y, m.width, m.height};
                break;
            }
        }
        if (mons) XRRFreeMonitors(mons);
        return r;
    }

    std::optional<KeyMap> read_map() {
        KeyMap map;
        map.min_code = min_code_;
        const int count = max_code_ - min_code_ + 1;
        KeySym* syms =
            XGetKeyboardMapping(dpy_.get(), static_cast<KeyCode>(min_code_), count, &map.per_code);
        if (!syms) return std::nullopt;
        map.syms.assign(syms, syms + static_cast<std::size_t>(count) * map.per_code);
        XFree(syms);
        return map;
    }

    // The keycodes that carry a modifier; never taken for the pool.
    std::vector<KeyCode> modifier_codes() {
        std::vector<KeyCode> out;
        XModifierKeymap* mm = XGetModifierMapping(dpy_.get());
        if (!mm) return out;
        for (int i = 0; i < 8 * mm->max_keypermod; ++i)
            if (mm->modifiermap[i] != 0) out.push_back(mm->modifiermap[i]);
        XFreeModifiermap(mm);
        return out;
    }

    // Fills the pool on first use.
    void fill_pool(const KeyMap& map) {
        if (!pool_.empty()) return;
        const std::vector<KeyCode> mods = modifier_codes();
        const auto take = [&](int code) {
            if (std::find(mods.begin(), mods.end(), code) != mods.end()) return;
            Slot s;
            s.code = static_cast<KeyCode>(code);
            for (int c = 0; c < map.per_code; ++c) s.original.push_back(map.at(code, c));
            pool_.push_back(std::move(s));
        };
        for (int code = max_code_; code >= min_code_ && pool_.size() < POOL_MAX; --code)
            if (map.unmapped(code)) take(code);
        for (int code = max_code_; code >= min_code_ && pool_.size() < POOL_MIN; --code)
            if (!map.unmapped(code)) take(code);
    }

    // A keycode of the pool mapped to `sym`: the one already carrying it, else an untouched
    // one, else the one used longest ago.
    //
    // A client reads the new keysym of a remapped keycode from the server when it handles the
    // mapping notice, which comes before the stroke but may be handled after later remaps.
    // So a keycode keeps its character until the injector is released, and is taken for
    // another only when the pool runs out; within one text, at most the pool's size of
    // characters that the map lacks are typed reliably.
    std::optional<KeyCode> spare_for(KeySym sym, KeyMap& map) {
        fill_pool(map);
        Slot* pick = nullptr;
        for (Slot& s : pool_)
            if (s.mapped == sym) return s.code;
        for (Slot& s : pool_) {
            if (s.mapped == NoSymbol) {
                pick = &s;
                break;
            }
            if (!pick || s.last_use < pick->last_use) pick = &s;
        }
        if (!pick) return std::nullopt;
        std::vector<KeySym> syms(static_cast<std::size_t>(map.per_code), sym);
        XChangeKeyboardMapping(dpy_.get(), pick->code, map.per_code, syms.data(), 1);
        for (int c = 0; c < map.per_code; ++c)
            map.syms[static_cast<std::size_t>((pick->code - map.min_code) * map.per_code + c)] =
                sym;
        pick->mapped = sym;
        return pick->code;
    }

    rd::Status stroke(KeyCode code, std::optional<KeyCode> shift) {
        Display* d = dpy_.get();
        bool ok = true;
        if (shift) ok = ok && XTestFakeKeyEvent(d, *shift, True, CurrentTime);
        ok = ok && XTestFakeKeyEvent(d, code, True, CurrentTime);
        ok = ok && XTestFakeKeyEvent(d, code, False, CurrentTime);
        if (shift) ok = ok && XTestFakeKeyEvent(d, *shift, False, CurrentTime);
        if (!ok) return x_fail("the key event was not sent");
        return {};
    }

    rd::Status type_keysyms(const std::vector<KeySym>& keysyms) {
        if (keysyms.empty()) return {};
        auto map = read_map();
        if (!map) return x_fail("the keyboard map could not be read");
        // The active group picks the map's columns: (2g, 2g + 1) for groups 1 and 2; the core
        // map has no fixed columns for groups 3 and 4, whose characters go to spare keycodes.
        int group = 0;
        XkbStateRec state;
        if (XkbGetState(dpy_.get(), XkbUseCoreKbd, &state) == Success) group = state.group;
        const int plain = 2 * group, shifted = 2 * group + 1;
        const std::optional<KeyCode> shift_code = [&]() -> std::optional<KeyCode> {
            const KeyCode c = XKeysymToKeycode(dpy_.get(), XK_Shift_L);
            if (c) return c;
            return std::nullopt;
        }();

        for (const KeySym sym : keysyms) {
            std::optional<KeyCode> code;
            bool needs_shift = false;
            if (group <= 1 && shifted < map->per_code) {
                for (int c = min_code_; c <= max_code_ && !code; ++c)
                    if (map->at(c, plain) == sym) code = static_cast<KeyCode>(c);
                for (int c = min_code_; c <= max_code_ && !code && shift_code; ++c) {
                    if (map->at(c, shifted) == sym) {
                        code = static_cast<KeyCode>(c);
                        needs_shift = true;
                    }
                }
            }
            if (!code) code = spare_for(sym, *map);
            if (!code) return x_fail("no keycode is free for a character");
            ++strokes_;
            for (Slot& s : pool_)
                if (s.code == *code) s.last_use = strokes_;
            if (auto st = stroke(*code, needs_shift ? shift_code : std::nullopt); !st) return st;
        }
        return {};
    }

    DisplayPtr dpy_;
    int min_code_ = 8, max_code_ = 255;
    bool randr_ = false;
    input::HeldButtons held_;
    input::HeldKeys keys_;
    std::vector<Slot> pool_;
    std::uint64_t strokes_ = 0;  // key strokes so far, the pool's clock
};

}  // namespace

Result<std::unique_ptr<InputInjector>> create_injector() {
    DisplayPtr d(XOpenDisplay(nullptr));
    if (!d) return fail(ErrorKind::Other, "cannot open the X display");
    int ev, err, major, minor;
    if (!XTestQueryExtension(d.get(), &ev, &err, &major, &minor))
        return fail(ErrorKind::Other, "the X server has no XTest extension");
    return std::make_unique<XTestInjector>(std::move(d));
}

}  // namespace rd
