// The `relay` program itself: its banner, serving on the port it names, and start-up failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/net.h"
#include "protocol/wire.h"
#include "support/support.h"

namespace rd {
namespace {

using namespace std::chrono_literals;

std::string relay_path() { return test::native_bin_dir() + "/relay"; }

// The port named by the banner "RELAY: слушаю 127.0.0.1:{port}", once it is printed.
std::optional<std::uint16_t> banner_port(test::Process& p) {
    const std::string prefix = "RELAY: слушаю 127.0.0.1:";
    std::optional<std::uint16_t> port;
    test::wait_until(
        [&] {
            const std::string out = p.stdout_text();
            const auto at = out.find(prefix);
            const auto eol = at == std::string::npos ? at : out.find('\n', at);
            if (eol == std::string::npos) return false;
            port = static_cast<std::uint16_t>(
                std::stoi(out.substr(at + prefix.size(), eol - at - prefix.size())));
            return true;
        },
        10s);
    return port;
}

TEST(RelayProgram, ServesOnThePortItAnnouncesAndNeverPrintsPasswords) {
    test::Process relay({.argv = {relay_path(), "--listen", "127.0.0.1:0"}});
    auto port = banner_port(relay);
    ASSERT_TRUE(port) << relay.stdout_text() << relay.stderr_text();
    const std::string address = "127.0.0.1:" + std::to_string(*port);

    auto host = connect_tcp(address);
    ASSERT_TRUE(host) << describe(host.error());
    ASSERT_TRUE(send_msg(*host, RelayRequest{RelayRequest::Host{"555000111", "тайна-42", "ПК",
                                                                "windows x86_64", "0.2.0"}}));
    auto accepted = recv_relay_reply(*host);
    ASSERT_TRUE(accepted) << describe(accepted.error());
    EXPECT_EQ(accepted->tag, RelayReply::Tag::Accepted);

    auto viewer = connect_tcp(address);
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(send_msg(*viewer, RelayRequest{RelayRequest::Viewer{"555000111", "не-та-тайна"}}));
    auto refused = recv_relay_reply(*viewer);
    ASSERT_TRUE(refused) << describe(refused.error());
    EXPECT_EQ(refused->tag, RelayReply::Tag::Refused);
    EXPECT_EQ(refused->reason, "неверный пароль");

    ASSERT_TRUE(test::wait_until(
        [&] { return relay.stdout_text().find("неверный пароль") != std::string::npos; }, 5s));
    const std::string out = relay.stdout_text();
    EXPECT_NE(out.find("RELAY: устройство 555000111 зарегистрировано (127.0.0.1:"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("тайна"), std::string::npos) << out;
    EXPECT_EQ(relay.stderr_text(), "");
}

TEST(RelayProgram, StartUpFailureIsAnErrorLineAndStatusOne) {
    auto taken = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(taken) << describe(taken.error());
    const std::string busy = "127.0.0.1:" + std::to_string(taken->local_port());
    for (const std::string& listen : {busy, std::string("not-an-address")}) {
        SCOPED_TRACE(listen);
        test::Process relay({.argv = {relay_path(), "--listen", listen}});
        EXPECT_EQ(relay.wait(10s), 1);
        EXPECT_EQ(relay.stderr_text().rfind("Error: ", 0), 0u) << relay.stderr_text();
        EXPECT_EQ(relay.stdout_text(), "");
    }
}

// A fleet node's secret that cannot be used stops the start with status 2, the one the unit
// does not retry, and says what to do before the OS's own text; the secret itself is never
// printed.
TEST(RelayProgram, AnUnusableSecretIsAConfigurationErrorSaidPlainly) {
    const std::string dir = ::testing::TempDir() + "relay-secret-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/placeholder") << "<the output of: head -c 32 /dev/urandom | base64>\n";
    std::ofstream(dir + "/credentials-short") << "missing";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string error;
    } cases[] = {
        {"no such file",
         {"--node-secret-file", dir + "/absent"},
         {},
         "Error: файл секрета связи узлов " + dir +
             "/absent: файла нет: создайте его (секрет одинаков на всех узлах кластера) (No such "
             "file or directory)\n"},
        {"a directory", {"--node-secret-file", dir}, {}, "это каталог, а нужен файл с секретом"},
        {"the documentation's placeholder",
         {"--node-secret-file", dir + "/placeholder"},
         {},
         "— образец из документации, а не секрет"},
        {"systemd's stand-in credential",
         {},
         {{"CREDENTIALS_DIRECTORY", dir + "/c"}},
         "секрет связи узлов короче 16 байт (файл " + dir + "/c/node-secret)"},
        {"none at all", {}, {}, "для режима кластера нужен общий секрет узлов"},
    };
    std::filesystem::create_directories(dir + "/c");
    std::filesystem::copy_file(dir + "/credentials-short", dir + "/c/node-secret");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {
            relay_path(), "--listen",    "127.0.0.1:0",
            "--redis",    "127.0.0.1:1", "--node",
            "n1",         "--advertise", "127.0.0.1:" + std::to_string(test::free_port())};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test::Process relay({.argv = argv, .env_set = c.env, .env_unset = {"RELAY_NODE_SECRET"}});
        EXPECT_EQ(relay.wait(20s), 2) << relay.stderr_text();
        EXPECT_NE(relay.stderr_text().find(c.error), std::string::npos) << relay.stderr_text();
        EXPECT_EQ(relay.stderr_text().find("urandom | base64>"), std::string::npos);
        EXPECT_EQ(relay.stdout_text(), "");
    }
    std::filesystem::remove_all(dir);
}

Result<Stream> connect_from(const char* source, std::uint16_t port) {
    const int fd = test::connect_from(source, port);
    if (fd < 0) return fail(ErrorKind::Os, std::string("connect from ") + source);
    return Stream(fd);
}

// Behind a real HAProxy (send-proxy-v2, with health checks) every connection comes from the
// balancer; the relay trusting it logs, caps and throttles each client under its own address.
TEST(RelayProgram, BehindHaProxyEachClientIsItsOwnSource) {
    test::Process relay({.argv = {relay_path(), "--listen", "127.0.0.1:0", "--trusted-proxy",
                                  "127.0.0.1", "--max-per-source", "2"}});
    auto port = banner_port(relay);
    ASSERT_TRUE(port) << relay.stdout_text() << relay.stderr_text();
    const int front = test::free_port();
    test::HaProxy haproxy(
        "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 30s\n  timeout server 30s\n"
        "frontend f\n  bind 127.0.0.1:" +
        std::to_string(front) +
        "\n  default_backend relay\n"
        "backend relay\n  server r 127.0.0.1:" +
        std::to_string(*port) + " send-proxy-v2 check inter 100ms\n");
    const auto front_port = static_cast<std::uint16_t>(front);
    auto request = [&](const char* source, const RelayRequest& req) -> Result<RelayReply> {
        auto s = connect_from(source, front_port);
        if (!s) return fail(s.error().kind, s.error().message);
        if (auto sent = send_msg(*s, req); !sent) return fail(sent.error().kind, "send");
        return recv_relay_reply(*s);
    };
    // The host, through the balancer once it is up.
    Result<Stream> host = fail(ErrorKind::Other, "not yet");
    ASSERT_TRUE(
        test::wait_until([&] { return bool(host = connect_from("127.0.0.7", front_port)); }, 10s))
        << haproxy.output();
    ASSERT_TRUE(send_msg(*host, RelayRequest{RelayRequest::Host{"ha-1", "верный-9", "ПК",
                                                                "linux x86_64", "0.2.0"}}));
    auto accepted = recv_relay_reply(*host);
    ASSERT_TRUE(accepted && accepted->tag == RelayReply::Tag::Accepted) << relay.stdout_text();

    // 127.0.0.7's second connection fits its cap of 2, its third does not. Probes ask for an
    // ID nobody holds, which the relay answers at once, rather than a wrong password, whose
    // growing delays would use up the wait.
    // `second` registers a host of its own, so the relay surely holds it before the probes;
    // a refusal before the cap's would take the place of its line in the summarised log.
    auto second = connect_from("127.0.0.7", front_port);
    ASSERT_TRUE(second);
    ASSERT_TRUE(send_msg(*second, RelayRequest{RelayRequest::Host{"ha-2", "верный-2", "ПК",
                                                                  "linux x86_64", "0.2.0"}}));
    auto second_accepted = recv_relay_reply(*second);
    ASSERT_TRUE(second_accepted && second_accepted->tag == RelayReply::Tag::Accepted)
        << relay.stdout_text();
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto third = request("127.0.0.7", RelayRequest{RelayRequest::Viewer{"no-such-id", ""}});
            return !third && relay.stdout_text().find("с адреса 127.0.0.7 уже 2 соединений") !=
                                 std::string::npos;
        },
        5s))
        << relay.stdout_text();
    // A guesser from 127.0.0.8 is held back once its free failures are spent.
    for (int i = 0; i < 5; ++i) {
        auto r = request("127.0.0.8", RelayRequest{RelayRequest::Viewer{"ha-1", "guess"}});
        ASSERT_TRUE(r) << describe(r.error());
    }
    ASSERT_TRUE(test::wait_until(
        [&] { return relay.stdout_text().find("RELAY: 127.0.0.8:") != std::string::npos; }, 5s))
        << relay.stdout_text();
    // The real viewer at another address is not held back with it.
    auto paired = request("127.0.0.9", RelayRequest{RelayRequest::Viewer{"ha-1", "верный-9"}});
    ASSERT_TRUE(paired) << describe(paired.error());
    EXPECT_TRUE(paired->positive()) << paired->reason;
    ASSERT_TRUE(test::wait_until(
        [&] { return relay.stdout_text().find("RELAY: зритель 127.0.0.9:") != std::string::npos; },
        5s));
    const std::string out = relay.stdout_text();
    EXPECT_NE(out.find("RELAY: устройство ha-1 зарегистрировано (127.0.0.7:"), std::string::npos)
        << out;
    EXPECT_NE(out.find("RELAY: отказ 127.0.0.8:"), std::string::npos) << out;
    bool delayed_line = false;  // "RELAY: 127.0.0.8:{port}: проверка отложена на …"
    for (std::size_t at = 0; (at = out.find("RELAY: 127.0.0.8:", at)) != std::string::npos; ++at)
        delayed_line |=
            out.substr(at, out.find('\n', at) - at).find("проверка отложена") != std::string::npos;
    EXPECT_TRUE(delayed_line) << out;
    // Health checks and clients alike came from the balancer's address, which no line names
    // as a source and no check refuses.
    EXPECT_EQ(out.find("RELAY: отказ 127.0.0.1:"), std::string::npos) << out;
    EXPECT_EQ(out.find("RELAY: 127.0.0.1:"), std::string::npos) << out;
}

}  // namespace
}  // namespace rd
