#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "viewer/args.h"

namespace rd {
namespace {

using Lan = ConnectTarget::Lan;
using Relay = ConnectTarget::Relay;

struct ArgsCase {
    const char* name;
    std::vector<std::string> args;  // after the program path
    ConnectTarget expected;
};

class ParseViewerArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ParseViewerArgs, GivesTheTarget) {
    std::vector<std::string> args{"viewer.exe"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    EXPECT_EQ(parse_viewer_args(args), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseViewerArgs,
    ::testing::Values(
        ArgsCase{"NoArguments", {}, {Lan{"127.0.0.1:6543"}}},
        ArgsCase{"AddressWithoutPort", {"192.168.1.5"}, {Lan{"192.168.1.5:6543"}}},
        ArgsCase{"AddressWithPort", {"192.168.1.7:7000"}, {Lan{"192.168.1.7:7000"}}},
        ArgsCase{"Ipv6Literal", {"[::1]:6543"}, {Lan{"[::1]:6543"}}},
        ArgsCase{"RelayFull",
                 {"--server", "10.0.0.2:9000", "--id", "office", "--password", "s3cret"},
                 {Relay{"10.0.0.2:9000", "office", "s3cret"}}},
        ArgsCase{"RelayDefaults", {"--server", "10.0.0.2"}, {Relay{"10.0.0.2:6544", "myhost", ""}}},
        ArgsCase{"ServerAlone", {"--server"}, {Lan{"--server:6543"}}},
        ArgsCase{"IdWithoutServer", {"--id", "office"}, {Lan{"--id:6543"}}},
        ArgsCase{"ServerFollowedByFlag", {"--server", "--id", "x"}, {Relay{"--id:6544", "x", ""}}},
        ArgsCase{
            "ServerTwice", {"--server", "a", "--server", "b"}, {Relay{"a:6544", "myhost", ""}}},
        ArgsCase{"ServerEmpty", {"--server", ""}, {Relay{":6544", "myhost", ""}}},
        ArgsCase{
            "ServerWithEqualsIsNotTheFlag", {"--server=10.0.0.2"}, {Lan{"--server=10.0.0.2:6543"}}},
        ArgsCase{"PositionalIgnoredInRelay",
                 {"192.168.1.5", "--server", "r"},
                 {Relay{"r:6544", "myhost", ""}}},
        ArgsCase{"NoClipboardLan",
                 {"192.168.1.5", "--no-clipboard"},
                 {Lan{"192.168.1.5:6543"}, false, false}},
        ArgsCase{"NoClipboardRelay",
                 {"--server", "r", "--no-clipboard", "--secure", "--password", "p"},
                 {Relay{"r:6544", "myhost", "p"}, true, false}},
        ArgsCase{"NoClipboardAsAPasswordIsThePassword",
                 {"192.168.1.5", "--password", "--no-clipboard"},
                 {Lan{"192.168.1.5:6543", "--no-clipboard"}, false, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// "--fullscreen" is no connection argument: wherever it stands, the address is read without it.
TEST(ViewerFullscreen, IsReadApartFromTheConnectionArguments) {
    struct Case {
        std::vector<std::string> args;  // after the program path
        bool fullscreen;
        ConnectTarget target;
    };
    const Case cases[] = {
        {{"--fullscreen", "192.168.1.5"}, true, {Lan{"192.168.1.5:6543"}}},
        {{"192.168.1.5", "--fullscreen"}, true, {Lan{"192.168.1.5:6543"}}},
        {{"--fullscreen"}, true, {Lan{"127.0.0.1:6543"}}},
        {{"--server", "r", "--fullscreen", "--id", "x"}, true, {Relay{"r:6544", "x", ""}}},
        // An option's value that reads "--fullscreen" is that value.
        {{"--password", "--fullscreen", "h"}, false, {Lan{"--password:6543", "--fullscreen"}}},
        {{"192.168.1.5"}, false, {Lan{"192.168.1.5:6543"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"viewer"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(viewer_fullscreen(args), c.fullscreen) << args.size();
        EXPECT_EQ(parse_viewer_args(connection_args(args)), c.target) << args.size();
    }
}

}  // namespace
}  // namespace rd
