#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace rd {
namespace {

TEST(Utf8, StrictValidation) {
    struct Case {
        std::string bytes;
        bool ok;
        std::size_t valid_up_to, error_len;
    };
    const Case cases[] = {
        {"", true, 0, 0},
        {"ascii", true, 5, 0},
        {"é ПК 😀", true, 11, 0},
        {"a\xFF", false, 1, 1},
        {"\xC0\x80", false, 0, 1},          // overlong NUL
        {"\xED\xA0\x80", false, 0, 1},      // encoded surrogate
        {"\xF4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
        {"\xE2\x82", false, 0, 0},          // incomplete at the end
        {"\xE2\x82x", false, 0, 2},         // broken inside
    };
    for (const auto& c : cases) {
        Utf8Check r = check_utf8(c.bytes);
        EXPECT_EQ(r.ok, c.ok) << c.bytes;
        if (!c.ok) {
            EXPECT_EQ(r.valid_up_to, c.valid_up_to) << c.bytes;
            EXPECT_EQ(r.error_len, c.error_len) << c.bytes;
        }
    }
}

TEST(Utf8, Utf16RoundTripAndLoneSurrogates) {
    const std::string text = "Tab\tПК é 😀";
    std::u16string wide = utf8_to_utf16(text);
    EXPECT_EQ(wide, u"Tab\tПК é 😀");
    EXPECT_EQ(utf16_to_utf8(wide), text);
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, u'\xD83D')), std::nullopt);
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, u'\xDE00')), std::nullopt);
    EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), u"a\uFFFDb");
}

}  // namespace
}  // namespace rd
