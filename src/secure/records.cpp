#include "secure/records.h"

#include <sodium.h>

#include <cstring>

#include "protocol/wire.h"

namespace rd::secure {

static_assert(RECORD_KEY_BYTES == crypto_secretstream_xchacha20poly1305_KEYBYTES);
static_assert(RECORD_HEADER_BYTES == crypto_secretstream_xchacha20poly1305_HEADERBYTES);
static_assert(RECORD_OVERHEAD == crypto_secretstream_xchacha20poly1305_ABYTES);

struct StreamState {
    crypto_secretstream_xchacha20poly1305_state s;
    ~StreamState() { sodium_memzero(&s, sizeof s); }
};

Result<RecordWriter> RecordWriter::create(const RecordKey& key) {
    if (auto st = init_crypto(); !st) return fail(st.error());
    RecordWriter w;
    w.st_ = std::make_unique<StreamState>();
    crypto_secretstream_xchacha20poly1305_init_push(&w.st_->s, w.header_.data(), key.data());
    return w;
}

RecordWriter::RecordWriter(RecordWriter&&) noexcept = default;
RecordWriter& RecordWriter::operator=(RecordWriter&&) noexcept = default;
RecordWriter::~RecordWriter() = default;

std::span<const std::uint8_t> RecordWriter::seal(std::span<const std::uint8_t> message) {
    out_.resize(message.size() + RECORD_OVERHEAD);
    unsigned long long n = 0;
    crypto_secretstream_xchacha20poly1305_push(&st_->s, out_.data(), &n, message.data(),
                                               message.size(), nullptr, 0,
                                               crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
    return {out_.data(), static_cast<std::size_t>(n)};
}

std::span<const std::uint8_t> RecordWriter::seal_end() {
    out_.resize(RECORD_OVERHEAD);
    unsigned long long n = 0;
    crypto_secretstream_xchacha20poly1305_push(&st_->s, out_.data(), &n, nullptr, 0, nullptr, 0,
                                               crypto_secretstream_xchacha20poly1305_TAG_FINAL);
    ended_ = true;
    return {out_.data(), static_cast<std::size_t>(n)};
}

Status RecordWriter::send(Stream& s, std::span<const std::uint8_t> message) {
    if (ended_) return fail(ErrorKind::InvalidInput, "secure stream already ended");
    return send_frame(s, seal(message));
}

Status RecordWriter::send_end(Stream& s) {
    if (ended_) return {};
    return send_frame(s, seal_end());
}

Result<RecordReader> RecordReader::create(const RecordKey& key, const RecordHeader& header) {
    if (auto st = init_crypto(); !st) return fail(st.error());
    RecordReader r;
    r.st_ = std::make_unique<StreamState>();
    if (crypto_secretstream_xchacha20poly1305_init_pull(&r.st_->s, header.data(), key.data()) != 0)
        return fail(ErrorKind::InvalidData, "secure stream header is not valid");
    return r;
}

RecordReader::RecordReader(RecordReader&&) noexcept = default;
RecordReader& RecordReader::operator=(RecordReader&&) noexcept = default;
RecordReader::~RecordReader() = default;

Result<RecordReader::Opened> RecordReader::failed(ErrorKind kind, const char* text) {
    failed_ = true;
    return fail(kind, text);
}

Result<RecordReader::Opened> RecordReader::open(std::span<const std::uint8_t> record) {
    if (failed_) return fail(ErrorKind::InvalidData, RECORD_READER_FAILED);
    if (ended_) return failed(ErrorKind::InvalidData, RECORD_AFTER_END);
    if (record.size() < RECORD_OVERHEAD) return failed(ErrorKind::InvalidData, RECORD_TOO_SHORT);
    out_.resize(record.size() - RECORD_OVERHEAD);
    unsigned long long n = 0;
    unsigned char tag = 0;
    if (crypto_secretstream_xchacha20poly1305_pull(&st_->s, out_.data(), &n, &tag, record.data(),
                                                   record.size(), nullptr, 0) != 0)
        return failed(ErrorKind::InvalidData, RECORD_AUTH_FAILED);
    Opened o;
    if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL) {
        // Only an empty final record is ours; anything else is not a stream this code wrote.
        if (n != 0) return failed(ErrorKind::InvalidData, RECORD_AUTH_FAILED);
        ended_ = true;
        o.end = true;
        return o;
    }
    if (tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE)
        return failed(ErrorKind::InvalidData, RECORD_AUTH_FAILED);
    o.message = {out_.data(), static_cast<std::size_t>(n)};
    return o;
}

Result<RecordReader::Opened> RecordReader::recv(Stream& s, std::uint64_t max_message) {
    if (failed_) return fail(ErrorKind::InvalidData, RECORD_READER_FAILED);
    auto frame = recv_frame(s, max_record(max_message));
    if (!frame) {
        if (frame.error().kind == ErrorKind::UnexpectedEof)
            return failed(ErrorKind::UnexpectedEof, RECORD_TRUNCATED);
        failed_ = true;
        return fail(frame.error());
    }
    return open(*frame);
}

}  // namespace rd::secure
