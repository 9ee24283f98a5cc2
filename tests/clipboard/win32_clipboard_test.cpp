// The Windows clipboard agent, as far as the system's clipboard (Wine's, in the cross build's
// tests) reaches: text set through the agent is CF_UNICODETEXT for every program, and a copy
// made by another window reaches the agent through WM_CLIPBOARDUPDATE, up to the bound.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clipboard.h"
#include "loopback.h"
#include "platform/utf8.h"
#include "protocol/secure_messages.h"
#include "recorded_events.h"
// clang-format off
#include <windows.h>
// clang-format on

namespace rd {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> read_clipboard() {
    if (!OpenClipboard(nullptr)) return std::nullopt;
    std::optional<std::string> out;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT); h != nullptr) {
        if (const auto* p = static_cast<const char16_t*>(GlobalLock(h)); p != nullptr) {
            out = utf16_to_utf8(std::u16string_view(p));
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return out;
}

// Another program's copy: a window of the test's own takes the clipboard.
bool write_clipboard(HWND owner, const std::u16string& text) {
    if (!OpenClipboard(owner)) return false;
    EmptyClipboard();
    HGLOBAL m = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(char16_t));
    auto* p = static_cast<char16_t*>(GlobalLock(m));
    std::copy(text.begin(), text.end(), p);
    p[text.size()] = 0;
    GlobalUnlock(m);
    const bool ok = SetClipboardData(CF_UNICODETEXT, m) != nullptr;
    CloseClipboard();
    return ok;
}

class Win32ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        other = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                                nullptr);
        ASSERT_NE(other, nullptr);
        auto started = start_clipboard(recorded.events());
        ASSERT_TRUE(started) << started.error().message;
        agent = std::move(*started);
    }
    void TearDown() override {
        agent.reset();
        if (other != nullptr) DestroyWindow(other);
    }
    std::vector<std::string> seen() { return recorded.seen(); }
    int too_large_count() { return recorded.too_large_count(); }

    HWND other = nullptr;
    test::RecordedEvents recorded;
    std::unique_ptr<Clipboard> agent;
};

TEST_F(Win32ClipboardTest, TextSetThroughTheAgentIsEveryProgramsAndIsNotReportedBack) {
    const std::string text = "Вставка с той стороны ✓ 日本";
    agent->set_text(text);
    EXPECT_TRUE(test::wait_until([&] { return read_clipboard() == text; }, 10s));
    // The first change reported is the next copy of another window's.
    ASSERT_TRUE(write_clipboard(other, u"после"));
    EXPECT_TRUE(test::wait_until([&] { return !seen().empty(); }, 10s));
    EXPECT_EQ(seen(), std::vector<std::string>{"после"});
}

TEST_F(Win32ClipboardTest, CopiesOfAnotherWindowAreReportedUpToTheBound) {
    std::u16string at_bound(CLIPBOARD_TEXT_MAX - 2, u'a');
    at_bound += u"ё";
    ASSERT_TRUE(write_clipboard(other, u"Привет, ünïcødé ✓"));
    ASSERT_TRUE(test::wait_until([&] { return seen().size() == 1; }, 10s));
    EXPECT_EQ(seen().back(), "Привет, ünïcødé ✓");
    ASSERT_TRUE(write_clipboard(other, at_bound));
    ASSERT_TRUE(test::wait_until([&] { return seen().size() == 2; }, 10s));
    EXPECT_EQ(seen().back().size(), CLIPBOARD_TEXT_MAX);
    ASSERT_TRUE(write_clipboard(other, std::u16string(CLIPBOARD_TEXT_MAX + 1, u'b')));
    EXPECT_TRUE(test::wait_until([&] { return too_large_count() == 1; }, 10s));
    EXPECT_EQ(seen().size(), 2u);
}

}  // namespace
}  // namespace rd
