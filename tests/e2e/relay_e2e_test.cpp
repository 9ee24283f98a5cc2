// Relay mode with the real programs: host, relay and viewer on loopback, the host on one Xvfb
// and the viewer on another; then the Windows host and viewer under Wine against the Linux
// relay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

// The project's headers first: Xlib's macros (Status, None) would clash with them.
#include "e2e_fixture.h"
#include "platform/net.h"

namespace rd::e2e {
namespace {

namespace fs = std::filesystem;

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A port that was free a moment ago, for a relay that must come back on the same port.
std::uint16_t free_port() { return static_cast<std::uint16_t>(test::free_port()); }

class RelayE2E : public HostViewerTest {
protected:
    bool wait_relay_line(const std::string& what, std::size_t times, std::chrono::milliseconds t) {
        return test::wait_until([&] { return count(relay->stdout_text(), what) >= times; }, t);
    }
};

TEST_F(RelayE2E, ViewerSeesTheHostThroughTheRelayAndTheHostRegistersAgainAfterIt) {
    const std::uint16_t port = start_relay();
    ASSERT_NE(port, 0);
    const std::string server = "127.0.0.1:" + std::to_string(port);
    // No --id: the host makes its device ID and keeps it under XDG_CONFIG_HOME.
    const fs::path config = fs::path(::testing::TempDir()) / "relay-e2e-config";
    fs::remove_all(config);
    start_host({test::native_bin_dir() + "/host", "--server", server, "--password", "пароль"},
               {{"DISPLAY", host_x.display()}, {"XDG_CONFIG_HOME", config.string()}},
               "Жду зрителя");
    std::smatch m;
    const std::string banner = host->stdout_text();
    ASSERT_TRUE(std::regex_search(
        banner, m, std::regex("Это устройство: .* · ваш ID: ([0-9]{9}) · сервер " + server)))
        << banner;
    const std::string id = m[1].str();
    EXPECT_EQ(banner.find("пароль не задан"), std::string::npos) << banner;
    std::ifstream stored(config / "RemoteDesktop" / "device-id.txt");
    EXPECT_EQ(
        std::string((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>()),
        id);
    ASSERT_TRUE(wait_relay_line("устройство " + id + " зарегистрировано", 1, 20s))
        << relay->stdout_text();

    start_viewer({test::native_bin_dir() + "/viewer", "--server", server, "--id", id, "--password",
                  "пароль"},
                 {{"DISPLAY", viewer_x.display()}});
    const std::string window = find_viewer_window();
    ASSERT_FALSE(window.empty()) << viewer->stdout_text() << viewer->stderr_text();
    ASSERT_TRUE(wait_fitted_screen());
    EXPECT_NE(host->stdout_text().find("HOST: зритель подключился — трансляция."),
              std::string::npos);
    EXPECT_EQ(viewer->stdout_text().find("пароль"), std::string::npos)
        << "the password is never printed";
    EXPECT_EQ(relay->stdout_text().find("пароль"), std::string::npos)
        << "the password is never printed";

    // The viewer leaves: a departure, not an error; the host registers again at once.
    EXPECT_EQ(escape(window), 0);
    const std::string departure =
        "HOST: зритель отключился (закрыл соединение).\nHOST: сессия завершена. Снова жду…\n";
    EXPECT_TRUE(test::wait_until(
        [&] { return host->stdout_text().find(departure) != std::string::npos; }, 20s))
        << host->stdout_text();
    EXPECT_EQ(host->stdout_text().find("HOST: ошибка ("), std::string::npos) << host->stdout_text();
    EXPECT_TRUE(wait_relay_line("устройство " + id + " зарегистрировано", 2, 20s))
        << relay->stdout_text();
}

TEST_F(RelayE2E, HostRejoinsARelayRestartedUnderIt) {
    const std::uint16_t port = start_relay(free_port());
    ASSERT_NE(port, 0);
    const std::string server = "127.0.0.1:" + std::to_string(port);
    start_host({test::native_bin_dir() + "/host", "--server", server, "--id", "office"},
               {{"DISPLAY", host_x.display()}}, "Жду зрителя");
    ASSERT_TRUE(wait_relay_line("устройство office зарегистрировано", 1, 20s));
    // Without a password the host says once, at start, who can get in.
    const std::string warning =
        "HOST: внимание: пароль не задан — подключиться может любой, кто знает ID. Задайте его: "
        "--password ПАРОЛЬ.\n";
    EXPECT_TRUE(test::wait_until([&] { return count(host->stdout_text(), warning) == 1; }, 10s))
        << host->stdout_text();

    relay.reset();  // killed
    ASSERT_TRUE(
        test::wait_until([&] { return count(host->stdout_text(), "HOST: ошибка (") >= 1; }, 20s))
        << host->stdout_text();
    ASSERT_EQ(start_relay(port), port);
    // The host tries every 3 s; the new relay sees it register within one or two tries.
    EXPECT_TRUE(wait_relay_line("устройство office зарегистрировано", 1, 15s))
        << host->stdout_text();

    // And a viewer reaches it through the new relay.
    start_viewer({test::native_bin_dir() + "/viewer", "--server", server, "--id", "office"},
                 {{"DISPLAY", viewer_x.display()}});
    EXPECT_TRUE(wait_fitted_screen()) << viewer->stdout_text() << viewer->stderr_text();
}

// A fleet: the host registers on node 1, the viewer asks node 3, and the host's screen reaches
// the viewer's window over the link between the nodes.
TEST_F(RelayE2E, ViewerOnOneNodeOfAFleetSeesTheHostHeldByAnother) {
    test::RedisServer redis;
    ASSERT_GT(redis.port(), 0);
    std::vector<std::unique_ptr<Process>> nodes;
    auto start_node = [&](const std::string& name) -> std::string {
        nodes.push_back(std::make_unique<Process>(Process::Options{
            .argv = {test::native_bin_dir() + "/relay", "--listen", "127.0.0.1:0", "--redis",
                     redis.address(), "--node", name, "--advertise",
                     "127.0.0.1:" + std::to_string(free_port())},
            .env_set = {{"RELAY_NODE_SECRET", "the fleet's secret for this test"}}}));
        std::smatch m;
        const std::regex banner("RELAY: слушаю (127\\.0\\.0\\.1:[0-9]+)");
        std::string out;
        test::wait_until(
            [&] { return std::regex_search(out = nodes.back()->stdout_text(), m, banner); }, 20s);
        EXPECT_TRUE(
            test::wait_until([&] { return redis.command("EXISTS rd:node:" + name) == ":1"; }, 10s));
        return m.empty() ? std::string() : m[1].str();
    };
    const std::string node1 = start_node("n1");
    start_node("n2");
    const std::string node3 = start_node("n3");
    ASSERT_FALSE(node1.empty() || node3.empty());

    start_host({test::native_bin_dir() + "/host", "--server", node1, "--id", "fleet-e2e",
                "--password", "пароль"},
               {{"DISPLAY", host_x.display()}}, "Жду зрителя");
    ASSERT_TRUE(
        test::wait_until([&] { return redis.command("EXISTS rd:host:fleet-e2e") == ":1"; }, 20s))
        << nodes[0]->stdout_text();
    start_viewer({test::native_bin_dir() + "/viewer", "--server", node3, "--id", "fleet-e2e",
                  "--password", "пароль"},
                 {{"DISPLAY", viewer_x.display()}});
    const std::string window = find_viewer_window();
    ASSERT_FALSE(window.empty()) << viewer->stdout_text() << viewer->stderr_text()
                                 << nodes[2]->stdout_text();
    EXPECT_TRUE(wait_fitted_screen());
    EXPECT_NE(host->stdout_text().find("HOST: зритель подключился — трансляция."),
              std::string::npos);
    EXPECT_NE(nodes[2]->stdout_text().find("на узле n1"), std::string::npos)
        << nodes[2]->stdout_text();
    for (const auto& n : nodes) EXPECT_EQ(n->stdout_text().find("пароль"), std::string::npos);
}

TEST_F(RelayE2E, WindowsHostAndViewerUnderWineThroughTheLinuxRelay) {
    if (!test::windows_bin_dir() || !test::wine_prefix()) {
        GTEST_SKIP()
            << "RD_WINDOWS_BIN_DIR and RD_WINEPREFIX are not set (the Windows test run sets them)";
    }
    const std::uint16_t port = start_relay();
    ASSERT_NE(port, 0);
    const std::string server = "127.0.0.1:" + std::to_string(port);
    start_host({"wine", *test::windows_bin_dir() + "/host.exe", "--capture", "gdi", "--server",
                server, "--id", "wine-host", "--password", "pw"},
               wine_env(host_x.display()), "Жду зрителя");
    ASSERT_TRUE(wait_relay_line("устройство wine-host зарегистрировано", 1, 60s))
        << relay->stdout_text();
    start_viewer({"wine", *test::windows_bin_dir() + "/viewer.exe", "--server", server, "--id",
                  "wine-host", "--password", "pw"},
                 wine_env(viewer_x.display()));
    EXPECT_TRUE(wait_fitted_screen()) << viewer->stdout_text() << viewer->stderr_text();
    const std::string window = find_viewer_window();
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(escape(window), 0);
    EXPECT_TRUE(wait_relay_line("устройство wine-host зарегистрировано", 2, 60s))
        << host->stdout_text();
}

}  // namespace
}  // namespace rd::e2e
