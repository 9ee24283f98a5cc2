// The command lines of the real host, viewer and relay: help and version start nothing, a
// mistyped command line is refused at start with status 2 in every program, IPv6
// addresses get their default port, and the viewer's connect gives up on an address that
// drops packets. Programs that could listen or connect run in network namespaces of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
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

// A command line with a slip in it starts nothing: no capture, no socket, no window.
TEST(CommandLine, HostAndViewerRefuseAMistypedCommandLineAtStart) {
    struct Case {
        std::vector<std::string> argv;
        std::string error;  // the first line on standard error
    };
    const std::string host = program("host"), viewer = program("viewer");
    const std::vector<Case> cases = {
        // Unknown options and stray arguments: a mistyped password flag opens nothing.
        {{host, "--server", "127.0.0.1", "--pasword", "secret"},
         "Error: неизвестный параметр \"--pasword\""},
        {{host, "--bogus", "--listen", "127.0.0.1"}, "Error: неизвестный параметр \"--bogus\""},
        {{host, "-v"}, "Error: неизвестный параметр \"-v\""},
        {{host, "stray"}, "Error: неизвестный параметр \"stray\""},
        {{viewer, "--bogus", "127.0.0.1"}, "Error: неизвестный параметр \"--bogus\""},
        {{viewer, "-v"}, "Error: неизвестный параметр \"-v\""},
        {{viewer, "127.0.0.1:1", "--bogus", "x"}, "Error: неизвестный параметр \"--bogus\""},
        {{viewer, "127.0.0.1", "extra"}, "Error: лишний аргумент \"extra\""},
        {{viewer, "10.0.0.1", "--server", "127.0.0.1:1"},
         "Error: с --server хост называют по --id, а адрес \"10.0.0.1\" здесь лишний"},
        // Options without their value, also where the next element is an option.
        {{host, "--listen"}, "Error: у параметра --listen нет значения"},
        {{host, "--server"}, "Error: у параметра --server нет значения"},
        {{host, "--server", "127.0.0.1", "--id"}, "Error: у параметра --id нет значения"},
        {{host, "--server", "127.0.0.1", "--password", "--bogus"},
         "Error: у параметра --password нет значения"},
        {{host, "--max-viewers="}, "Error: у параметра --max-viewers нет значения"},
        {{viewer, "--id"}, "Error: у параметра --id нет значения"},
        {{viewer, "--server", "--id", "x"}, "Error: у параметра --server нет значения"},
        {{viewer, "--server", ""}, "Error: у параметра --server нет значения"},
        // Options that would do nothing.
        {{host, "--id", "123456789", "--password", "secret"},
         "Error: --id действует только с --server"},
        {{host, "--password", "secret"},
         "Error: --password действует только с --server или --secure"},
        {{viewer, "--id", "123"}, "Error: --id действует только с --server"},
        {{host, "--server", "127.0.0.1", "--listen", "0.0.0.0:6543"},
         "Error: --listen не действует вместе с --server"},
        // Malformed values.
        {{host, "--server", "127.0.0.1:6544:7"},
         "Error: --server 127.0.0.1:6544:7: лишнее двоеточие в \"127.0.0.1:6544:7\": адрес "
         "пишется АДРЕС:ПОРТ"},
        {{host, "--server", "relay:0"}, "Error: --server relay:0: invalid port value"},
        {{host, "--listen", "[::1]"},
         "Error: --listen [::1]: в режиме LAN хост слушает только адрес IPv4: 0.0.0.0 (все "
         "сети) или адрес одной из них, например 127.0.0.1"},
        {{host, "--listen=127.0.0.1:70000"}, "Error: --listen 127.0.0.1:70000: invalid port value"},
        {{host, "--max-viewers", "ten"},
         "Error: --max-viewers ждёт целое число от 1 до 1000000, а не \"ten\""},
        {{host, "--max-per-source", "-1"},
         "Error: --max-per-source ждёт целое число от 1 до 1000000, а не \"-1\""},
        {{host, "--write-timeout=0"},
         "Error: --write-timeout ждёт целое число от 1 до 1000000, а не \"0\""},
        {{host, "--capture", "dxgi"},
         "Error: --capture dxgi: неизвестный способ захвата \"dxgi\" (есть только gdi)"},
        {{host, "--capture", "gdi"},
         "Error: --capture gdi: захват через GDI есть только в Windows"},
        {{viewer, "--server", "127.0.0.1:6544:7"},
         "Error: --server 127.0.0.1:6544:7: лишнее двоеточие в \"127.0.0.1:6544:7\": адрес "
         "пишется АДРЕС:ПОРТ"},
        {{viewer, "--server", ":7000"}, "Error: --server :7000: missing host"},
        {{viewer, "::1"},
         "Error: ::1: адрес IPv6 пишется в квадратных скобках: [::1] или [::1]:порт"},
        {{viewer, "localhost:x"}, "Error: localhost:x: invalid port value"},
        {{viewer, "[::1"}, "Error: [::1: invalid socket address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        const Outcome r = run(c.argv);
        const std::string name = c.argv[0].substr(c.argv[0].rfind('/') + 1);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.error + "\nСправка: " + name + " --help\n");
    }
}

// Installed, the programs are rdesk-host, rdesk-viewer and rdesk-relay: their help and their
// refusals name the command as it was typed, and say what this platform does.
TEST(CommandLine, HelpAndRefusalsNameTheProgramAsStarted) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("rd-names-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const char* name : {"host", "viewer", "relay"}) {
        SCOPED_TRACE(name);
        const std::string installed = (dir / ("rdesk-" + std::string(name))).string();
        std::filesystem::create_symlink(program(name), installed);
        const Outcome help = run({installed, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("Использование:"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("Примеры:\n  " + installed.substr(dir.string().size() + 1)),
                  std::string::npos)
            << help.out;
        // Every example and usage line names the installed command, none the bare one.
        EXPECT_EQ(help.out.find("  " + std::string(name) + " "), std::string::npos) << help.out;
        EXPECT_EQ(help.out.find("  " + std::string(name) + "\n"), std::string::npos) << help.out;
        // Linux: no Windows-only option or folder, and no made-up default ID.
        for (const char* absent : {"APPDATA", "--capture", "gdi", "myhost"}) {
            EXPECT_EQ(help.out.find(absent), std::string::npos) << absent << "\n" << help.out;
        }
        // The version line names the program itself, whatever the command is called.
        EXPECT_EQ(run({installed, "--version"}).out, std::string(name) + " 0.2.0\n");
        const Outcome refused = run({installed, "--bogus"});
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.err, "Error: неизвестный параметр \"--bogus\"\nСправка: rdesk-" +
                                   std::string(name) + " --help\n");
    }
    std::filesystem::remove_all(dir);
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
        {{"--node", "n1"}, "Error: --node действует только с --redis"},
        {{"--node-secret-file", "/x", "--advertise", "127.0.0.1:7000"},
         "Error: --advertise действует только с --redis"},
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
         "Error: [::1]:6543 не принимает соединений: хост там не запущен или слушает другой "
         "порт: Connection refused (os error 111)\n"},
        {{"--server", "[::1]"},
         "VIEWER: через сервер [::1]:6544, ID=\"myhost\"…\n",
         "Error: [::1]:6544 не принимает соединений: сервер-посредник там не запущен или "
         "слушает другой порт: Connection refused (os error 111)\n"},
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
