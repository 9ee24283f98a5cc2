// The command lines of the real host, viewer and relay: help and version start nothing,
// unknown arguments are named in one warning line each, the relay's options are strict, IPv6
// addresses get their default port, and the viewer's connect gives up on an address that
// drops packets. Programs that could listen or connect run in network namespaces of their own.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <string>
#include <vector>

#include "support/support.h"

namespace rd::test {
namespace {

std::string program(const std::string& name) { return native_bin_dir() + "/" + name; }

struct Outcome {
    std::optional<int> status;
    std::string out, err;
};

// Runs `argv` without an X display (a program that tried to capture or open a window would
// fail), in a network namespace of its own, and waits for it to end.
Outcome run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 20s) {
    Process p({.argv = std::move(argv), .env_unset = {"DISPLAY"}, .new_netns = true});
    Outcome r;
    r.status = p.wait(timeout);
    r.out = p.stdout_text();
    r.err = p.stderr_text();
    return r;
}

TEST(CommandLine, HelpAndVersionPrintAndExitBeforeStartingAnything) {
    for (const char* name : {"host", "viewer", "relay"}) {
        for (const char* flag : {"--help", "-h", "--version"}) {
            SCOPED_TRACE(std::string(name) + " " + flag);
            // For the viewer the flag stands where its address would be, and after one.
            for (const auto& args : std::vector<std::vector<std::string>>{
                     {program(name), flag}, {program(name), "127.0.0.1:1", flag}}) {
                if (std::string(name) != "viewer" && args.size() == 3) continue;
                const Outcome r = run(args);
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "");
                if (std::string(flag) == "--version") {
                    EXPECT_EQ(r.out, std::string(name) + " 0.2.0\n");
                } else {
                    EXPECT_EQ(r.out.rfind("Использование", 0), 0u) << r.out;
                    EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
                    EXPECT_NE(r.out.find("Примеры:\n  " + std::string(name)), std::string::npos)
                        << r.out;
                }
                // Nothing was started: no banner of listening or connecting.
                EXPECT_EQ(r.out.find("HOST:"), std::string::npos);
                EXPECT_EQ(r.out.find("VIEWER:"), std::string::npos);
                EXPECT_EQ(r.out.find("RELAY:"), std::string::npos);
            }
        }
    }
}

TEST(CommandLine, UnknownArgumentsGetOneWarningEachAndTheProgramGoesOn) {
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> warned;
        std::string then;  // what the program went on to print on standard error
    };
    const std::vector<Case> cases = {
        // The host goes on to start its capture, which fails without a display.
        {{program("host"), "--bogus", "--listen", "127.0.0.1", "stray"},
         {"--bogus", "stray"},
         "Error: "},
        {{program("host"), "--password", "--bogus"}, {}, "Error: "},  // a password "--bogus"
        {{program("viewer"), "127.0.0.1:1", "--bogus", "x"},
         {"--bogus", "x"},
         "Error: Connection refused (os error 111)\n"},
        // In relay mode a positional address is ignored, and said so.
        {{program("viewer"), "10.0.0.1", "--server", "127.0.0.1:1"},
         {"10.0.0.1"},
         "Error: Connection refused (os error 111)\n"},
        // "--id" stands where the address is, so it is the address; "x" is its value as a flag.
        {{program("viewer"), "--id", "x", "127.0.0.1:1"}, {"127.0.0.1:1"}, "Error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        const Outcome r = run(c.argv);
        EXPECT_EQ(r.status, 1);
        std::string expected;
        const std::string prefix = c.argv[0].ends_with("host") ? "HOST:" : "VIEWER:";
        for (const auto& w : c.warned)
            expected += prefix + " неизвестный аргумент \"" + w + "\" пропущен.\n";
        EXPECT_EQ(r.err.substr(0, expected.size()), expected) << r.err;
        EXPECT_EQ(r.err.substr(expected.size(), c.then.size()), c.then) << r.err;
    }
}

TEST(CommandLine, RelayOptionsAreStrict) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // the first line on standard error
    };
    const std::vector<Case> cases = {
        {{"--bogus"}, "Error: неизвестный параметр \"--bogus\""},
        {{"6544"}, "Error: неизвестный параметр \"6544\""},
        {{"--listen"}, "Error: у параметра --listen нет значения"},
        {{"--listen="}, "Error: у параметра --listen нет значения"},
        {{"--listen", "--metrics", "127.0.0.1:0"}, "Error: у параметра --listen нет значения"},
        {{"--metrics"}, "Error: у параметра --metrics нет значения"},
        {{"--max-per-source", "ten"}, "Error: --max-per-source ждёт целое число, а не \"ten\""},
        {{"--max-per-source=-1"}, "Error: --max-per-source ждёт целое число, а не \"-1\""},
        {{"--listen-address", "x"}, "Error: неизвестный параметр \"--listen-address\""},
        {{"--trusted-proxy", "10.0.0.300"}, "Error: --trusted-proxy: не адрес: \"10.0.0.300\""},
        {{"--trusted-proxy=,"}, "Error: --trusted-proxy: не адрес: \"\""},
        {{"--redis", "127.0.0.1:6379"},
         "Error: с --redis нужны также --node ИМЯ и --advertise АДРЕС:ПОРТ"},
        {{"--node", "n1"},
         "Error: --node, --advertise и --node-secret-file действуют только с --redis"},
        // Every address is read strictly before anything starts.
        {{"--listen", "127.0.0.1:70000"}, "Error: --listen 127.0.0.1:70000: invalid port value"},
        {{"--listen=::1"},
         "Error: --listen ::1: адрес IPv6 пишется в квадратных скобках: [::1] или [::1]:порт"},
        {{"--metrics", "[::1"}, "Error: --metrics [::1: invalid socket address"},
        {{"--metrics", "127.0.0.1"}, "Error: --metrics 127.0.0.1: invalid socket address"},
        {{"--redis", "127.0.0.1:x", "--node", "n1", "--advertise", "127.0.0.1:7000"},
         "Error: --redis 127.0.0.1:x: invalid port value"},
        {{"--redis", "127.0.0.1:0", "--node", "n1", "--advertise", "127.0.0.1:7000"},
         "Error: --redis 127.0.0.1:0: invalid port value"},
        {{"--redis", "127.0.0.1", "--node", "n1", "--advertise", "127.0.0.1:"},
         "Error: --advertise 127.0.0.1:: invalid port value"},
        // The link secret never on the command line, where every local user can read it.
        {{"--node-secret", "s3cret-s3cret-s3cret"},
         "Error: неизвестный параметр \"--node-secret\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> argv = {program("relay")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Outcome r = run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.error + "\nСправка: relay --help\n");
    }
}

TEST(CommandLine, RelayListensWhereTheOptionSaysInEitherForm) {
    struct Case {
        std::vector<std::string> args;
        std::string banner;  // the first line
        std::string caps;    // how the second line, on the connection caps, ends
    };
    const std::vector<Case> cases = {
        {{"--listen=127.0.0.1:7000"},
         "RELAY: слушаю 127.0.0.1:7000\n",
         ", с одного адреса не больше 512\n"},
        {{"--listen", "127.0.0.1"},
         "RELAY: слушаю 127.0.0.1:6544\n",
         ", с одного адреса не больше 512\n"},
        {{"--listen=[::1]", "--max-per-source=5"},
         "RELAY: слушаю [::1]:6544\n",
         ", с одного адреса не больше 5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> argv = {program("relay")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process relay({.argv = argv, .new_netns = true});
        EXPECT_TRUE(wait_until(
            [&] {
                const std::string out = relay.stdout_text();
                return out.starts_with(c.banner) && out.ends_with(c.caps) &&
                       std::count(out.begin(), out.end(), '\n') == 2;
            },
            10s))
            << relay.stdout_text() << relay.stderr_text();
        EXPECT_TRUE(relay.running());
    }
}

TEST(CommandLine, ViewerAddressesAsPeopleWriteThem) {
    struct Case {
        std::vector<std::string> args;
        std::string banner, error;
    };
    const std::vector<Case> cases = {
        {{"[::1]"},
         "VIEWER: подключаюсь к [::1]:6543 (LAN)…\n",
         "Error: Connection refused (os error 111)\n"},
        {{"--server", "[::1]"},
         "VIEWER: через сервер [::1]:6544, ID=\"myhost\"…\n",
         "Error: Connection refused (os error 111)\n"},
        {{"::1"},
         "VIEWER: подключаюсь к ::1 (LAN)…\n",
         "Error: адрес IPv6 пишется в квадратных скобках: [::1] или [::1]:порт\n"},
        {{"localhost:x"}, "VIEWER: подключаюсь к localhost:x (LAN)…\n", "Error: invalid port value\n"},
        {{"[::1"}, "VIEWER: подключаюсь к [::1 (LAN)…\n", "Error: invalid socket address\n"},
        {{"--server", ":7000"},
         "VIEWER: через сервер :7000, ID=\"myhost\"…\n",
         "Error: missing host\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> argv = {program("viewer")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Outcome r = run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.banner);
        EXPECT_EQ(r.err, c.error);
    }
}

// The viewer in a namespace whose route to 10.255.255.0/24 leads into a tun device that
// nobody reads: every packet to it is dropped without an answer, as on a blackholed network.
TEST(CommandLine, ViewerGivesUpOnAnAddressThatDropsPacketsAndNamesIt) {
    const std::string script =
        "ip tuntap add dev blackhole0 mode tun && ip link set blackhole0 up && "
        "ip route add 10.255.255.0/24 dev blackhole0 && exec \"$0\" 10.255.255.1";
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = run({"/bin/sh", "-c", script, program("viewer")}, 40s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.status) << "the viewer was still connecting after 40 s";
    EXPECT_EQ(*r.status, 1);
    EXPECT_EQ(r.out, "VIEWER: подключаюсь к 10.255.255.1:6543 (LAN)…\n");
    EXPECT_EQ(r.err, "Error: нет ответа от 10.255.255.1:6543 за 10 с\n");
    EXPECT_GE(took, 9s);
}

}  // namespace
}  // namespace rd::test
