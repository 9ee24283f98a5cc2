// The X11 clipboard agent on a private Xvfb, against xclip as the other X client: copies made
// by xclip are reported (UTF-8, Latin-1 only, in parts, above the bound), and text set through
// the agent is what xclip pastes from CLIPBOARD and PRIMARY.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clipboard.h"
#include "protocol/secure_messages.h"
#include "recorded_events.h"
#include "support/loopback.h"
#include "support/support.h"
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on

namespace rd {
namespace {

using namespace std::chrono_literals;

class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("DISPLAY", x.display().c_str(), 1);
        start(false);
    }
    void start(bool current_too) {
        agent.reset();
        recorded.clear();
        auto started = start_clipboard(recorded.events(current_too));
        ASSERT_TRUE(started) << started.error().message;
        agent = std::move(*started);
    }
    void TearDown() override {
        agent.reset();
        owner.reset();
        for (const auto& f : files) std::remove(f.c_str());
    }

    // xclip owns CLIPBOARD with `bytes` offered as `target` until another client takes it.
    void copy_with_xclip(const std::string& bytes, const std::string& target = "UTF8_STRING") {
        // A file of this process's own for each copy: xclip reads it only once it runs.
        const std::string file = ::testing::TempDir() + "clipboard_in_" + std::to_string(getpid()) +
                                 "_" + std::to_string(++copies) + ".txt";
        files.push_back(file);
        std::ofstream(file, std::ios::binary) << bytes;
        owner.reset();
        owner = std::make_unique<test::Process>(
            test::Process::Options{.argv = {"/usr/bin/xclip", "-quiet", "-selection", "clipboard",
                                            "-t", target, "-i", file},
                                   .env_set = {{"DISPLAY", x.display()}}});
    }
    std::string paste_with_xclip(const std::string& selection, const std::string& target) {
        return test::run_capture("DISPLAY=" + x.display() + " xclip -o -selection " + selection +
                                 " -t " + target + " 2>/dev/null");
    }
    std::vector<std::string> seen() { return recorded.seen(); }
    int too_large_count() { return recorded.too_large_count(); }
    bool wait_changes(std::size_t n) {
        return test::wait_until([&] { return seen().size() >= n; }, 20s);
    }

    test::Xvfb x{64, 64};
    std::unique_ptr<test::Process> owner;
    test::RecordedEvents recorded;
    int copies = 0;
    std::vector<std::string> files;  // removed at the end
    std::unique_ptr<Clipboard> agent;
};

TEST_F(X11ClipboardTest, CopiesOfAnotherClientAreReportedWholeUpToTheBound) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* target;
        std::string reported;  // empty: reported as too large
    };
    // xclip sends more than one request's worth in parts.
    std::string whole(CLIPBOARD_TEXT_MAX - 2, 'a');
    whole += "ё";
    const Case cases[] = {
        {"UTF-8", "Привет, мир — ünïcødé ✓", "UTF8_STRING", "Привет, мир — ünïcødé ✓"},
        {"Latin-1 only", "caf\xe9", "STRING", "café"},
        {"the bound, in parts", whole, "UTF8_STRING", whole},
        {"above the bound, in parts", std::string(CLIPBOARD_TEXT_MAX + 1, 'b'), "UTF8_STRING", ""},
    };
    std::size_t expected = 0;
    int expected_too_large = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        copy_with_xclip(c.bytes, c.target);
        if (c.reported.empty()) {
            ++expected_too_large;
            EXPECT_TRUE(
                test::wait_until([&] { return too_large_count() == expected_too_large; }, 20s));
            EXPECT_EQ(seen().size(), expected);
            continue;
        }
        ASSERT_TRUE(wait_changes(++expected));
        const std::string got = seen().back();
        EXPECT_EQ(got.size(), c.reported.size());
        EXPECT_TRUE(got == c.reported);
    }
}

TEST_F(X11ClipboardTest, TextSetThroughTheAgentIsPastedFromBothSelections) {
    struct Case {
        const char* name;
        std::string text;
        const char* selection;
        const char* target;
        std::string pasted;
    };
    std::string large(CLIPBOARD_TEXT_MAX - 3, 'z');
    large += "ж!";
    const Case cases[] = {
        {"UTF-8 from CLIPBOARD", "Вставка ✓", "clipboard", "UTF8_STRING", "Вставка ✓"},
        {"UTF-8 from PRIMARY", "Вставка ✓", "primary", "UTF8_STRING", "Вставка ✓"},
        {"Latin-1 for STRING", "café ✓", "clipboard", "STRING", "caf\xe9 ?"},
        {"the targets", "x", "clipboard", "TARGETS", ""},
        {"the bound, in parts", large, "clipboard", "UTF8_STRING", large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent->set_text(c.text);
        std::string got;
        if (std::string(c.target) == "TARGETS") {
            EXPECT_TRUE(test::wait_until(
                [&] {
                    got = paste_with_xclip(c.selection, c.target);
                    return got.find("UTF8_STRING") != std::string::npos;
                },
                20s))
                << got;
            EXPECT_NE(got.find("STRING"), std::string::npos);
            continue;
        }
        EXPECT_TRUE(test::wait_until(
            [&] {
                got = paste_with_xclip(c.selection, c.target);
                return got == c.pasted;
            },
            20s))
            << "got " << got.size() << " bytes";
    }
    // None of the agent's own texts came back as a copy made here: the first change reported
    // is the next copy of another client.
    copy_with_xclip("после");
    ASSERT_TRUE(wait_changes(1));
    EXPECT_EQ(seen(), std::vector<std::string>{"после"});
}

// The text already on the clipboard when the agent starts is a copy only when asked for.
TEST_F(X11ClipboardTest, TheTextThereAtTheStartIsReportedOnlyWhenAskedFor) {
    for (const bool current_too : {false, true}) {
        SCOPED_TRACE(current_too);
        copy_with_xclip("до старта");
        ASSERT_TRUE(test::wait_until(
            [&] { return paste_with_xclip("clipboard", "UTF8_STRING") == "до старта"; }, 20s));
        start(current_too);
        if (!current_too) copy_with_xclip("после старта");
        ASSERT_TRUE(wait_changes(1));
        EXPECT_EQ(seen().front(), current_too ? "до старта" : "после старта");
    }
}

// Reads CLIPBOARD as UTF8_STRING the way a requestor does, saying whether it came in parts.
struct Pasted {
    bool in_parts = false;
    std::string bytes;
};
// The next event, or false when none comes by `deadline`.
bool next_event(Display* d, XEvent& ev, std::chrono::steady_clock::time_point deadline) {
    while (XPending(d) == 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        (void)poll(&fd, 1,
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    XNextEvent(d, &ev);
    return true;
}

std::optional<Pasted> paste_by_hand(const std::string& display_name) {
    Display* d = XOpenDisplay(display_name.c_str());
    if (d == nullptr) return std::nullopt;
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom incr = XInternAtom(d, "INCR", False);
    const Atom prop = XInternAtom(d, "PASTED", False);
    XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<Pasted> out;
    auto read = [&](Atom& type) {
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n,
                           &after, &data);
        std::string bytes =
            format == 8 && data ? std::string(reinterpret_cast<char*>(data), n) : "";
        if (data) XFree(data);
        return bytes;
    };
    for (XEvent ev; next_event(d, ev, deadline);) {
        if (ev.type != SelectionNotify) continue;
        if (ev.xselection.property == None) break;
        Atom type = None;
        std::string first = read(type);
        out = Pasted{type == incr, type == incr ? "" : first};
        while (out->in_parts) {
            if (!next_event(d, ev, deadline)) {
                out.reset();
                break;
            }
            if (ev.type != PropertyNotify || ev.xproperty.atom != prop ||
                ev.xproperty.state != PropertyNewValue)
                continue;
            const std::string part = read(type);
            if (part.empty()) break;
            out->bytes += part;
        }
        break;
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return out;
}

// A text larger than one request may carry goes in parts, whatever the server accepts.
TEST_F(X11ClipboardTest, ALargeTextGoesToARequestorInParts) {
    const struct {
        std::string text;
        bool in_parts;
    } cases[] = {{std::string(1000, 'q'), false}, {std::string(CLIPBOARD_TEXT_MAX, 'p'), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        agent->set_text(c.text);
        ASSERT_TRUE(test::wait_until(
            [&] { return paste_with_xclip("clipboard", "UTF8_STRING").size() == c.text.size(); },
            20s));
        auto pasted = paste_by_hand(x.display());
        ASSERT_TRUE(pasted);
        EXPECT_EQ(pasted->in_parts, c.in_parts);
        EXPECT_TRUE(pasted->bytes == c.text) << pasted->bytes.size() << " bytes";
    }
}

}  // namespace
}  // namespace rd
