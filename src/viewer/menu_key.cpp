#include "viewer/menu_key.h"

#include <algorithm>

namespace rd {

namespace {

void tap(std::vector<KeyEvent>& out, std::uint16_t code) {
    out.push_back({code, true});
    out.push_back({code, false});
}

}  // namespace

void MenuKey::pick(std::uint16_t code, MenuOutcome& out) {
    switch (code) {
        case SCAN_F:
            out.commands.push_back(MenuCommand::Fullscreen);
            break;
        case SCAN_1:
            out.commands.push_back(MenuCommand::OneToOne);
            break;
        case SCAN_Q:
            out.commands.push_back(MenuCommand::Quit);
            break;
        case SCAN_D:
            if (!keys_sent_) {
                out.commands.push_back(MenuCommand::NotSent);
                break;
            }
            for (std::uint16_t k : {SCAN_LEFT_CTRL, SCAN_LEFT_ALT, SCAN_DELETE})
                out.forward.push_back({k, true});
            for (std::uint16_t k : {SCAN_DELETE, SCAN_LEFT_ALT, SCAN_LEFT_CTRL})
                out.forward.push_back({k, false});
            break;
        case MENU_KEY_CODE:
            if (keys_sent_) {
                tap(out.forward, MENU_KEY_CODE);
            } else {
                out.commands.push_back(MenuCommand::NotSent);
            }
            break;
        default:
            break;
    }
}

MenuOutcome MenuKey::filter(const std::vector<KeyEvent>& events) {
    MenuOutcome out;
    for (const KeyEvent& e : events) {
        // The up of a key whose down the menu took (a pick, or F8 itself) goes nowhere.
        if (!e.down) {
            const auto at = std::ranges::find(swallow_up_, e.code);
            if (at != swallow_up_.end()) {
                swallow_up_.erase(at);
                if (e.code == MENU_KEY_CODE && state_ == State::MenuKeyDown) state_ = State::Open;
                out.consumed = true;
                continue;
            }
        }
        switch (state_) {
            case State::Idle:
                if (e.down && e.code == MENU_KEY_CODE) {
                    state_ = State::MenuKeyDown;
                    swallow_up_.push_back(MENU_KEY_CODE);
                    out.consumed = true;
                    continue;
                }
                break;
            case State::MenuKeyDown:
                if (e.code == MENU_KEY_CODE) {  // the system's repeat while it is held
                    out.consumed = true;
                    continue;
                }
                if (e.down) {
                    // F8 held with another key: a chord for the host, F8 first.
                    std::erase(swallow_up_, MENU_KEY_CODE);
                    out.forward.push_back({MENU_KEY_CODE, true});
                    state_ = State::MenuKeyChord;
                }
                break;
            case State::MenuKeyChord:
                if (e.code == MENU_KEY_CODE && !e.down) state_ = State::Idle;
                break;
            case State::Open:
                if (e.down) {
                    state_ = State::Idle;
                    const bool menu_item = e.code == SCAN_F || e.code == SCAN_1 ||
                                           e.code == SCAN_D || e.code == SCAN_Q ||
                                           e.code == MENU_KEY_CODE;
                    if (menu_item) {
                        pick(e.code, out);
                        swallow_up_.push_back(e.code);
                        out.consumed = true;
                        continue;
                    }
                }
                break;
        }
        out.forward.push_back(e);
    }
    return out;
}

}  // namespace rd
