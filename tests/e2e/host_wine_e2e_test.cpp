// host.exe with GDI capture under Wine on a private Xvfb, against the same test client: the
// Wine desktop (the X screen) arrives, and the client's input moves the X pointer.
// Wine creates sockets in its wineserver, which the Wine programs of other tests share, so this
// host listens on the machine's own port 6543 (the test holds the port's lock) rather than in
// a network namespace of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "host_e2e_client.h"
#include "support.h"

namespace rd::test {
namespace {

constexpr int W = 640, H = 480;
// The banner and the warning that anyone who reaches the port controls the desktop.
const std::string BANNER =
    "HOST: экран 640x480. Слушаю 0.0.0.0:6543 (LAN). Жду зрителя…\n"
    "HOST: внимание: пароля в режиме LAN нет — экраном, мышью и клавиатурой управляет любой, "
    "кто достучится до этого порта. Только для этого компьютера: --listen 127.0.0.1 (и "
    "SSH-туннель).\n";
constexpr Rect POINTER_BOX{W - 64, H - 64, 64, 64};

TEST(HostWineE2E, GdiCaptureServesTheScreenAndInputMovesThePointer) {
    const auto bin = windows_bin_dir();
    const auto prefix = wine_prefix();
    if (!bin || !prefix) {
        GTEST_SKIP() << "set RD_WINDOWS_BIN_DIR (the Windows build's bin folder) and "
                        "RD_WINEPREFIX (a Wine prefix) to run host.exe under Wine";
    }
    restart_wine(*prefix);
    Xvfb xvfb(W, H);
    x_warp_pointer(xvfb.display(), W - 1, H - 1);
    XColourWindow marker(xvfb.display(), {40, 40, 100, 60}, 0x10A050);

    Process::Options o;
    o.argv = {"wine", *bin + "/host.exe", "--capture", "gdi"};
    o.env_set = {{"DISPLAY", xvfb.display()},
                 {"WINEPREFIX", *prefix},
                 {"WINEDEBUG", "-all"},
                 {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
    Process host(std::move(o));
    ASSERT_TRUE(wait_until([&] { return host.stdout_text() == BANNER || !host.running(); }, 120s))
        << host.stderr_text();
    ASSERT_EQ(host.stdout_text(), BANNER) << host.stderr_text();

    auto client = HostClient::connect(0, 20s);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->hello(), (ServerMsg::Hello{W, H, {true, true, false, false}}));
    auto first = client->next_frame(20s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tiles.size(), 10u * 8u);
    EXPECT_TRUE(wait_until(
        [&] {
            client->next_frame(100ms);
            return differing_pixels(client->screen(), x_root_image(xvfb.display()), W, H,
                                    POINTER_BOX) == 0;
        },
        20s))
        << "the client's screen differs from the X screen";

    ASSERT_TRUE(client->send(InputEvent{InputEvent::MouseMove{0.5f, 0.25f}}));
    EXPECT_TRUE(wait_until(
        [&] {
            auto [x, y] = x_pointer_position(xvfb.display());
            return std::abs(x - W / 2) <= 1 && std::abs(y - H / 4) <= 1;
        },
        20s));
}

}  // namespace
}  // namespace rd::test
