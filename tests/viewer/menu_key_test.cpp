#include "viewer/menu_key.h"

#include <gtest/gtest.h>

#include <vector>

namespace rd {
namespace {

constexpr std::uint16_t F8 = MENU_KEY_CODE, A = 0x1E, CTRL = SCAN_LEFT_CTRL, ALT = SCAN_LEFT_ALT,
                        DEL = SCAN_DELETE, SHIFT = 0x2A;

KeyEvent dn(std::uint16_t c) { return {c, true}; }
KeyEvent up(std::uint16_t c) { return {c, false}; }

using Keys = std::vector<KeyEvent>;
using Commands = std::vector<MenuCommand>;

struct Case {
    const char* what;
    bool keys_sent;
    // Each element is one present's events, filtered in turn; the outcomes are joined.
    std::vector<Keys> presents;
    Keys forward;
    Commands commands;
    bool open_after = false;
};

TEST(MenuKey, TapThenKeyPicksACommandAndOtherKeysPassThrough) {
    const Keys ctrl_alt_del{dn(CTRL), dn(ALT), dn(DEL), up(DEL), up(ALT), up(CTRL)};
    const Case cases[] = {
        {"keys without the menu key pass as they are",
         true,
         {{dn(A), up(A), dn(SHIFT)}},
         {dn(A), up(A), dn(SHIFT)},
         {}},
        {"a tap of F8 opens the menu and sends nothing", true, {{dn(F8), up(F8)}}, {}, {}, true},
        {"the system's repeat of a held F8 is still a tap",
         true,
         {{dn(F8), dn(F8), dn(F8)}, {up(F8)}},
         {},
         {},
         true},
        {"F: full screen, its up swallowed",
         true,
         {{dn(F8), up(F8)}, {dn(SCAN_F)}, {up(SCAN_F)}},
         {},
         {MenuCommand::Fullscreen}},
        {"1: the 1:1 view",
         true,
         {{dn(F8), up(F8), dn(SCAN_1), up(SCAN_1)}},
         {},
         {MenuCommand::OneToOne}},
        {"Q: leave", false, {{dn(F8), up(F8), dn(SCAN_Q), up(SCAN_Q)}}, {}, {MenuCommand::Quit}},
        {"D: Ctrl+Alt+Del downs then ups",
         true,
         {{dn(F8), up(F8), dn(SCAN_D), up(SCAN_D)}},
         ctrl_alt_del,
         {}},
        {"D where keys are not sent: nothing goes, the title says so",
         false,
         {{dn(F8), up(F8), dn(SCAN_D), up(SCAN_D)}},
         {},
         {MenuCommand::NotSent}},
        {"F8 twice sends one F8", true, {{dn(F8), up(F8)}, {dn(F8), up(F8)}}, {dn(F8), up(F8)}, {}},
        {"F8 twice where keys are not sent",
         false,
         {{dn(F8), up(F8), dn(F8), up(F8)}},
         {},
         {MenuCommand::NotSent}},
        {"another key closes the menu and goes to the host",
         true,
         {{dn(F8), up(F8)}, {dn(A), up(A), dn(SCAN_F), up(SCAN_F)}},
         {dn(A), up(A), dn(SCAN_F), up(SCAN_F)},
         {}},
        {"a release of a key held before the menu passes and keeps it open",
         true,
         {{dn(SHIFT), dn(F8), up(F8), up(SHIFT)}},
         {dn(SHIFT), up(SHIFT)},
         {},
         true},
        {"F8 held with another key is a chord for the host",
         true,
         {{dn(F8), dn(A), up(A), up(F8), dn(SCAN_F), up(SCAN_F)}},
         {dn(F8), dn(A), up(A), up(F8), dn(SCAN_F), up(SCAN_F)},
         {}},
        {"after a command the next F8 opens the menu again",
         true,
         {{dn(F8), up(F8), dn(SCAN_1), up(SCAN_1), dn(F8), up(F8), dn(SCAN_F), up(SCAN_F)}},
         {},
         {MenuCommand::OneToOne, MenuCommand::Fullscreen}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MenuKey menu(c.keys_sent);
        Keys forward;
        Commands commands;
        for (const Keys& present : c.presents) {
            const MenuOutcome out = menu.filter(present);
            forward.insert(forward.end(), out.forward.begin(), out.forward.end());
            commands.insert(commands.end(), out.commands.begin(), out.commands.end());
        }
        EXPECT_EQ(forward, c.forward);
        EXPECT_EQ(commands, c.commands);
        EXPECT_EQ(menu.open(), c.open_after);
    }
}

// A key the menu takes types nothing: its present is marked, so the window loop drops the
// text the same key typed.
TEST(MenuKey, MarksThePresentsWhoseKeysItTook) {
    MenuKey menu(false);
    EXPECT_FALSE(menu.filter({dn(A), up(A)}).consumed);
    EXPECT_TRUE(menu.filter({dn(F8)}).consumed);
    EXPECT_TRUE(menu.filter({up(F8)}).consumed);
    EXPECT_TRUE(menu.filter({dn(SCAN_Q)}).consumed);
    EXPECT_TRUE(menu.filter({up(SCAN_Q)}).consumed);
    EXPECT_FALSE(menu.filter({dn(SCAN_Q), up(SCAN_Q)}).consumed);
}

}  // namespace
}  // namespace rd
