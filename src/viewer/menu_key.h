#pragma once
// The viewer's menu key, F8: pressed and released alone it opens the menu, and the next key
// picks a command (F full screen, 1 the 1:1 view, D Ctrl+Alt+Del, Q leave, F8 an F8 for the
// host). Any other key closes the menu and goes on to the host as usual. F8 held together
// with another key is no menu: both go to the host. Pure logic over physical key events.
#include <cstdint>
#include <vector>

#include "window/window.h"

namespace rd {

// Physical keys (set-1 scan codes, +0x100 for E0 keys) the menu uses.
inline constexpr std::uint16_t MENU_KEY_CODE = 0x42;  // F8
inline constexpr std::uint16_t SCAN_F = 0x21;
inline constexpr std::uint16_t SCAN_1 = 0x02;
inline constexpr std::uint16_t SCAN_D = 0x20;
inline constexpr std::uint16_t SCAN_Q = 0x10;
inline constexpr std::uint16_t SCAN_LEFT_CTRL = 0x1D;
inline constexpr std::uint16_t SCAN_LEFT_ALT = 0x38;
inline constexpr std::uint16_t SCAN_DELETE = 0x153;

// The title's text while the menu is open.
inline constexpr const char* MENU_TEXT =
    "F8: F — полный экран, 1 — 1:1, D — Ctrl+Alt+Del, Q — выход, F8 — послать F8";

// What the window loop does with one present's key events.
struct MenuOutcome {
    std::vector<KeyEvent> forward;      // for the host, in order
    std::vector<MenuCommand> commands;  // for the viewer itself, in order
    bool consumed = false;              // some key went to the menu (its typed text is not sent)
    bool operator==(const MenuOutcome&) const = default;
};

class MenuKey {
public:
    // `keys_sent`: the session forwards physical keys, so Ctrl+Alt+Del and F8 can be sent;
    // otherwise picking them gives MenuCommand::NotSent.
    explicit MenuKey(bool keys_sent) : keys_sent_(keys_sent) {}

    MenuOutcome filter(const std::vector<KeyEvent>& events);
    // The menu is open: the next key picks a command.
    bool open() const { return state_ == State::Open; }

private:
    enum class State : std::uint8_t { Idle, MenuKeyDown, Open, MenuKeyChord };
    void pick(std::uint16_t code, MenuOutcome& out);

    bool keys_sent_;
    State state_ = State::Idle;
    std::vector<std::uint16_t> swallow_up_;  // keys whose down went to the menu
};

}  // namespace rd
