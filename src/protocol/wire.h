#pragma once
// Encoding of messages into payloads, and framing over a Stream: a 4-byte little-endian
// payload length, then the payload.
//
// send_msg computes the exact encoded size first, makes one allocation, and writes the header
// and the payload in one gathered write. recv_msg never reserves what the peer merely
// announced: the payload buffer grows only as bytes arrive, and a length above the caller's
// cap is refused before any payload byte is read. The header itself is protocol/frame.h.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/net.h"
#include "protocol/frame.h"
#include "protocol/messages.h"

namespace rd {

// ---- value encoding -------------------------------------------------------------------------
static_assert(std::endian::native == std::endian::little, "the wire is little-endian");
// Fixed-width integers and floats little-endian, bool as one byte 0 or 1, byte strings and
// texts as an 8-byte length and then their bytes.

// Appends values to a buffer. Reserve the exact size first where it is known (encoded_size):
// the encoding then makes one allocation.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    Writer& u8(std::uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    Writer& boolean(bool v) { return u8(v ? 1 : 0); }
    Writer& u32(std::uint32_t v) { return raw(&v, 4); }
    Writer& i32(std::int32_t v) { return raw(&v, 4); }
    Writer& u64(std::uint64_t v) { return raw(&v, 8); }
    Writer& f32(float v) { return raw(&v, 4); }
    // A length, then the bytes.
    Writer& bytes(std::span<const std::uint8_t> b) {
        u64(b.size());
        return raw(b.data(), b.size());
    }
    Writer& text(std::string_view s) {
        u64(s.size());
        return raw(s.data(), s.size());
    }
    // The bytes alone, without a length: for fields of a fixed size.
    Writer& raw(std::span<const std::uint8_t> b) { return raw(b.data(), b.size()); }
    Writer& raw(const void* d, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(d);
        if (n) out_.insert(out_.end(), p, p + n);
        return *this;
    }

private:
    std::vector<std::uint8_t>& out_;
};

// Walks a payload from its start; every read is checked against what is left, and a failed
// read gives kind InvalidData with the decoding message ("io error: unexpected end of file",
// "invalid value: integer `N`, expected variant index 0 <= i < K", ...). A read that fails
// consumes nothing.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}

    Result<std::uint8_t> u8();
    Result<bool> boolean();
    Result<std::uint32_t> u32() { return fixed<std::uint32_t>(); }
    Result<std::int32_t> i32() { return fixed<std::int32_t>(); }
    Result<std::uint64_t> u64() { return fixed<std::uint64_t>(); }
    Result<float> f32() { return fixed<float>(); }
    // A variant index, refused unless below `count`.
    Result<std::uint32_t> tag(std::uint32_t count);
    // A length and that many bytes, viewed in place. The length is checked against what is
    // left, and against `max` ("length N exceeds the limit of M"), before anything is taken.
    Result<std::span<const std::uint8_t>> bytes(
        std::size_t max = std::numeric_limits<std::size_t>::max());
    // As bytes, and the bytes must be valid UTF-8 ("string is not valid utf8: ...").
    Result<std::string> text(std::size_t max = std::numeric_limits<std::size_t>::max());
    // N bytes without a length: a field of a fixed size.
    template <std::size_t N>
    Result<std::array<std::uint8_t, N>> raw() {
        if (left() < N) return fail(eof_error());
        std::array<std::uint8_t, N> a;
        std::memcpy(a.data(), d_.data() + pos_, N);
        pos_ += N;
        return a;
    }

    std::size_t left() const { return d_.size() - pos_; }
    // Whether every byte was read: a message with bytes after its last field is malformed.
    bool done() const { return left() == 0; }
    // What is not read yet.
    std::span<const std::uint8_t> rest() const { return d_.subspan(pos_); }

    static Error eof_error();

private:
    template <class T>
    Result<T> fixed() {
        if (left() < sizeof(T)) return fail(eof_error());
        T v;
        std::memcpy(&v, d_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    std::span<const std::uint8_t> d_;
    std::size_t pos_ = 0;
};

// ---- messages -------------------------------------------------------------------------------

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
