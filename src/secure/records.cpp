#include "secure/records.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "protocol/wire.h"

namespace rd::secure {

static_assert(RECORD_KEY_BYTES == crypto_secretstream_xchacha20poly1305_KEYBYTES);
static_assert(RECORD_HEADER_BYTES == crypto_secretstream_xchacha20poly1305_HEADERBYTES);
static_assert(RECORD_OVERHEAD == crypto_secretstream_xchacha20poly1305_ABYTES);

static_assert(crypto_aead_aes256gcm_ABYTES + 1 == RECORD_OVERHEAD);

namespace {

constexpr unsigned char TAG_MESSAGE = crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
constexpr unsigned char TAG_FINAL = crypto_secretstream_xchacha20poly1305_TAG_FINAL;

}  // namespace

struct StreamState {
    RecordCipher cipher = RecordCipher::XChaCha20Poly1305;
    crypto_secretstream_xchacha20poly1305_state s;
    // AES-256-GCM: the expanded key and the number of the next record, its nonce.
    crypto_aead_aes256gcm_state aes;
    std::uint64_t counter = 0;
    ~StreamState() {
        sodium_memzero(&s, sizeof s);
        sodium_memzero(&aes, sizeof aes);
    }

    // The stream's AES key from the direction's key and the stream's header.
    void start_aes(const RecordKey& key, const RecordHeader& header) {
        static constexpr char LABEL[] = "rd secure records aes-256-gcm";
        std::uint8_t k[crypto_aead_aes256gcm_KEYBYTES];
        crypto_generichash_state h;
        crypto_generichash_init(&h, key.data(), key.size(), sizeof k);
        crypto_generichash_update(&h, reinterpret_cast<const unsigned char*>(LABEL),
                                  sizeof LABEL - 1);
        crypto_generichash_update(&h, header.data(), header.size());
        crypto_generichash_final(&h, k, sizeof k);
        crypto_aead_aes256gcm_beforenm(&aes, k);
        sodium_memzero(k, sizeof k);
        sodium_memzero(&h, sizeof h);
    }
    // The next record's nonce; false when the stream has used every number.
    bool next_nonce(std::uint8_t nonce[crypto_aead_aes256gcm_NPUBBYTES]) {
        if (counter == UINT64_MAX) return false;
        std::memset(nonce, 0, crypto_aead_aes256gcm_NPUBBYTES);
        for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        ++counter;
        return true;
    }
};

bool aes256gcm_available() { return init_crypto() && crypto_aead_aes256gcm_is_available() == 1; }

Result<RecordWriter> RecordWriter::create(const RecordKey& key, RecordCipher cipher) {
    if (auto st = init_crypto(); !st) return fail(st.error());
    RecordWriter w;
    w.st_ = std::make_unique<StreamState>();
    w.st_->cipher = cipher;
    if (cipher == RecordCipher::Aes256Gcm) {
        if (!aes256gcm_available())
            return fail(ErrorKind::InvalidInput, "AES-256-GCM is not available on this machine");
        randombytes_buf(w.header_.data(), w.header_.size());
        w.st_->start_aes(key, w.header_);
    } else {
        crypto_secretstream_xchacha20poly1305_init_push(&w.st_->s, w.header_.data(), key.data());
    }
    return w;
}

// Seals `message` (possibly empty) under `tag` into `out`.
static std::span<const std::uint8_t> seal_record(StreamState& st, std::vector<std::uint8_t>& out,
                                                 std::span<const std::uint8_t> message,
                                                 unsigned char tag) {
    out.resize(message.size() + RECORD_OVERHEAD);
    if (st.cipher == RecordCipher::Aes256Gcm) {
        std::uint8_t nonce[crypto_aead_aes256gcm_NPUBBYTES];
        // 2^64 records never come; were they to, the stream must not reuse a nonce.
        if (!st.next_nonce(nonce)) std::abort();
        out[0] = tag;
        unsigned long long mac_len = 0;
        crypto_aead_aes256gcm_encrypt_detached_afternm(
            out.data() + 1, out.data() + 1 + message.size(), &mac_len, message.data(),
            message.size(), &out[0], 1, nullptr, nonce, &st.aes);
        return {out.data(), out.size()};
    }
    unsigned long long n = 0;
    crypto_secretstream_xchacha20poly1305_push(&st.s, out.data(), &n, message.data(),
                                               message.size(), nullptr, 0, tag);
    return {out.data(), static_cast<std::size_t>(n)};
}

RecordWriter::RecordWriter(RecordWriter&&) noexcept = default;
RecordWriter& RecordWriter::operator=(RecordWriter&&) noexcept = default;
RecordWriter::~RecordWriter() = default;

std::span<const std::uint8_t> RecordWriter::seal(std::span<const std::uint8_t> message) {
    return seal_record(*st_, out_, message, TAG_MESSAGE);
}

std::span<const std::uint8_t> RecordWriter::seal_end() {
    ended_ = true;
    return seal_record(*st_, out_, {}, TAG_FINAL);
}

Status RecordWriter::send(Stream& s, std::span<const std::uint8_t> message) {
    if (ended_) return fail(ErrorKind::InvalidInput, "secure stream already ended");
    return send_frame(s, seal(message));
}

Status RecordWriter::send_end(Stream& s) {
    if (ended_) return {};
    return send_frame(s, seal_end());
}

Result<RecordReader> RecordReader::create(const RecordKey& key, const RecordHeader& header,
                                          RecordCipher cipher) {
    if (auto st = init_crypto(); !st) return fail(st.error());
    RecordReader r;
    r.st_ = std::make_unique<StreamState>();
    r.st_->cipher = cipher;
    if (cipher == RecordCipher::Aes256Gcm) {
        if (!aes256gcm_available())
            return fail(ErrorKind::InvalidInput, "AES-256-GCM is not available on this machine");
        r.st_->start_aes(key, header);
    } else if (crypto_secretstream_xchacha20poly1305_init_pull(&r.st_->s, header.data(),
                                                               key.data()) != 0) {
        return fail(ErrorKind::InvalidData, "secure stream header is not valid");
    }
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
    if (st_->cipher == RecordCipher::Aes256Gcm) {
        std::uint8_t nonce[crypto_aead_aes256gcm_NPUBBYTES];
        if (!st_->next_nonce(nonce)) return failed(ErrorKind::InvalidData, RECORD_AUTH_FAILED);
        tag = record[0];
        n = record.size() - RECORD_OVERHEAD;
        const std::uint8_t* mac = record.data() + 1 + n;
        if (crypto_aead_aes256gcm_decrypt_detached_afternm(out_.data(), nullptr, record.data() + 1,
                                                           n, mac, record.data(), 1, nonce,
                                                           &st_->aes) != 0)
            return failed(ErrorKind::InvalidData, RECORD_AUTH_FAILED);
    } else if (crypto_secretstream_xchacha20poly1305_pull(
                   &st_->s, out_.data(), &n, &tag, record.data(), record.size(), nullptr, 0) != 0) {
        return failed(ErrorKind::InvalidData, RECORD_AUTH_FAILED);
    }
    Opened o;
    if (tag == TAG_FINAL) {
        // Only an empty final record is ours; anything else is not a stream this code wrote.
        if (n != 0) return failed(ErrorKind::InvalidData, RECORD_AUTH_FAILED);
        ended_ = true;
        o.end = true;
        return o;
    }
    if (tag != TAG_MESSAGE) return failed(ErrorKind::InvalidData, RECORD_AUTH_FAILED);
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
