// The host's command line: which mode, which capture backend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace rd
