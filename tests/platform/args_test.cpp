#include <gtest/gtest.h>

#include "platform/console.h"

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
        {"10.0.0.5", 6544, "10.0.0.5:6544"},   {"192.168.1.7:7000", 6543, "192.168.1.7:7000"},
        {"[::1]:6543", 6543, "[::1]:6543"},     {"::1", 6543, "::1"},
        {"", 6544, ":6544"},                    {"relay.example", 6544, "relay.example:6544"},
        {"--server", 6543, "--server:6543"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_default_port(c.in, c.port), c.out) << c.in;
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
