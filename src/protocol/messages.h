#pragma once
// The messages that cross a connection: the session messages between host and viewer and the
// exchange with the relay server. Field order and variant order are the wire order.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace rd {

struct Perms {
    bool control = false;
    bool flag1 = false;
    bool flag2 = false;
    bool flag3 = false;
    bool operator==(const Perms&) const = default;
};

struct Tile {
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
    std::vector<std::uint8_t> data;  // 4-byte raw length (LE) followed by one LZ4 block
    bool operator==(const Tile&) const = default;
};

// Host to viewer.
struct ServerMsg {
    struct Hello {
        std::uint32_t w = 0, h = 0;
        Perms perms;
        bool operator==(const Hello&) const = default;
    };
    struct Frame {
        std::vector<Tile> tiles;
        bool operator==(const Frame&) const = default;
    };
    std::variant<Hello, Frame> value;
    bool operator==(const ServerMsg&) const = default;
};

enum class SpecialKey : std::uint32_t {
    Enter = 0,
    Backspace = 1,
    Tab = 2,
    Escape = 3,
    Delete = 4,
    Up = 5,
    Down = 6,
    Left = 7,
    Right = 8,
    Home = 9,
    End = 10,
};
inline constexpr std::uint32_t SPECIAL_KEY_COUNT = 11;

struct InputEvent {
    struct MouseMove {
        float nx = 0, ny = 0;
        // Bitwise, so NaN payloads compare as sent.
        bool operator==(const MouseMove&) const;
    };
    struct MouseButton {
        std::uint8_t button = 0;  // 0 left, 1 right, anything else middle
        bool down = false;
        bool operator==(const MouseButton&) const = default;
    };
    struct Scroll {
        std::int32_t delta = 0;  // notches; positive = wheel turned toward the user
        bool operator==(const Scroll&) const = default;
    };
    struct Text {
        std::string text;  // UTF-8
        bool operator==(const Text&) const = default;
    };
    struct Key {
        SpecialKey key = SpecialKey::Enter;
        bool operator==(const Key&) const = default;
    };
    std::variant<MouseMove, MouseButton, Scroll, Text, Key> value;
    bool operator==(const InputEvent&) const = default;
};

// Viewer to host: a union with the single variant `Input` (index 0).
struct ClientMsg {
    InputEvent input;
    bool operator==(const ClientMsg&) const = default;
};

// Host or viewer to the relay server.
struct RelayRequest {
    struct Host {
        std::string id, password, name, os, version;
        bool operator==(const Host&) const = default;
    };
    struct Viewer {
        std::string id, password;
        bool operator==(const Viewer&) const = default;
    };
    std::variant<Host, Viewer> value;
    bool operator==(const RelayRequest&) const = default;
};

// Relay server to host or viewer. Tags 0 and 1 are both a positive answer; 2 is a refusal.
struct RelayReply {
    enum class Tag : std::uint32_t { Accepted = 0, Paired = 1, Refused = 2 };
    Tag tag = Tag::Accepted;
    std::string reason;  // only for Refused
    bool positive() const { return tag != Tag::Refused; }
    bool operator==(const RelayReply&) const = default;
};

}  // namespace rd
