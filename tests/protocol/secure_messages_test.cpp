// The messages only a secure session's records carry: golden bytes, the plain messages inside
// records unchanged, and what a record that does not decode gives.
#include <gtest/gtest.h>

#include "protocol/secure_messages.h"
#include "protocol/wire.h"
#include "test_bytes.h"

namespace rd {
namespace {

using Bytes = std::vector<std::uint8_t>;

using test::cat;
using test::le;
using test::str;

TEST(SecureMessages, EncodeToTheirBytesAndBack) {
    const ClientMsg typed{InputEvent{InputEvent::Text{"ж"}}};
    const ServerMsg hello{ServerMsg::Hello{1920, 1080, Perms{true, true, false, false}}};
    struct Case {
        const char* name;
        Bytes encoded;
        Bytes expected;
    };
    const Case cases[] = {
        {"a plain input message is its plain payload", encode_record(ViewerRecord{typed}),
         encode_payload(typed)},
        {"a plain Hello is its plain payload", encode_record(HostRecord{hello}),
         encode_payload(hello)},
        {"right Ctrl down", encode_record(ViewerRecord{PhysicalKey{0x11D, true}}),
         cat({le(0x100, 4), le(0x11D, 4), {1}})},
        {"Escape up", encode_record(ViewerRecord{PhysicalKey{0x01, false}}),
         cat({le(0x100, 4), le(0x01, 4), {0}})},
        {"viewer's clipboard", encode_record(ViewerRecord{ClipboardText{"привет"}}),
         cat({le(0x101, 4), le(12, 8), str("привет")})},
        {"host's clipboard", encode_record(HostRecord{ClipboardText{""}}),
         cat({le(0x101, 4), le(0, 8)})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.name;

    for (const ViewerRecord& m : {ViewerRecord{typed}, ViewerRecord{PhysicalKey{0x15B, true}},
                                  ViewerRecord{ClipboardText{std::string(1000, 'x')}}}) {
        auto back = decode_viewer_record(encode_record(m));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, m);
    }
    for (const HostRecord& m : {HostRecord{hello}, HostRecord{ClipboardText{"a\nb"}}}) {
        auto back = decode_host_record(encode_record(m));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, m);
    }
}

TEST(SecureMessages, ARecordThatDoesNotDecodeIsRefused) {
    const Bytes full_clip =
        encode_record(ViewerRecord{ClipboardText{std::string(CLIPBOARD_TEXT_MAX, 'a')}});
    struct Case {
        const char* name;
        Bytes payload;
        bool viewer;  // decoded as the viewer's record, else as the host's
    };
    const Case cases[] = {
        {"unknown tag", cat({le(0x1FF, 4)}), true},
        {"a key message from the host", cat({le(0x100, 4), le(0x1D, 4), {1}}), false},
        {"key code 0", cat({le(0x100, 4), le(0, 4), {1}}), true},
        {"key code above the range", cat({le(0x100, 4), le(0x200, 4), {0}}), true},
        {"key message cut short", cat({le(0x100, 4), le(0x1D, 4)}), true},
        {"bytes after a key message", cat({le(0x100, 4), le(0x1D, 4), {1, 0}}), true},
        {"bool that is not 0 or 1", cat({le(0x100, 4), le(0x1D, 4), {2}}), true},
        {"clipboard not UTF-8", cat({le(0x101, 4), le(2, 8), {0xC3, 0x28}}), false},
        {"clipboard above the bound",
         cat({le(0x101, 4), le(CLIPBOARD_TEXT_MAX + 1, 8), Bytes(CLIPBOARD_TEXT_MAX + 1, 'a')}),
         true},
        {"clipboard announcing more than it holds", cat({le(0x101, 4), le(1u << 30, 8), {'a'}}),
         false},
    };
    for (const auto& c : cases) {
        if (c.viewer) {
            EXPECT_FALSE(decode_viewer_record(c.payload)) << c.name;
        } else {
            EXPECT_FALSE(decode_host_record(c.payload)) << c.name;
        }
    }
    // The bound itself passes, and fits what a viewer's record may announce.
    EXPECT_TRUE(decode_viewer_record(full_clip));
    EXPECT_LE(full_clip.size(), VIEWER_RECORD_MAX_PAYLOAD);
}

}  // namespace
}  // namespace rd
