#include <gtest/gtest.h>

#include <optional>

#include "platform/address.h"
#include "platform/args.h"
#include "platform/console.h"
#include "platform/net.h"

namespace rd {
namespace {

TEST(ArgValue, FirstMatchAndWhatFollowsIt) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        const char* flag;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{"host"}, "--server", std::nullopt},
        {{"host", "--server"}, "--server", std::nullopt},
        {{"host", "--server", "a:1", "--server", "b:2"}, "--server", "a:1"},
        {{"host", "--server", "--id"}, "--server", "--id"},
        {{"host", "--server=a"}, "--server", std::nullopt},
        {{"host", "--SERVER", "a"}, "--server", std::nullopt},
        {{"host", "--server", ""}, "--server", ""},
        {{"--server", "x"}, "--server", "x"},  // element 0 is searched too
        // Only the first match counts, even when it is the last element.
        {{"host", "--id", "1", "--server"}, "--server", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(arg_value(c.args, c.flag), c.expected) << c.args.size() << " " << c.flag;
    }
}

TEST(WithDefaultPort, AppendsOnlyWithoutAnyColon) {
    struct Case {
        const char* in;
        unsigned port;
        const char* out;
    };
    const Case cases[] = {
        {"10.0.0.5", 6544, "10.0.0.5:6544"},
        {"192.168.1.7:7000", 6543, "192.168.1.7:7000"},
        {"[::1]:6543", 6543, "[::1]:6543"},
        {"::1", 6543, "::1"},
        {"", 6544, ":6544"},
        {"relay.example", 6544, "relay.example:6544"},
        {"--server", 6543, "--server:6543"},
        {"[::1]", 6544, "[::1]:6544"},
        {"[fe80::1%eth0]", 6543, "[fe80::1%eth0]:6543"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_default_port(c.in, c.port), c.out) << c.in;
}

// What the programs warn about and when they print help or the version instead of running:
// a flag's value is never taken for an unknown argument or for --help, whatever it holds.
TEST(CommonArgs, UnknownArgumentsAndHelpRequests) {
    const FlagSpec flags[] = {{"--server", true}, {"--id", true}, {"--password", true}};
    struct Case {
        std::vector<std::string> args;
        std::size_t positional;
        std::vector<std::string> unknown;
        ArgAction action;
    };
    const Case cases[] = {
        {{"p"}, 0, {}, ArgAction::Run},
        {{"p", "--bogus", "--server", "r", "x"}, 0, {"--bogus", "x"}, ArgAction::Run},
        {{"p", "--server", "--id", "7"}, 0, {}, ArgAction::Run},  // "--id" as a value, "7" too
        {{"p", "--password", "--help"}, 0, {}, ArgAction::Run},   // a password "--help"
        {{"p", "--server=r"}, 0, {"--server=r"}, ArgAction::Run},
        {{"p", "10.0.0.1", "extra"}, 1, {"extra"}, ArgAction::Run},
        {{"p", "--help"}, 1, {}, ArgAction::Help},  // help even where the address would be
        {{"p", "-h", "--version"}, 0, {}, ArgAction::Help},
        {{"p", "--id", "x", "--version"}, 0, {}, ArgAction::Version},
        {{"p", "--HELP"}, 0, {"--HELP"}, ArgAction::Run},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(unknown_args(c.args, flags, c.positional), c.unknown);
        EXPECT_EQ(requested_action(c.args, flags), c.action);
    }
}

// Every address option and every connect read "host:port" through this one parser.
TEST(ParseHostPort, GoodAndBadForms) {
    struct Case {
        const char* text;
        PortZero zero;
        std::optional<HostPort> want;  // none: refused with `error`
        const char* error = "";
    };
    const auto R = PortZero::Refused;
    const auto A = PortZero::Allowed;
    const Case cases[] = {
        {"127.0.0.1:6543", R, HostPort{"127.0.0.1", 6543}},
        {"relay.example.org:1", R, HostPort{"relay.example.org", 1}},
        {"localhost:65535", R, HostPort{"localhost", 65535}},
        {"[::1]:80", R, HostPort{"::1", 80}},
        {"[::1]:6543", R, HostPort{"::1", 6543}},
        {"[fe80::1%eth0]:6543", R, HostPort{"fe80::1%eth0", 6543}},
        {"0.0.0.0:0", A, HostPort{"0.0.0.0", 0}},
        {"1.2.3.4:00080", R, HostPort{"1.2.3.4", 80}},
        {"1.2.3.4:0", R, std::nullopt, "invalid port value"},
        {"1.2.3.4:65536", A, std::nullopt, "invalid port value"},
        {"1.2.3.4:99999", A, std::nullopt, "invalid port value"},
        {"1.2.3.4:4294967297", A, std::nullopt, "invalid port value"},
        {"host:x", R, std::nullopt, "invalid port value"},
        {"host:8x", R, std::nullopt, "invalid port value"},
        {"host:+80", R, std::nullopt, "invalid port value"},
        {"host:-1", R, std::nullopt, "invalid port value"},
        {"host: 80", R, std::nullopt, "invalid port value"},
        {"1.2.3.4:", R, std::nullopt, "invalid port value"},
        {"[::1]:", R, std::nullopt, "invalid port value"},
        {":6544", R, std::nullopt, "missing host"},
        {"[]:6544", R, std::nullopt, "missing host"},
        {"host", R, std::nullopt, "invalid socket address"},
        {"", R, std::nullopt, "invalid socket address"},
        {"garbage", R, std::nullopt, "invalid socket address"},
        {"[::1", R, std::nullopt, "invalid socket address"},
        {"[::1]", R, std::nullopt, "invalid socket address"},
        {"[::1]80", R, std::nullopt, "invalid socket address"},
        {"[::1]:80]", R, std::nullopt, "invalid port value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_host_port(c.text, c.zero);
        if (c.want) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r) << r->host << " " << r->port;
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // An IPv6 address without brackets cannot be told from a port: the refusal says how to
    // write it.
    for (const char* bad : {"::1", "fe80::1:6543", "fe80::abcd"}) {
        auto r = parse_host_port(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "адрес IPv6 пишется в квадратных скобках: [" +
                                         std::string(bad) + "] или [" + bad + "]:порт");
    }
}

// A listener whose accept queue is full answers no further SYN, like an address that drops
// packets: the bounded connect gives up in time with an error naming the address, and a
// listener that is there connects as before.
TEST(ConnectTimeout, GivesUpOnASilentPeerAndNamesTheAddress) {
    ASSERT_TRUE(init_sockets());
    auto listener = Listener::bind("127.0.0.1", 0, 0);
    ASSERT_TRUE(listener);
    const std::string address = "127.0.0.1:" + std::to_string(listener->local_port());
    std::vector<Stream> queued;
    Result<Stream> silent = Stream{};
    for (int i = 0; i < 8; ++i) {
        silent = connect_tcp(address, std::chrono::milliseconds(300));
        if (!silent) break;
        queued.push_back(std::move(*silent));
    }
    ASSERT_FALSE(silent) << "the accept queue never filled";
    EXPECT_EQ(silent.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(silent.error().message, "нет ответа от " + address + " за 300 мс");

    auto open = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(open);
    auto ok =
        connect_tcp("127.0.0.1:" + std::to_string(open->local_port()), std::chrono::seconds(5));
    ASSERT_TRUE(ok) << describe(ok.error());
    auto accepted = open->accept();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->peer_address().rfind("127.0.0.1:", 0), 0u);
    // Blocking again once connected: a read waits for data instead of failing at once.
    ASSERT_TRUE(accepted->write_all("x", 1));
    char c = 0;
    EXPECT_TRUE(ok->read_exact(&c, 1));

    auto refused = connect_tcp("127.0.0.1:1", std::chrono::seconds(5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Os);
}

TEST(Describe, DiagnosticForms) {
    EXPECT_EQ(describe(Error{ErrorKind::Other, "ожидался Hello", 0}), "\"ожидался Hello\"");
    EXPECT_EQ(describe(Error{ErrorKind::Os, "Address already in use", 98}),
              "Address already in use (os error 98)");
    EXPECT_EQ(describe(Error{ErrorKind::UnexpectedEof, "failed to fill whole buffer", 0}),
              "failed to fill whole buffer");
}

}  // namespace
}  // namespace rd
