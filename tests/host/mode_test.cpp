// The host's command line: which mode, which capture backend, what viewers may cost.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/limits.h"
#include "host/mode.h"

namespace rd {
namespace {

struct ModeCase {
    std::vector<std::string> args;  // after the program path
    HostMode mode;
};

TEST(ChooseMode, Table) {
    const std::vector<ModeCase> cases = {
        {{}, LanMode{}},
        {{"--server"}, LanMode{}},
        {{"--id", "123456789", "--password", "secret"}, LanMode{}},
        {{"--server", "relay.example:6544"}, RelayMode{"relay.example:6544"}},
        {{"--server", "first", "--server", "second"}, RelayMode{"first"}},
        {{"--server", "--id", "123456789"}, RelayMode{"--id"}},
        {{"--id", "1", "--server", "10.0.0.1"}, RelayMode{"10.0.0.1"}},
        {{"--SERVER", "x", "-server", "y"}, LanMode{}},  // exact, case-sensitive match only
        {{"--server=10.0.0.1"}, LanMode{}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"host"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(choose_mode(args), c.mode) << ::testing::PrintToString(c.args);
    }
    // Element 0 is searched too: a program path equal to the flag counts as a match.
    EXPECT_EQ(choose_mode({"--server", "x"}), HostMode{RelayMode{"x"}});
}

TEST(LanEndpointChoice, Table) {
    struct Case {
        std::vector<std::string> args;
        std::optional<LanEndpoint> where;  // none: an error
    };
    const std::vector<Case> cases = {
        {{"host"}, LanEndpoint{"0.0.0.0", 6543}},
        {{"host", "--listen"}, LanEndpoint{"0.0.0.0", 6543}},
        {{"host", "--listen", "127.0.0.1"}, LanEndpoint{"127.0.0.1", 6543}},
        {{"host", "--listen", "127.0.0.1:7000"}, LanEndpoint{"127.0.0.1", 7000}},
        {{"host", "--listen", "127.0.0.1:0"}, LanEndpoint{"127.0.0.1", 0}},
        {{"host", "--listen", "127.0.0.1:70000"}, std::nullopt},
        {{"host", "--listen", "::1"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = lan_endpoint(c.args);
        if (c.where) {
            ASSERT_TRUE(got) << ::testing::PrintToString(c.args);
            EXPECT_EQ(*got, *c.where);
        } else {
            EXPECT_FALSE(got) << ::testing::PrintToString(c.args);
        }
    }
}

TEST(CaptureBackendChoice, Table) {
    struct Case {
        std::vector<std::string> args;
        std::optional<CaptureBackend> backend;  // none: an error
    };
    const std::vector<Case> cases = {
        {{"host"}, CaptureBackend::Default},
        {{"host", "--capture"}, CaptureBackend::Default},
        {{"host", "--capture", "gdi"}, CaptureBackend::Gdi},
        {{"host", "--capture", "gdi", "--capture", "wgc"}, CaptureBackend::Gdi},
        {{"host", "--server", "r:1", "--capture", "gdi"}, CaptureBackend::Gdi},
        {{"host", "--capture", "GDI"}, std::nullopt},
        {{"host", "--capture", "x11"}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = capture_backend(c.args);
        if (c.backend) {
            ASSERT_TRUE(got) << ::testing::PrintToString(c.args);
            EXPECT_EQ(*got, *c.backend) << ::testing::PrintToString(c.args);
        } else {
            ASSERT_FALSE(got) << ::testing::PrintToString(c.args);
            EXPECT_EQ(got.error().kind, ErrorKind::InvalidInput);
        }
    }
}

// Both limits take a whole number within their bounds; anything else names the flag.
TEST(HostLimitsChoice, Table) {
    using namespace std::chrono_literals;
    struct Case {
        std::vector<std::string> args;
        std::optional<std::pair<std::size_t, std::chrono::milliseconds>> want;
    };
    const std::vector<Case> cases = {
        {{"host"}, std::pair{std::size_t{32}, std::chrono::milliseconds(30s)}},
        {{"host", "--write-timeout", "1"},
         std::pair{std::size_t{32}, std::chrono::milliseconds(1s)}},
        {{"host", "--max-viewers", "1000000", "--write-timeout", "1000000"},
         std::pair{std::size_t{1000000}, std::chrono::milliseconds(1000000s)}},
        {{"host", "--max-viewers", "0"}, std::nullopt},
        {{"host", "--max-viewers", "1000001"}, std::nullopt},
        {{"host", "--write-timeout", "0"}, std::nullopt},
        {{"host", "--write-timeout", "+5"}, std::nullopt},
        {{"host", "--write-timeout", "5s"}, std::nullopt},
        {{"host", "--write-timeout", ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = host_limits(c.args);
        if (c.want) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->max_sessions, c.want->first);
            EXPECT_EQ(r->write_timeout, c.want->second);
        } else {
            ASSERT_FALSE(r);
            const std::string flag = c.args[1];
            EXPECT_EQ(r.error().message,
                      flag + " ждёт целое число от 1 до 1000000, а не \"" + c.args[2] + "\"");
        }
    }
}

// Sessions from one address: a few by default, any count in the bounds with the flag.
TEST(HostLimitsChoice, PerSource) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::size_t> want;
    };
    const std::vector<Case> cases = {
        {{"host"}, 4},
        {{"host", "--max-per-source", "1"}, 1},
        {{"host", "--max-per-source", "64", "--max-viewers", "64"}, 64},
        {{"host", "--max-per-source", "0"}, std::nullopt},
        {{"host", "--max-per-source", "two"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = host_limits(c.args);
        if (c.want) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->max_per_source, *c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(
                r.error().message,
                "--max-per-source ждёт целое число от 1 до 1000000, а не \"" + c.args[2] + "\"");
        }
    }
}

}  // namespace
}  // namespace rd
