// The helpers every e2e test leans on: a wrong exit status, a leaked child or a shared
// loopback would make those tests pass or fail for the wrong reason.
#include "support.h"

#include <thread>
#include <vector>

#include "slow_link.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace rd::test {
namespace {

TEST(Process, ReportsExitStatusAndCapturesBothStreams) {
    Process p({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
    EXPECT_EQ(p.wait(10s), 3);
    EXPECT_EQ(p.stdout_text(), "out\n");
    EXPECT_EQ(p.stderr_text(), "err\n");
    EXPECT_FALSE(p.running());
}

TEST(Process, EnvironmentAndWorkingDirectory) {
    Process p({.argv = {"sh", "-c", "printf '%s|%s|%s' \"$RD_A\" \"${HOME-unset}\" \"$PWD\""},
               .env_set = {{"RD_A", "x y"}},
               .env_unset = {"HOME"},
               .cwd = "/tmp"});
    ASSERT_EQ(p.wait(10s), 0);
    EXPECT_EQ(p.stdout_text(), "x y|unset|/tmp");
}

TEST(Process, MissingProgramFailsWith127) {
    Process p({.argv = {"/nonexistent/program"}});
    EXPECT_EQ(p.wait(10s), 127);
    EXPECT_NE(p.stderr_text().find("/nonexistent/program"), std::string::npos);
}

TEST(Process, SignalsGiveStatus128PlusSignal) {
    Process term({.argv = {"sleep", "60"}});
    EXPECT_TRUE(term.running());
    EXPECT_FALSE(term.wait(50ms));  // a timeout, not a status
    term.terminate();
    EXPECT_EQ(term.wait(10s), 128 + SIGTERM);

    Process killed({.argv = {"sleep", "60"}});
    killed.kill();
    EXPECT_EQ(killed.wait(10s), 128 + SIGKILL);
}

TEST(Process, DestructorKillsTheWholeGroup) {
    int grandchild = 0;
    {
        // The shell starts a grandchild and reports its pid; destroying the Process must not
        // leave that one running.
        Process p({.argv = {"sh", "-c", "sleep 60 & echo $!; wait"}});
        ASSERT_TRUE(
            wait_until([&] { return p.stdout_text().find('\n') != std::string::npos; }, 10s));
        grandchild = std::stoi(p.stdout_text());
        ASSERT_EQ(::kill(grandchild, 0), 0);
    }
    // The grandchild is reparented; a zombie waiting for its new parent counts as gone.
    auto gone = [&] {
        std::string stat =
            run_capture("cat /proc/" + std::to_string(grandchild) + "/stat 2>/dev/null");
        auto close_paren = stat.rfind(')');
        return close_paren == std::string::npos || stat.substr(close_paren + 2, 1) == "Z";
    };
    EXPECT_TRUE(wait_until(gone, 10s));
}

TEST(Process, NewNetnsHasItsOwnLoopback) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // A fresh namespace's loopback starts down; programs in it need it up.
    Process p(
        {.argv = {"sh", "-c", "ip -o link show lo | grep -q ',UP' && echo up"}, .new_netns = true});
    ASSERT_EQ(p.wait(10s), 0) << p.stderr_text();
    EXPECT_EQ(p.stdout_text(), "up\n");

    Process inode_in({.argv = {"readlink", "/proc/self/ns/net"}, .new_netns = true});
    Process inode_out({.argv = {"readlink", "/proc/self/ns/net"}});
    ASSERT_EQ(inode_in.wait(10s), 0);
    ASSERT_EQ(inode_out.wait(10s), 0);
    EXPECT_NE(inode_in.stdout_text(), inode_out.stdout_text());

    // A second program joins the first one's namespace and reaches its listener there.
    Process server(
        {.argv = {"sh", "-c", "readlink /proc/self/ns/net; exec sleep 60"}, .new_netns = true});
    ASSERT_TRUE(wait_until([&] { return !server.stdout_text().empty(); }, 10s));
    Process joined({.argv = {"readlink", "/proc/self/ns/net"}, .netns_of_pid = server.pid()});
    ASSERT_EQ(joined.wait(10s), 0) << joined.stderr_text();
    EXPECT_EQ(joined.stdout_text(), server.stdout_text());
    EXPECT_NE(joined.stdout_text(), inode_out.stdout_text());
}

TEST(Xvfb, TwoServersGetDistinctDisplaysOfTheRequestedSize) {
    Xvfb a(640, 480);
    Xvfb b(320, 200);
    EXPECT_NE(a.display(), b.display());
    int status = -1;
    std::string info =
        run_capture("xdpyinfo -display " + b.display() + " | grep dimensions", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(info.find("320x200 pixels"), std::string::npos) << info;
}

TEST(RunCapture, OutputAndStatus) {
    int status = -1;
    EXPECT_EQ(run_capture("printf 'a\\nb'; exit 4", &status), "a\nb");
    EXPECT_EQ(status, 4);
}

TEST(WaitUntil, ReturnsFalseAtTheDeadlineAndTrueOnceTheConditionHolds) {
    EXPECT_FALSE(wait_until([] { return false; }, 30ms));
    int calls = 0;
    EXPECT_TRUE(wait_until([&] { return ++calls == 3; }, 10s, 1ms));
    EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace rd::test

namespace rd::test {
namespace {

// The slow link must hold its rate and delay and keep every byte in order, or the tests and
// benchmarks built on it measure nothing: a server sends 300 KB at once, the client echoes a
// byte back; the bytes arrive exact, no sooner than the rate allows, and the round trip of
// the echo takes at least both delays.
TEST(SlowLink, HoldsItsRateAndDelayAndKeepsEveryByte) {
    ASSERT_TRUE(init_sockets());
    auto listener = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    const std::string address = "127.0.0.1:" + std::to_string(listener->local_port());
    SlowLink link({.bits_per_second = 8e6, .one_way_delay = 30ms},
                  [&] { return connect_tcp(address); });
    auto client = link.connect();
    ASSERT_TRUE(client) << describe(client.error());
    auto server = listener->accept();
    ASSERT_TRUE(server);

    std::vector<std::uint8_t> sent(300'000);
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<std::uint8_t>(i * 131 + i / 977);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] { EXPECT_TRUE(server->write_all(sent.data(), sent.size())); });
    std::vector<std::uint8_t> got(sent.size());
    ASSERT_TRUE(client->read_exact(got.data(), got.size()));
    const auto took = std::chrono::steady_clock::now() - start;
    writer.join();
    EXPECT_EQ(got, sent);
    EXPECT_GE(took, 300ms) << "300 KB at 8 Mbit/s takes 300 ms on the link";
    EXPECT_TRUE(wait_until([&] { return link.bytes_to_client() == sent.size(); }, 5s));

    const std::uint8_t ping = 7;
    const auto ping_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->write_all(&ping, 1));
    std::uint8_t back = 0;
    ASSERT_TRUE(server->read_exact(&back, 1));
    ASSERT_TRUE(server->write_all(&back, 1));
    ASSERT_TRUE(client->read_exact(&back, 1));
    EXPECT_EQ(back, ping);
    EXPECT_GE(std::chrono::steady_clock::now() - ping_at, 60ms);
}

}  // namespace
}  // namespace rd::test
