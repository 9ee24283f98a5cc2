#include "relay/checks/refusal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace rd {
namespace {

// A refusal from the node holding a host reaches the viewer's node as its reply text alone;
// that node counts it under the reason the text names.
TEST(RefusalReason, EachReplyTextNamesItsReasonAndNoOther) {
    std::set<std::string_view> replies, consoles, labels;
    for (std::size_t i = 0; i < REFUSAL_TEXTS.size(); ++i) {
        const auto r = static_cast<RefusalReason>(i);
        const RefusalText& t = refusal_text(r);
        EXPECT_TRUE(consoles.insert(t.console).second) << t.console;
        EXPECT_TRUE(labels.insert(t.label).second) << t.label;
        if (t.reply.empty()) {
            EXPECT_FALSE(refusal_of_reply(t.reply)) << t.label << " has no reply";
            continue;
        }
        EXPECT_TRUE(replies.insert(t.reply).second) << t.reply;
        EXPECT_EQ(refusal_of_reply(t.reply), r) << t.label;
    }
    for (const char* other : {"", "неверный", "неверный пароль ", "something else"})
        EXPECT_FALSE(refusal_of_reply(other)) << other;
}

}  // namespace
}  // namespace rd
