// Which changes of the local clipboard go to the peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clipboard/clipboard.h"
#include "protocol/secure_messages.h"

namespace rd {
namespace {

using Verdict = ClipboardFilter::Verdict;

TEST(ClipboardFilter, SendsEachNewCopyOnceAndNeverThePeersTextBack) {
    struct Step {
        bool from_peer;  // the peer's text put here, else a copy seen here
        std::string text;
        Verdict verdict;  // for a copy seen here
    };
    const std::string big(CLIPBOARD_TEXT_MAX + 1, 'x');
    const std::string bound(CLIPBOARD_TEXT_MAX, 'y');
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a copy, then the same again",
         {{false, "привет", Verdict::Send}, {false, "привет", Verdict::Unchanged}}},
        {"the change the peer's text causes",
         {{true, "с той стороны", {}}, {false, "с той стороны", Verdict::Unchanged}}},
        {"a copy back to what was sent before the peer's text",
         {{false, "A", Verdict::Send}, {true, "B", {}}, {false, "A", Verdict::Send}}},
        {"empty text", {{false, "", Verdict::Empty}}},
        {"at the bound and above it",
         {{false, bound, Verdict::Send},
          {false, big, Verdict::TooLarge},
          {false, bound, Verdict::Unchanged}}},
        {"a text too large is not remembered",
         {{false, "A", Verdict::Send},
          {false, big, Verdict::TooLarge},
          {false, "A", Verdict::Unchanged}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardFilter filter;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            if (s.from_peer) {
                filter.set_from_peer(s.text);
            } else {
                EXPECT_EQ(filter.local_change(s.text), s.verdict) << "step " << i;
            }
        }
    }
}

}  // namespace
}  // namespace rd
