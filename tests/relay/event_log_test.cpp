// The relay's console lines: what a peer's text may put on one, and how much.
#include "relay/event_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace rd {
namespace {

TEST(LogText, EscapesEveryCodePointAConsoleWouldActOn) {
    const struct Case {
        std::string_view in, out;
    } cases[] = {
        {"device-42", "device-42"},
        {"устройство №7 ✓ 🙂",
         "устройство №7 ✓ 🙂"},  // printable beyond ASCII stays
        {"a\nb\rc\td\x1b[2J", "a\\x0Ab\\x0Dc\\x09d\\x1B[2J"},
        {"x\x7fy", "x\\x7Fy"},
        {"next\xc2\x85line", "next\\u0085line"},  // NEL
        {"csi\xc2\x9b"
         "31m",
         "csi\\u009B31m"},                                // the one-byte CSI
        {"abc\xe2\x80\xaetxt.exe", "abc\\u202Etxt.exe"},  // right-to-left override
        {"one\xe2\x80\xa8two\xe2\x80\xa9", "one\\u2028two\\u2029"},
        {"iso\xe2\x81\xa6late\xe2\x81\xa9", "iso\\u2066late\\u2069"},
        {"zero\xe2\x80\x8bwidth\xef\xbb\xbf", "zero\\u200Bwidth\\uFEFF"},
        {"tag\xf3\xa0\x80\x81", "tag\\U000E0001"},
        // Bytes that are not UTF-8: stray continuation, overlong, surrogate, cut short.
        {"\x80z", "\\x80z"},
        {"\xc0\xafz", "\\xC0\\xAFz"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"end\xe2\x80", "end\\xE2\\x80"},
        {"\xf5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_text(c.in, 1024), c.out) << c.in;
}

TEST(LogText, CutsALongLineAtACodePointBoundaryWithAMark) {
    const struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"abcdef", 6, "abcdef"},  // fits exactly
        {"abcdefg", 6, "abc…"},   // the mark is three bytes
        {"ab\x1b"
         "cdef",
         8, "ab…"},            // an escape is never split
        {"абвгд", 9, "абв…"},  // nor a code point
        {"абвгд", 8, "аб…"},
        {std::string(1 << 20, 'x'), 16, std::string(13, 'x') + "…"},
    };
    for (const auto& c : cases) {
        const std::string got = log_text(c.in, c.max);
        EXPECT_EQ(got, c.out) << c.in.substr(0, 16) << " in " << c.max;
        EXPECT_LE(got.size(), c.max);
    }
}

TEST(EventLog, PrintsEachLineMadeSafeAndBounded) {
    std::mutex mu;
    std::vector<std::string> printed;
    {
        EventLog log(
            [&](std::string_view l) {
                std::lock_guard lock(mu);
                printed.emplace_back(l);
            },
            16);
        log.post(
            "RELAY: устройство \xe2\x80\xae"
            "evil\nRELAY: forged");
        log.post("RELAY: " + std::string(100'000, 'i'));
    }
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0], "RELAY: устройство \\u202Eevil\\x0ARELAY: forged");
    EXPECT_LE(printed[1].size(), EventLog::MAX_LINE_BYTES);
    EXPECT_TRUE(printed[1].ends_with("…"));
}

TEST(RefusalSummary, RegistrationsAreSummarisedLikeRefusals) {
    RefusalSummary s(1);
    for (std::uint64_t i = 0; i < RefusalSummary::REGISTRATIONS_IN_FULL; ++i)
        EXPECT_TRUE(s.note_registration("10.0.0.1")) << i;
    for (int i = 0; i < 41; ++i) EXPECT_FALSE(s.note_registration("10.0.0.1"));
    EXPECT_TRUE(s.note("10.0.0.1", RefusalReason::IdTaken)) << "refusals are counted apart";
    EXPECT_FALSE(s.note("10.0.0.1", RefusalReason::IdTaken));
    EXPECT_FALSE(s.note_registration("10.0.0.2")) << "beyond the bound: counted together";
    const std::vector<std::string> expected = {
        "RELAY: 10.0.0.1: за 10 с ещё отказов 1 (ID уже в сети 1), регистраций 41",
        "RELAY: другие адреса: за 10 с ещё регистраций 1",
    };
    EXPECT_EQ(s.flush("10 с"), expected);
    EXPECT_TRUE(s.note_registration("10.0.0.1")) << "a new interval";
}

}  // namespace
}  // namespace rd
