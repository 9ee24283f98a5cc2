// The clipboard of a secure session with the real programs: xclip copies on one side's display
// and pastes on the other's, both ways, non-ASCII and up to the bound; a copy above it is not
// sent and its side says so; a text set from the peer is not sent back; and "--no-clipboard"
// on either side keeps every text where it was copied.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include <unistd.h>

// The project's headers first: Xlib's macros (Status, None) would clash with them.
#include "protocol/secure_messages.h"
#include "support/support.h"
// clang-format off
#include "e2e_fixture.h"
#include <X11/extensions/Xfixes.h>
// clang-format on

namespace rd::e2e {
namespace {

constexpr const char* PASSWORD = "буфер-пароль-7";

bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// Counts the owners CLIPBOARD has had on a display since the counter opened.
class OwnerChanges {
public:
    explicit OwnerChanges(const std::string& display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (dpy_ == nullptr) return;
        int error_base = 0;
        XFixesQueryExtension(dpy_, &event_base_, &error_base);
        XFixesSelectSelectionInput(dpy_, DefaultRootWindow(dpy_),
                                   XInternAtom(dpy_, "CLIPBOARD", False),
                                   XFixesSetSelectionOwnerNotifyMask);
        XSync(dpy_, False);
    }
    ~OwnerChanges() {
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
    }
    OwnerChanges(const OwnerChanges&) = delete;
    OwnerChanges& operator=(const OwnerChanges&) = delete;
    // Every change the server made before this call.
    int count() {
        XSync(dpy_, False);
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == event_base_ + XFixesSelectionNotify) ++count_;
        }
        return count_;
    }

private:
    Display* dpy_ = nullptr;
    int event_base_ = 0;
    int count_ = 0;
};

class ClipboardE2E : public HostViewerTest {
protected:
    void TearDown() override {
        host_copy.reset();
        viewer_copy.reset();
        for (const auto& f : files) std::remove(f.c_str());
        HostViewerTest::TearDown();
    }
    // A secure LAN host on a free loopback port; returns its address.
    std::string start_secure_host(std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--secure", "--password", PASSWORD});
        return start_lan_host(extra);
    }
    void start_secure_viewer(const std::string& address, const std::vector<std::string>& extra) {
        std::vector<std::string> argv{test::native_bin_dir() + "/viewer", address, "--password",
                                      PASSWORD};
        argv.insert(argv.end(), extra.begin(), extra.end());
        start_viewer(argv, {{"DISPLAY", viewer_x.display()}});
    }
    // xclip owns CLIPBOARD on `display` with `text` until another client takes it.
    std::unique_ptr<Process> copy(const std::string& display, const std::string& text) {
        // A file of its own for each copy: xclip reads it only once it runs.
        const std::string file = ::testing::TempDir() + "clipboard_e2e_in_" +
                                 std::to_string(getpid()) + "_" + std::to_string(++copies) + ".txt";
        files.push_back(file);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        return std::make_unique<Process>(Process::Options{
            .argv = {"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", file},
            .env_set = {{"DISPLAY", display}}});
    }
    std::string paste(const std::string& display) {
        return test::run_capture("DISPLAY=" + display +
                                 " xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null");
    }
    bool wait_paste(const std::string& display, const std::string& text) {
        return test::wait_until([&] { return paste(display) == text; }, 30s, 50ms);
    }
    void copy_on_host(const std::string& text) {
        host_copy.reset();
        host_copy = copy(host_x.display(), text);
    }
    void copy_on_viewer(const std::string& text) {
        viewer_copy.reset();
        viewer_copy = copy(viewer_x.display(), text);
    }
    std::string viewer_text() { return viewer->stdout_text() + viewer->stderr_text(); }

    std::unique_ptr<Process> host_copy, viewer_copy;
    int copies = 0;
    std::vector<std::string> files;  // removed at the end
};

TEST_F(ClipboardE2E, TextCrossesBothWaysUpToTheBoundAndNeverComesBack) {
    const std::string address = start_secure_host({});
    ASSERT_FALSE(address.empty()) << host->stdout_text();
    start_secure_viewer(address, {});
    const std::string window = find_viewer_window();
    ASSERT_FALSE(window.empty()) << viewer_text();
    EXPECT_TRUE(test::wait_until(
        [&] {
            return std::regex_search(host->stdout_text(),
                                     std::regex("HOST: зритель 127\\.0\\.0\\.1:[0-9]+: защищённый "
                                                "сеанс, буфер обмена общий\\."));
        },
        20s))
        << host->stdout_text();
    OwnerChanges on_host(host_x.display());
    OwnerChanges on_viewer(viewer_x.display());

    // Host to viewer, viewer to host, and host to viewer again: each paste is the other side's
    // copy, byte for byte.
    const std::string one = "С хоста: привет, ünïcødé ✓ 日本";
    const std::string two = "От зрителя: ответ ё\nвторая строка\t✓";
    const std::string three = "снова с хоста";
    copy_on_host(one);
    EXPECT_TRUE(wait_paste(viewer_x.display(), one)) << paste(viewer_x.display());
    copy_on_viewer(two);
    EXPECT_TRUE(wait_paste(host_x.display(), two)) << paste(host_x.display());
    copy_on_host(three);
    EXPECT_TRUE(wait_paste(viewer_x.display(), three)) << paste(viewer_x.display());
    // Each display's clipboard changed hands once per copy: xclip's, the agent's with the
    // peer's copy, xclip's again (host) and the other way round (viewer). A text that went back
    // to where it came from would have taken the clipboard once more on that side.
    EXPECT_EQ(on_host.count(), 3);
    EXPECT_EQ(on_viewer.count(), 3);

    // The bound, both ways: a copy of exactly CLIPBOARD_TEXT_MAX bytes crosses whole; one
    // byte more stays, with a line on the side where it was copied.
    std::string at_bound(CLIPBOARD_TEXT_MAX - 2, 'm');
    at_bound += "й";
    copy_on_host(at_bound);
    EXPECT_TRUE(wait_paste(viewer_x.display(), at_bound)) << paste(viewer_x.display()).size();
    copy_on_viewer(std::string(CLIPBOARD_TEXT_MAX + 1, 'v'));
    EXPECT_TRUE(test::wait_until(
        [&] { return contains(viewer_text(), "VIEWER: буфер обмена больше 1 МиБ: не передан."); },
        20s))
        << viewer_text();
    copy_on_host(std::string(CLIPBOARD_TEXT_MAX + 1, 'h'));
    EXPECT_TRUE(test::wait_until(
        [&] {
            return contains(host->stdout_text(), "HOST: буфер обмена больше 1 МиБ: не передан.");
        },
        20s))
        << host->stdout_text();
    // After both refusals, a small copy each way still crosses, and the large ones never did.
    copy_on_viewer("после");
    EXPECT_TRUE(wait_paste(host_x.display(), "после"));
    copy_on_host("и обратно");
    EXPECT_TRUE(wait_paste(viewer_x.display(), "и обратно"));

    EXPECT_EQ(leave_by_menu(window), 0) << viewer_text();
}

// What each side had copied before the session: the viewer's text goes to the host at the
// start (it was copied to be pasted there), the host's stays where it is (else the two would
// change places). With "--no-clipboard" on either side nothing crosses: the host says so, and
// after the session has carried frames and input each side's text is still its own.
TEST_F(ClipboardE2E, TheViewersCopyCrossesAtTheStartAndNothingWithNoClipboard) {
    struct Case {
        const char* name;
        std::vector<std::string> host_flags, viewer_flags;
        bool shared;
    };
    const Case cases[] = {
        {"shared", {}, {}, true},
        {"--no-clipboard on the host", {"--no-clipboard"}, {}, false},
        {"--no-clipboard on the viewer", {}, {"--no-clipboard"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string on_host = std::string("хост: ") + c.name;
        const std::string on_viewer = std::string("зритель: ") + c.name;
        copy_on_host(on_host);
        copy_on_viewer(on_viewer);
        ASSERT_TRUE(wait_paste(host_x.display(), on_host));
        ASSERT_TRUE(wait_paste(viewer_x.display(), on_viewer));

        const std::string address = start_secure_host(c.host_flags);
        ASSERT_FALSE(address.empty()) << host->stdout_text();
        start_secure_viewer(address, c.viewer_flags);
        const std::string window = find_viewer_window();
        ASSERT_FALSE(window.empty()) << viewer_text();
        const std::string line = c.shared ? "буфер обмена общий." : "без общего буфера обмена.";
        EXPECT_TRUE(test::wait_until([&] { return contains(host->stdout_text(), line); }, 20s))
            << host->stdout_text();
        if (c.shared) EXPECT_TRUE(wait_paste(host_x.display(), on_viewer));
        ASSERT_TRUE(wait_fitted_screen());
        // A key typed on the viewer reaches the host: input went that way after the start.
        desktop.keysyms.clear();
        xdotool("type q");
        EXPECT_TRUE(test::wait_until(
            [&] {
                desktop.poll();
                return !desktop.keysyms.empty();
            },
            20s));
        EXPECT_EQ(paste(host_x.display()), c.shared ? on_viewer : on_host);
        EXPECT_EQ(paste(viewer_x.display()), on_viewer);
        EXPECT_EQ(leave_by_menu(window), 0) << viewer_text();
        viewer.reset();
        host.reset();
    }
}

// The Windows viewer under Wine, whose clipboard Wine keeps in step with its X display's: the
// Windows clipboard agent trades texts with the Linux host's X11 agent, both ways.
TEST_F(ClipboardE2E, WindowsViewerUnderWineSharesTheClipboardWithTheLinuxHost) {
    if (!test::windows_bin_dir() || !test::wine_prefix()) {
        GTEST_SKIP()
            << "RD_WINDOWS_BIN_DIR and RD_WINEPREFIX are not set (the Windows test run sets them)";
    }
    const std::string address = start_secure_host({});
    ASSERT_FALSE(address.empty()) << host->stdout_text();
    start_viewer(
        {"wine", *test::windows_bin_dir() + "/viewer.exe", address, "--password", PASSWORD},
        wine_env(viewer_x.display()));
    ASSERT_TRUE(test::wait_until(
        [&] { return contains(viewer->stdout_text(), "экран хоста 960x720"); }, 60s))
        << viewer_text() << host->stdout_text();
    EXPECT_TRUE(
        test::wait_until([&] { return contains(host->stdout_text(), "буфер обмена общий."); }, 20s))
        << host->stdout_text();
    const std::string window = find_viewer_window();
    ASSERT_FALSE(window.empty());

    copy_on_host("С хоста в Windows ✓");
    EXPECT_TRUE(wait_paste(viewer_x.display(), "С хоста в Windows ✓")) << paste(viewer_x.display());
    copy_on_viewer("Из Windows на хост ё");
    EXPECT_TRUE(wait_paste(host_x.display(), "Из Windows на хост ё")) << paste(host_x.display());
    EXPECT_EQ(leave_by_menu(window), 0) << viewer_text();
}

}  // namespace
}  // namespace rd::e2e
