#pragma once
// Messages that travel only inside a secure session's records, beside the plain session's own.
// A record's payload starts with the same 4-byte union tag as a plain message. The plain
// messages keep their tags (viewer: 0 Input; host: 0 Hello, 1 Frame) and their encoding byte
// for byte; our own messages take tags from 0x100 up. A side sends one of them only when the
// handshake's negotiated features include the feature it belongs to, so a peer that did not
// offer a feature never receives its messages.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "protocol/messages.h"

namespace rd {

// A key pressed or released, by its physical position: the PC keyboard's scan code (set 1),
// with 0x100 added for the keys that send an 0xE0 prefix (Windows' extended-key flag), e.g.
// 0x01 Escape, 0x1D left Ctrl, 0x11D right Ctrl, 0x38 left Alt, 0x138 right Alt (AltGr),
// 0x15B left Windows key, 0x148 Up, 0x48 keypad 8. Which character a key gives is the host's
// keyboard layout's business. Feature: FullKeyboard.
struct PhysicalKey {
    std::uint16_t code = 0;  // 0x001..0x1FF
    bool down = false;
    bool operator==(const PhysicalKey&) const = default;
};
inline constexpr std::uint16_t PHYSICAL_KEY_MAX = 0x1FF;

// The text on one side's clipboard, sent when it changes there. UTF-8, at most
// CLIPBOARD_TEXT_MAX bytes: a larger copy is not sent at all (the sender says so on its
// console), never cut. Feature: Clipboard.
struct ClipboardText {
    std::string text;
    bool operator==(const ClipboardText&) const = default;
};
inline constexpr std::size_t CLIPBOARD_TEXT_MAX = 1u << 20;

// Union tags of our own messages.
inline constexpr std::uint32_t TAG_PHYSICAL_KEY = 0x100;
inline constexpr std::uint32_t TAG_CLIPBOARD_TEXT = 0x101;

// What the viewer may send in a secure session's record.
struct ViewerRecord {
    std::variant<ClientMsg, PhysicalKey, ClipboardText> value;
    bool operator==(const ViewerRecord&) const = default;
};
// What the host may send in a secure session's record.
struct HostRecord {
    std::variant<ServerMsg, ClipboardText> value;
    bool operator==(const HostRecord&) const = default;
};

// The largest payload a viewer's record may announce: a plain message's cap, or a whole
// clipboard with its tag and length.
inline constexpr std::uint64_t VIEWER_RECORD_MAX_PAYLOAD = CLIPBOARD_TEXT_MAX + 4 + 8 > (1u << 20)
                                                               ? CLIPBOARD_TEXT_MAX + 4 + 8
                                                               : (1u << 20);

// A plain message encodes exactly as encode_payload does; our own as their tag and fields
// (PhysicalKey: u32 code, bool down; ClipboardText: text).
std::vector<std::uint8_t> encode_record(const ViewerRecord& m);
std::vector<std::uint8_t> encode_record(const HostRecord& m);

// Decodes one record's payload. Unknown tags, a key code of 0 or above PHYSICAL_KEY_MAX, a
// clipboard above CLIPBOARD_TEXT_MAX or not UTF-8, and bytes after the last field all fail with
// kind InvalidData.
Result<ViewerRecord> decode_viewer_record(std::span<const std::uint8_t> payload);
Result<HostRecord> decode_host_record(std::span<const std::uint8_t> payload);

}  // namespace rd
