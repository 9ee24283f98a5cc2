#pragma once
// The frame every message travels in: a 4-byte little-endian payload length, then the
// payload. Building and reading that header without a stream, for code that frames bytes
// itself (an asynchronous server, a writer that serves many connections), and the size a tile
// takes on the wire, for code that budgets bytes before it encodes them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.h"

namespace rd {

inline constexpr std::size_t FRAME_HEADER_SIZE = 4;
// The largest payload the header can announce.
inline constexpr std::uint64_t MAX_FRAME_PAYLOAD = 0xFFFF'FFFFu;

using FrameHeader = std::array<std::uint8_t, FRAME_HEADER_SIZE>;

// The bytes a frame of `payload_size` payload bytes takes on the wire, header included.
constexpr std::size_t frame_size(std::size_t payload_size) {
    return FRAME_HEADER_SIZE + payload_size;
}

// The header of a frame of `payload_size` bytes; a payload above MAX_FRAME_PAYLOAD fails with
// kind InvalidInput "message of N bytes does not fit in one frame".
Result<FrameHeader> make_frame_header(std::size_t payload_size);

// The payload length a header announces, unchecked.
std::uint32_t frame_payload_size(std::span<const std::uint8_t, FRAME_HEADER_SIZE> header);

// The payload length a header announces, refused with kind InvalidData "message of N bytes
// exceeds the limit of M bytes" when it is above `max_payload`.
Result<std::uint32_t> parse_frame_header(std::span<const std::uint8_t, FRAME_HEADER_SIZE> header,
                                         std::uint64_t max_payload);

// A whole frame, header and payload, in one buffer; fails as make_frame_header.
Result<std::vector<std::uint8_t>> make_frame(std::span<const std::uint8_t> payload);

// What a tile of a Frame takes on the wire besides its compressed data: x, y, w, h and the
// data's 8-byte length.
inline constexpr std::size_t TILE_WIRE_OVERHEAD = 24;

// The bytes a tile with `data_size` bytes of compressed data takes on the wire.
constexpr std::size_t tile_wire_size(std::size_t data_size) {
    return TILE_WIRE_OVERHEAD + data_size;
}

}  // namespace rd
