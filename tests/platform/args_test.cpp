#include <gtest/gtest.h>

#include <expected>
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

std::optional<std::string> refuse_x(std::string_view name, std::string_view value) {
    if (value == "x") return std::string(name) + " не x";
    return std::nullopt;
}

// How a command line is read against a program's table: what it becomes, or the first fault;
// and when help or the version is printed instead of running. A flag's value is never taken
// for an option, a plain argument or --help.
TEST(StrictArgs, WhatIsReadAndWhatIsRefused) {
    const FlagSpec flags[] = {{"--server", true, check_address<6544>},
                              {"--id", true, refuse_x, "--server"},
                              {"--password", true},
                              {"--quiet", false, nullptr, "--server|--password"},
                              {"--listen", true, nullptr, {}, "--server"}};
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        std::size_t positionals;
        std::expected<Args, UsageError> read;
        ArgAction action = ArgAction::Run;
    };
    auto refused = [](std::string m) { return std::unexpected(UsageError{std::move(m)}); };
    const Case cases[] = {
        {{"p"}, 0, Args{"p"}},
        {{"p", "--server", "r", "--id", "7", "--quiet"},
         0,
         Args{"p", "--server", "r", "--id", "7", "--quiet"}},
        {{"p", "--server=r", "--password=a=b"}, 0, Args{"p", "--server", "r", "--password", "a=b"}},
        {{"p", "--password", "-x"}, 0, Args{"p", "--password", "-x"}},  // a password "-x"
        {{"p", "10.0.0.1", "--server", "r"}, 1, Args{"p", "10.0.0.1", "--server", "r"}},
        {{"p", "--bogus"}, 0, refused("неизвестный параметр \"--bogus\"")},
        {{"p", "-v"}, 1, refused("неизвестный параметр \"-v\"")},
        {{"p", "--bogus=1"}, 0, refused("неизвестный параметр \"--bogus=1\"")},
        {{"p", "--SERVER", "r"}, 0, refused("неизвестный параметр \"--SERVER\"")},
        {{"p", "stray"}, 0, refused("неизвестный параметр \"stray\"")},
        {{"p", "a", "b"}, 1, refused("лишний аргумент \"b\"")},
        {{"p", "--server"}, 0, refused("у параметра --server нет значения")},
        {{"p", "--server", "--id", "7"}, 0, refused("у параметра --server нет значения")},
        {{"p", "--server="}, 0, refused("у параметра --server нет значения")},
        {{"p", "--server", ""}, 0, refused("у параметра --server нет значения")},
        {{"p", "--quiet=1"}, 0, refused("у параметра --quiet не бывает значения")},
        {{"p", "--server", "r:1:2"},
         0,
         refused("--server r:1:2: адрес IPv6 пишется в квадратных скобках: [r:1:2] или "
                 "[r:1:2]:порт")},
        {{"p", "--server", "r:x"}, 0, refused("--server r:x: invalid port value")},
        {{"p", "--server", "r", "--id", "x"}, 0, refused("--id не x")},
        {{"p", "--id", "7"}, 0, refused("--id действует только с --server")},
        // Either of two options gives one its effect.
        {{"p", "--quiet"}, 0, refused("--quiet действует только с --server или --password")},
        {{"p", "--quiet", "--password", "a"}, 0, Args{"p", "--quiet", "--password", "a"}},
        {{"p", "--server", "r", "--quiet"}, 0, Args{"p", "--server", "r", "--quiet"}},
        // An option of the other mode is refused, in either order.
        {{"p", "--server", "r", "--listen", "l"},
         0,
         refused("--listen не действует вместе с --server")},
        {{"p", "--listen=l", "--server=r"}, 0, refused("--listen не действует вместе с --server")},
        {{"p", "--listen", "l"}, 0, Args{"p", "--listen", "l"}},
        // Help and version win over faults, and are never a flag's value.
        {{"p", "--help"}, 1, Args{"p", "--help"}, ArgAction::Help},
        {{"p", "--bogus", "-h", "--version"},
         0,
         refused("неизвестный параметр \"--bogus\""),
         ArgAction::Help},
        {{"p", "--id", "x", "--version"}, 0, refused("--id не x"), ArgAction::Version},
        {{"p", "--password", "--help"}, 0, refused("у параметра --password нет значения")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto read = read_strict_args(c.args, flags, c.positionals);
        if (c.read) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, *c.read);
        } else {
            ASSERT_FALSE(read) << ::testing::PrintToString(*read);
            EXPECT_EQ(read.error().message, c.read.error().message);
        }
        EXPECT_EQ(requested_action(c.args, flags), c.action);
    }
}

TEST(StrictArgs, ProgramNameIsTheNameItWasStartedUnder) {
    struct Case {
        std::vector<std::string> args;
        const char* name;
    };
    const Case cases[] = {
        {{"/usr/bin/rdesk-host"}, "rdesk-host"},
        {{"C:\\Program Files\\rdesk\\viewer.EXE"}, "viewer"},
        {{"./relay"}, "relay"},
        {{"host"}, "host"},
        {{""}, "fallback"},
        {{}, "fallback"},
        {{"/opt/.exe"}, ".exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(program_name(c.args, "fallback"), c.name);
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
        // One colon too many after an IPv4 address or a name, told apart from bare IPv6.
        {"127.0.0.1:6544:7", R, std::nullopt,
         "лишнее двоеточие в \"127.0.0.1:6544:7\": адрес пишется АДРЕС:ПОРТ"},
        {"relay.example.org:1:2", R, std::nullopt,
         "лишнее двоеточие в \"relay.example.org:1:2\": адрес пишется АДРЕС:ПОРТ"},
        {"::ffff:1.2.3.4:80", R, std::nullopt,
         "адрес IPv6 пишется в квадратных скобках: [::ffff:1.2.3.4:80] или "
         "[::ffff:1.2.3.4:80]:порт"},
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
