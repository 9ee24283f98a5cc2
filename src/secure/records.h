#pragma once
// The record layer of a secure session: after the handshake every message payload travels as
// one record, the payload of one ordinary frame (4-byte length, then the record). One stream
// each direction, each with its own key, so a record altered, replayed, reordered, reflected
// back to its sender or taken from another session fails authentication. A stream ends with a
// record tagged final; a connection that ends without it was cut off, and reads as an error.
//
// Two ciphers seal records, chosen in the handshake:
//   - XChaCha20-Poly1305 as crypto_secretstream_xchacha20poly1305, which every build speaks;
//   - AES-256-GCM, where both machines have AES instructions (it seals several times faster):
//     the record is its tag byte in the clear, then the ciphertext and the 16-byte
//     authenticator; the tag byte is authenticated as associated data, and the nonce is the
//     record's number in its stream (never sent, so a record out of place fails). The key is
//     the direction's key hashed with the stream's header, so every stream has its own.
// Both have the same overhead and the same errors.
//
// RecordWriter and RecordReader are separate so that one thread writes and another reads, each
// on its own handle of the connection (Stream::duplicate). Each object is used by one thread.
// After any failure a reader stays failed: nothing more is opened from that stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.h"
#include "platform/net.h"
#include "secure/bytes.h"

namespace rd::secure {

inline constexpr std::size_t RECORD_KEY_BYTES = 32;
inline constexpr std::size_t RECORD_HEADER_BYTES = 24;  // the stream's opening header
inline constexpr std::size_t RECORD_OVERHEAD = 17;      // tag byte and authenticator

using RecordKey = std::array<std::uint8_t, RECORD_KEY_BYTES>;

enum class RecordCipher : std::uint8_t {
    XChaCha20Poly1305,
    Aes256Gcm,  // only where aes256gcm_available()
};

// Whether this machine can seal AES-256-GCM records (libsodium uses hardware instructions
// only, and offers no AES-GCM without them).
bool aes256gcm_available();
using RecordHeader = std::array<std::uint8_t, RECORD_HEADER_BYTES>;

// The errors a record ends a session with (kind InvalidData, except Truncated: UnexpectedEof).
inline constexpr const char* RECORD_AUTH_FAILED =
    "secure record failed authentication (altered, replayed, reordered or foreign)";
inline constexpr const char* RECORD_TRUNCATED = "secure session was cut off before its end";
inline constexpr const char* RECORD_TOO_SHORT = "secure record is shorter than its authenticator";
inline constexpr const char* RECORD_AFTER_END = "secure record after the end of the session";
inline constexpr const char* RECORD_READER_FAILED = "secure session already failed";

struct StreamState;  // libsodium's state, kept out of this header

class RecordWriter {
public:
    // A fresh stream under `key`; its header goes to the peer (in the handshake) before any
    // record. AES-256-GCM where this machine has no AES instructions is an error.
    static Result<RecordWriter> create(const RecordKey& key,
                                       RecordCipher cipher = RecordCipher::XChaCha20Poly1305);
    RecordWriter(RecordWriter&&) noexcept;
    RecordWriter& operator=(RecordWriter&&) noexcept;
    ~RecordWriter();

    const RecordHeader& header() const { return header_; }
    // Seals one message payload; the record is valid until the next call. One allocation
    // grows the buffer as needed, reused after that.
    std::span<const std::uint8_t> seal(std::span<const std::uint8_t> message);
    // Seals the authenticated end of the stream; nothing can be sealed after it.
    std::span<const std::uint8_t> seal_end();
    bool ended() const { return ended_; }

    // seal/seal_end and one frame on `s`.
    Status send(Stream& s, std::span<const std::uint8_t> message);
    Status send_end(Stream& s);

private:
    RecordWriter() = default;
    std::unique_ptr<StreamState> st_;
    RecordHeader header_{};
    std::vector<std::uint8_t> out_;
    bool ended_ = false;
};

class RecordReader {
public:
    // What one record held: a message, or the authenticated end of the stream.
    struct Opened {
        bool end = false;
        std::span<const std::uint8_t> message;  // valid until the next call
    };

    static Result<RecordReader> create(const RecordKey& key, const RecordHeader& header,
                                       RecordCipher cipher = RecordCipher::XChaCha20Poly1305);
    RecordReader(RecordReader&&) noexcept;
    RecordReader& operator=(RecordReader&&) noexcept;
    ~RecordReader();

    // The largest record for messages of at most `max_message` bytes.
    static std::uint64_t max_record(std::uint64_t max_message) {
        return max_message + RECORD_OVERHEAD;
    }
    // Opens one record (a frame's payload).
    Result<Opened> open(std::span<const std::uint8_t> record);
    // Reads one frame from `s` and opens it. A frame announcing more than
    // max_record(max_message) bytes fails before any of it is read; the connection ending
    // before the final record fails with RECORD_TRUNCATED.
    Result<Opened> recv(Stream& s, std::uint64_t max_message);
    bool ended() const { return ended_; }

private:
    RecordReader() = default;
    Result<Opened> failed(ErrorKind kind, const char* text);
    std::unique_ptr<StreamState> st_;
    std::vector<std::uint8_t> out_;
    bool ended_ = false;
    bool failed_ = false;
};

}  // namespace rd::secure
