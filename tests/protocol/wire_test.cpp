// Golden bytes, round trips and decoding failures of the payload encoding.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "protocol/wire.h"
#include "test_bytes.h"

namespace rd {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::cat;
using test::str;
Bytes u64le(std::uint64_t v) { return test::le(v, 8); }

ServerMsg hello(std::uint32_t w, std::uint32_t h) {
    return ServerMsg{ServerMsg::Hello{w, h, Perms{true, true, false, false}}};
}
ClientMsg input(InputEvent::MouseMove e) { return ClientMsg{InputEvent{e}}; }
ClientMsg input(InputEvent::MouseButton e) { return ClientMsg{InputEvent{e}}; }
ClientMsg input(InputEvent::Scroll e) { return ClientMsg{InputEvent{e}}; }
ClientMsg input(InputEvent::Text e) { return ClientMsg{InputEvent{e}}; }
ClientMsg input(SpecialKey k) { return ClientMsg{InputEvent{InputEvent::Key{k}}}; }

struct Golden {
    const char* name;
    Bytes encoded;
    Bytes expected;
};

TEST(Wire, GoldenPayloads) {
    const Golden cases[] = {
        {"Hello 1920x1080",
         encode_payload(hello(1920, 1080)),
         {0, 0, 0, 0, 0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0, 1, 1, 0, 0}},
        // With the row above, every two of the four permission bytes differ in one of the
        // two rows: a pair written in each other's place shows.
        {"Hello with permissions 1, 0, 1, 0",
         encode_payload(ServerMsg{ServerMsg::Hello{2, 1, Perms{true, false, true, false}}}),
         {0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0}},
        {"MouseMove (1.0, 0.5)",
         encode_payload(input(InputEvent::MouseMove{1.0f, 0.5f})),
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x3F}},
        {"right button down",
         encode_payload(input(InputEvent::MouseButton{1, true})),
         {0, 0, 0, 0, 1, 0, 0, 0, 1, 1}},
        {"right button up",
         encode_payload(input(InputEvent::MouseButton{1, false})),
         {0, 0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {"Scroll -1",
         encode_payload(input(InputEvent::Scroll{-1})),
         {0, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"Key End",
         encode_payload(input(SpecialKey::End)),
         {0, 0, 0, 0, 4, 0, 0, 0, 0x0A, 0, 0, 0}},
        {"empty Text",
         encode_payload(input(InputEvent::Text{""})),
         {0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"Text of three 2-byte characters", encode_payload(input(InputEvent::Text{"жжж"})),
         cat({{0, 0, 0, 0, 3, 0, 0, 0}, u64le(6), str("жжж")})},
        {"refusal no",
         encode_payload(RelayReply{RelayReply::Tag::Refused, "no"}),
         {2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x6E, 0x6F}},
        {"positive reply", encode_payload(RelayReply{RelayReply::Tag::Paired, ""}), {1, 0, 0, 0}},
        {"Frame with no tiles", encode_payload(ServerMsg{ServerMsg::Frame{}}),
         cat({{1, 0, 0, 0}, u64le(0)})},
        {"Frame with one tile",
         encode_payload(ServerMsg{ServerMsg::Frame{{Tile{64, 128, 3, 2, {0xAA, 0xBB}}}}}),
         cat({{1, 0, 0, 0},
              u64le(1),
              {64, 0, 0, 0, 128, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0},
              u64le(2),
              {0xAA, 0xBB}})},
        {"Viewer request", encode_payload(RelayRequest{RelayRequest::Viewer{"office", "pw"}}),
         cat({{1, 0, 0, 0}, u64le(6), str("office"), u64le(2), str("pw")})},
        {"host registration of 123456700 named ПК",
         encode_payload(
             RelayRequest{RelayRequest::Host{"123456700", "", "ПК", "windows x86_64", "0.2.0"}}),
         cat({{0, 0, 0, 0},
              u64le(9),
              str("123456700"),
              u64le(0),
              u64le(4),
              {0xD0, 0x9F, 0xD0, 0x9A},
              u64le(14),
              str("windows x86_64"),
              u64le(5),
              str("0.2.0")})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.encoded, c.expected) << c.name;
    }
    // The registration above is the 76-byte payload whose frame header is 4C 00 00 00.
    EXPECT_EQ(cases[std::size(cases) - 1].encoded.size(), 76u);
}

TEST(Wire, EncodedSizeIsExact) {
    const ServerMsg frame{
        ServerMsg::Frame{{Tile{0, 0, 64, 64, Bytes(100, 7)}, Tile{64, 0, 1, 1, {}}}}};
    EXPECT_EQ(encoded_size(frame), 12u + (24 + 100) + 24);
    EXPECT_EQ(encode_payload(frame).size(), encoded_size(frame));
    EXPECT_EQ(encoded_size(hello(1, 1)), 16u);
}

TEST(Wire, RoundTripsEveryMessageKind) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const ClientMsg client_cases[] = {
        input(InputEvent::MouseMove{0.25f, 0.75f}),
        input(InputEvent::MouseMove{nan, -inf}),
        input(InputEvent::MouseButton{7, true}),
        input(InputEvent::Scroll{INT32_MIN}),
        input(InputEvent::Text{"a\tb\nпривет 😀"}),
        input(SpecialKey::Escape),
        input(SpecialKey::End),
    };
    for (const auto& m : client_cases) {
        auto d = decode_client_msg(encode_payload(m));
        ASSERT_TRUE(d) << d.error().message;
        EXPECT_EQ(*d, m);
    }
    const ServerMsg server_cases[] = {
        hello(0, 0),
        hello(0xFFFFFFFF, 1),
        ServerMsg{ServerMsg::Hello{2, 1, Perms{true, false, true, false}}},
        ServerMsg{ServerMsg::Frame{{Tile{1, 2, 3, 4, {1, 2, 3}}, Tile{5, 6, 7, 8, {}}}}},
    };
    for (const auto& m : server_cases) {
        auto d = decode_server_msg(encode_payload(m));
        ASSERT_TRUE(d) << d.error().message;
        EXPECT_EQ(*d, m);
    }
    const RelayRequest relay_cases[] = {
        RelayRequest{RelayRequest::Host{"1", "секрет", "ПК", "linux x86_64", "0.2.0"}},
        RelayRequest{RelayRequest::Viewer{"myhost", ""}},
    };
    for (const auto& m : relay_cases) {
        auto d = decode_relay_request(encode_payload(m));
        ASSERT_TRUE(d) << d.error().message;
        EXPECT_EQ(*d, m);
    }
    for (auto tag : {RelayReply::Tag::Accepted, RelayReply::Tag::Paired}) {
        auto d = decode_relay_reply(encode_payload(RelayReply{tag, ""}));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->tag, tag);
        EXPECT_TRUE(d->positive());
    }
}

TEST(Wire, TrailingBytesAreIgnored) {
    Bytes p = encode_payload(input(SpecialKey::Home));
    p.insert(p.end(), {9, 9, 9});
    auto d = decode_client_msg(p);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, input(SpecialKey::Home));
}

struct Failure {
    const char* name;
    Bytes payload;
    int type;  // 0 ServerMsg, 1 ClientMsg, 2 RelayRequest, 3 RelayReply
    std::string message;
};

std::string decode_error(const Failure& f) {
    auto check = [](auto r) {
        if (r) return std::string("<decoded>");
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
        return r.error().message;
    };
    switch (f.type) {
        case 0:
            return check(decode_server_msg(f.payload));
        case 1:
            return check(decode_client_msg(f.payload));
        case 2:
            return check(decode_relay_request(f.payload));
        default:
            return check(decode_relay_reply(f.payload));
    }
}

TEST(Wire, DecodingFailuresCarryTheirTexts) {
    const std::string eof = "io error: unexpected end of file";
    const Failure cases[] = {
        {"empty payload", {}, 0, eof},
        {"empty client payload", {}, 1, eof},
        {"ServerMsg index 2",
         {2, 0, 0, 0},
         0,
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"ClientMsg index 1 before a valid event",
         {1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0},
         1,
         "invalid value: integer `1`, expected variant index 0 <= i < 1"},
        {"InputEvent index 5",
         {0, 0, 0, 0, 5, 0, 0, 0},
         1,
         "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {"SpecialKey index 11",
         {0, 0, 0, 0, 4, 0, 0, 0, 11, 0, 0, 0},
         1,
         "invalid value: integer `11`, expected variant index 0 <= i < 11"},
        {"RelayReply index 3",
         {3, 0, 0, 0},
         3,
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"RelayRequest index 4294967295",
         {0xFF, 0xFF, 0xFF, 0xFF},
         2,
         "invalid value: integer `4294967295`, expected variant index 0 <= i < 2"},
        {"down byte 2",
         {0, 0, 0, 0, 1, 0, 0, 0, 0, 2},
         1,
         "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {"Perms byte 255",
         {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0xFF, 0},
         0,
         "invalid u8 while decoding bool, expected 0 or 1, found 255"},
        {"Hello cut short", {0, 0, 0, 0, 1, 0, 0, 0, 1, 0}, 0, eof},
        {"MouseMove cut inside ny", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0}, 1, eof},
        {"text longer than payload", cat({{0, 0, 0, 0, 3, 0, 0, 0}, u64le(5), str("abc")}), 1, eof},
        {"text length 2^64-1", cat({{0, 0, 0, 0, 3, 0, 0, 0}, u64le(~0ull)}), 1, eof},
        {"text not UTF-8", cat({{0, 0, 0, 0, 3, 0, 0, 0}, u64le(3), {'a', 0xFF, 'b'}}), 1,
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"text with a truncated sequence", cat({{0, 0, 0, 0, 3, 0, 0, 0}, u64le(2), {'a', 0xD0}}),
         1, "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
        {"text with an encoded surrogate",
         cat({{0, 0, 0, 0, 3, 0, 0, 0}, u64le(3), {0xED, 0xA0, 0x80}}), 1,
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"refusal reason not UTF-8", cat({{2, 0, 0, 0}, u64le(1), {0xC0}}), 3,
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"Frame announcing 2^64-1 tiles", cat({{1, 0, 0, 0}, u64le(~0ull)}), 0, eof},
        {"tile data longer than payload",
         cat({{1, 0, 0, 0}, u64le(1), Bytes(16, 0), u64le(1000), {1, 2}}), 0, eof},
        {"Viewer request missing its password", cat({{1, 0, 0, 0}, u64le(1), str("x")}), 2, eof},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_error(c), c.message) << c.name;
    }
}

}  // namespace
}  // namespace rd

namespace rd {
namespace {

TEST(FrameHeader, BuildsAndParsesLittleEndianLengths) {
    struct Case {
        std::uint64_t size;
        FrameHeader bytes;
    };
    const Case cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00}},
        {1, {0x01, 0x00, 0x00, 0x00}},
        {76, {0x4C, 0x00, 0x00, 0x00}},
        {0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {MAX_FRAME_PAYLOAD, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        auto h = make_frame_header(static_cast<std::size_t>(c.size));
        ASSERT_TRUE(h) << c.size;
        EXPECT_EQ(*h, c.bytes) << c.size;
        EXPECT_EQ(frame_payload_size(c.bytes), c.size);
        auto parsed = parse_frame_header(c.bytes, MAX_FRAME_PAYLOAD);
        ASSERT_TRUE(parsed) << c.size;
        EXPECT_EQ(*parsed, c.size);
    }
    const std::uint8_t payload[] = {9, 8, 7};
    auto frame = make_frame(payload);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (std::vector<std::uint8_t>{3, 0, 0, 0, 9, 8, 7}));
    EXPECT_EQ(frame_size(sizeof payload), frame->size());
}

TEST(FrameHeader, LengthsOutOfBoundsAreRefused) {
    // A header at the caller's cap passes; one byte over is refused with the sizes named.
    const FrameHeader at_cap{0x00, 0x10, 0x00, 0x00};
    ASSERT_TRUE(parse_frame_header(at_cap, 4096));
    const FrameHeader over{0x01, 0x10, 0x00, 0x00};
    auto r = parse_frame_header(over, 4096);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message, "message of 4097 bytes exceeds the limit of 4096 bytes");
    EXPECT_FALSE(parse_frame_header(FrameHeader{1, 0, 0, 0}, 0));

    // A payload the 4-byte length cannot announce is never framed.
    auto big = make_frame_header(static_cast<std::size_t>(MAX_FRAME_PAYLOAD) + 1);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(big.error().message, "message of 4294967296 bytes does not fit in one frame");
}

TEST(FrameHeader, TileWireSizeIsWhatATileAddsToAFrame) {
    const ServerMsg empty{ServerMsg::Frame{}};
    for (std::size_t n : {0u, 1u, 5000u}) {
        ServerMsg one{ServerMsg::Frame{{Tile{1, 2, 3, 4, std::vector<std::uint8_t>(n, 7)}}}};
        EXPECT_EQ(encode_payload(one).size() - encode_payload(empty).size(), tile_wire_size(n));
    }
}

// The checked reads other codecs build on: every failure leaves the reader where it was, and
// a length is bounded before anything is taken.
TEST(Reader, ChecksEveryReadAndConsumesNothingOnFailure) {
    Bytes data = cat({u64le(3), str("abc"), Bytes{0xAA, 0xBB}});
    {
        Reader r(data);
        auto over = r.text(2);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().message, "length 3 exceeds the limit of 2");
        EXPECT_EQ(r.left(), data.size());
        auto t = r.text(3);
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, "abc");
        auto tail = r.raw<2>();
        ASSERT_TRUE(tail);
        EXPECT_EQ(*tail, (std::array<std::uint8_t, 2>{0xAA, 0xBB}));
        EXPECT_TRUE(r.done());
        EXPECT_FALSE(r.u8());
    }
    // Each read gives its error's text, or "" when it succeeded.
    auto text_of = [](const auto& result) {
        return result ? std::string() : result.error().message;
    };
    struct Case {
        const char* name;
        Bytes data;
        std::function<std::string(Reader&)> read;
        const char* message;
    };
    const Case cases[] = {
        {"u32 short",
         {1, 2, 3},
         [&](Reader& r) { return text_of(r.u32()); },
         "io error: unexpected end of file"},
        {"raw short",
         {1, 2, 3},
         [&](Reader& r) { return text_of(r.raw<4>()); },
         "io error: unexpected end of file"},
        {"bool of 2",
         {2},
         [&](Reader& r) { return text_of(r.boolean()); },
         "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {"tag out of range",
         {3, 0, 0, 0},
         [&](Reader& r) { return text_of(r.tag(3)); },
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"bytes past the end", cat({u64le(4), Bytes{1, 2, 3}}),
         [&](Reader& r) { return text_of(r.bytes()); }, "io error: unexpected end of file"},
        {"text not utf-8", cat({u64le(2), Bytes{0xC3, 0x28}}),
         [&](Reader& r) { return text_of(r.text()); },
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const Case& c : cases) {
        Reader r(c.data);
        EXPECT_EQ(c.read(r), c.message) << c.name;
        EXPECT_EQ(r.left(), c.data.size()) << c.name << ": a failed read consumed bytes";
    }
}

}  // namespace
}  // namespace rd
