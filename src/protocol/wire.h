#pragma once
// Encoding of messages into payloads, and framing over a Stream: a 4-byte little-endian
// payload length, then the payload.
//
// send_msg computes the exact encoded size first, makes one allocation, and writes the header
// and the payload as two writes. recv_msg never reserves what the peer merely announced: the
// payload buffer grows only as bytes arrive, and a length above the caller's cap is refused
// before anything is read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.h"
#include "platform/net.h"
#include "protocol/messages.h"

namespace rd {

// Caps on a payload's announced length, by the type expected.
inline constexpr std::uint64_t CLIENT_MSG_MAX_PAYLOAD = 1u << 20;  // typed text is small
inline constexpr std::uint64_t RELAY_MSG_MAX_PAYLOAD = 64u << 10;

std::size_t encoded_size(const ServerMsg& m);
std::size_t encoded_size(const ClientMsg& m);
std::size_t encoded_size(const RelayRequest& m);
std::size_t encoded_size(const RelayReply& m);

std::vector<std::uint8_t> encode_payload(const ServerMsg& m);
std::vector<std::uint8_t> encode_payload(const ClientMsg& m);
std::vector<std::uint8_t> encode_payload(const RelayRequest& m);
std::vector<std::uint8_t> encode_payload(const RelayReply& m);

// Decodes one value from the start of `payload`; bytes after it are ignored. Failures have
// kind InvalidData and the decoding message ("io error: unexpected end of file",
// "invalid value: integer `N`, expected variant index 0 <= i < K", ...).
Result<ServerMsg> decode_server_msg(std::span<const std::uint8_t> payload);
Result<ClientMsg> decode_client_msg(std::span<const std::uint8_t> payload);
Result<RelayRequest> decode_relay_request(std::span<const std::uint8_t> payload);
Result<RelayReply> decode_relay_reply(std::span<const std::uint8_t> payload);

Status send_msg(Stream& s, const ServerMsg& m);
Status send_msg(Stream& s, const ClientMsg& m);
Status send_msg(Stream& s, const RelayRequest& m);
Status send_msg(Stream& s, const RelayReply& m);

// Writes one frame whose payload is already encoded.
Status send_frame(Stream& s, std::span<const std::uint8_t> payload);
// A frame written in steps, for a writer that serves many streams: `done` counts the frame's
// bytes already written (its 4-byte length first, then the payload). try_send_frame writes,
// without waiting, what the socket takes now and returns how many bytes that was;
// send_frame_rest writes the rest, waiting as send_frame does.
Result<std::size_t> try_send_frame(Stream& s, std::span<const std::uint8_t> payload,
                                   std::size_t done = 0);
Status send_frame_rest(Stream& s, std::span<const std::uint8_t> payload, std::size_t done);
// Reads one frame's payload; a length above `max_payload` fails with kind InvalidData
// before any payload byte is read.
Result<std::vector<std::uint8_t>> recv_frame(Stream& s, std::uint64_t max_payload);

// `max_payload` bounds the announced length; for ServerMsg use max_server_msg_payload of the
// session's screen (codec/tile.h), for the others the constants above.
Result<ServerMsg> recv_server_msg(Stream& s, std::uint64_t max_payload);
Result<ClientMsg> recv_client_msg(Stream& s, std::uint64_t max_payload = CLIENT_MSG_MAX_PAYLOAD);
Result<RelayRequest> recv_relay_request(Stream& s,
                                        std::uint64_t max_payload = RELAY_MSG_MAX_PAYLOAD);
Result<RelayReply> recv_relay_reply(Stream& s, std::uint64_t max_payload = RELAY_MSG_MAX_PAYLOAD);

}  // namespace rd
