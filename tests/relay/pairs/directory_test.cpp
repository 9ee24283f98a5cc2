#include "relay/pairs/directory.h"

#include <gtest/gtest.h>

namespace rd {
namespace {

TEST(Takeover, OnlyTheSameSourceWithTheSamePasswordReplacesTheHolder) {
    const Registration held{"pw", "10.0.0.1", 1};
    struct Case {
        const char* what;
        const Registration* held;
        Registration newcomer;
        Takeover expected;
    } cases[] = {
        {"free ID", nullptr, {"x", "10.0.0.9", 2}, Takeover::Register},
        {"same source, same password", &held, {"pw", "10.0.0.1", 2}, Takeover::Replace},
        {"other source, same password", &held, {"pw", "10.0.0.2", 2}, Takeover::Refuse},
        {"same source, other password", &held, {"pw2", "10.0.0.1", 2}, Takeover::Refuse},
        {"same source, no password", &held, {"", "10.0.0.1", 2}, Takeover::Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(takeover_decision(c.held, c.newcomer), c.expected) << c.what;

    const Registration open{"", "10.0.0.1", 1};
    EXPECT_EQ(takeover_decision(&open, {"", "10.0.0.2", 2}), Takeover::Refuse)
        << "a passwordless holder is not taken over from elsewhere";

    Directory d;
    std::uint64_t replaced = 0;
    EXPECT_EQ(d.claim("id", held, &replaced), Takeover::Register);
    EXPECT_EQ(d.claim("id", {"pw", "10.0.0.2", 2}, &replaced), Takeover::Refuse);
    EXPECT_EQ(d.lookup("id")->holder, 1u);
    EXPECT_EQ(d.claim("id", {"pw", "10.0.0.1", 3}, &replaced), Takeover::Replace);
    EXPECT_EQ(replaced, 1u);
    EXPECT_FALSE(d.remove("id", 1)) << "the replaced holder no longer removes the ID";
    EXPECT_TRUE(d.remove("id", 3));
    EXPECT_EQ(d.size(), 0u);
}

}  // namespace
}  // namespace rd
