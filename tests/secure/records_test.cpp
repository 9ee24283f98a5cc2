// The record layer: what reaches a reader from a stream of records that was altered, replayed,
// reordered, cut off or oversized.
#include "secure/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include "loopback.h"
#include "protocol/wire.h"
#include "test_bytes.h"

namespace rd::secure {
namespace {

RecordKey key_of(std::uint8_t seed) {
    RecordKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
    return k;
}

Bytes copy(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Every case runs under both record ciphers; AES-256-GCM only where this machine has it.
constexpr RecordCipher CIPHERS[] = {RecordCipher::XChaCha20Poly1305, RecordCipher::Aes256Gcm};

const char* cipher_name(RecordCipher c) {
    return c == RecordCipher::Aes256Gcm ? "aes256gcm" : "xchacha20poly1305";
}

bool can_run(RecordCipher c) { return c != RecordCipher::Aes256Gcm || aes256gcm_available(); }

// One direction of a session: three messages and the end, sealed in order.
struct Sealed {
    RecordHeader header{};
    std::vector<Bytes> messages;
    std::vector<Bytes> records;  // records[3] is the end
    Bytes foreign;               // a record of another stream under another key

    RecordCipher cipher = RecordCipher::XChaCha20Poly1305;

    static Sealed make(RecordCipher cipher) {
        Sealed s;
        s.cipher = cipher;
        auto w = RecordWriter::create(key_of(1), cipher);
        EXPECT_TRUE(w);
        s.header = w->header();
        s.messages = {test::pattern(100, 1), {}, test::pattern(70'000, 2)};
        for (const Bytes& m : s.messages) s.records.push_back(copy(w->seal(m)));
        s.records.push_back(copy(w->seal_end()));
        auto other = RecordWriter::create(key_of(2), cipher);
        s.foreign = copy(other->seal(s.messages[0]));
        return s;
    }
};

// What a reader made of a list of records: the messages it gave, whether it saw the end, and
// the first error.
struct Outcome {
    std::vector<Bytes> messages;
    bool ended = false;
    std::string error;
};

Outcome feed(const Sealed& s, const std::vector<Bytes>& records) {
    Outcome out;
    auto r = RecordReader::create(key_of(1), s.header, s.cipher);
    EXPECT_TRUE(r);
    for (const Bytes& rec : records) {
        auto o = r->open(rec);
        if (!o) {
            out.error = o.error().message;
            // A failed reader never opens anything again, not even a valid next record.
            auto again = r->open(s.records[0]);
            EXPECT_FALSE(again);
            break;
        }
        if (o->end)
            out.ended = true;
        else
            out.messages.push_back(copy(o->message));
    }
    return out;
}

Bytes altered(Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
}

struct RecordCase {
    const char* name;
    std::function<std::vector<Bytes>(const Sealed&)> records;
    std::size_t messages_delivered;
    bool ended;
    const char* error;  // empty: none
};

class RecordSequence : public testing::TestWithParam<std::tuple<RecordCipher, RecordCase>> {};

TEST_P(RecordSequence, EndsWithItsError) {
    const auto& [cipher, c] = GetParam();
    if (!can_run(cipher)) GTEST_SKIP() << "no AES instructions on this machine";
    const Sealed s = Sealed::make(cipher);
    const Outcome out = feed(s, c.records(s));
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.ended, c.ended);
    ASSERT_EQ(out.messages.size(), c.messages_delivered);
    for (std::size_t i = 0; i < out.messages.size(); ++i)
        EXPECT_TRUE(out.messages[i] == s.messages[i]) << "message " << i << " differs";
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordSequence,
    testing::Combine(
        testing::ValuesIn(CIPHERS),
        testing::Values(
            RecordCase{"in_order", [](const Sealed& s) { return s.records; }, 3, true, ""},
            RecordCase{"altered_first_byte",
                       [](const Sealed& s) {
                           return std::vector<Bytes>{s.records[0], altered(s.records[1], 0)};
                       },
                       1, false, RECORD_AUTH_FAILED},
            RecordCase{
                "altered_body_byte",
                [](const Sealed& s) { return std::vector<Bytes>{altered(s.records[2], 5000)}; }, 0,
                false, RECORD_AUTH_FAILED},
            RecordCase{"altered_last_byte",
                       [](const Sealed& s) {
                           Bytes r = s.records[0];
                           return std::vector<Bytes>{altered(r, r.size() - 1)};
                       },
                       0, false, RECORD_AUTH_FAILED},
            RecordCase{"replayed",
                       [](const Sealed& s) {
                           return std::vector<Bytes>{s.records[0], s.records[0], s.records[1]};
                       },
                       1, false, RECORD_AUTH_FAILED},
            RecordCase{"swapped",
                       [](const Sealed& s) {
                           return std::vector<Bytes>{s.records[1], s.records[0]};
                       },
                       0, false, RECORD_AUTH_FAILED},
            RecordCase{"one_dropped",
                       [](const Sealed& s) {
                           return std::vector<Bytes>{s.records[0], s.records[2]};
                       },
                       1, false, RECORD_AUTH_FAILED},
            RecordCase{"from_another_stream",
                       [](const Sealed& s) { return std::vector<Bytes>{s.foreign}; }, 0, false,
                       RECORD_AUTH_FAILED},
            RecordCase{"cut_to_its_authenticator",
                       [](const Sealed& s) {
                           Bytes r = s.records[0];
                           r.resize(RECORD_OVERHEAD - 1);
                           return std::vector<Bytes>{r};
                       },
                       0, false, RECORD_TOO_SHORT},
            RecordCase{"record_after_the_end",
                       [](const Sealed& s) {
                           std::vector<Bytes> v = s.records;
                           v.push_back(s.records[0]);
                           return v;
                       },
                       3, true, RECORD_AFTER_END})),
    [](const auto& info) {
        return std::string(cipher_name(std::get<0>(info.param))) + "_" +
               std::get<1>(info.param).name;
    });

// A nonce is never reused: the same message sealed twice gives different records, and each
// direction's key differs, so a record reflected back to its sender fails.
TEST(RecordSealing, SameMessageNeverSealsTheSame) {
    for (RecordCipher cipher : CIPHERS) {
        if (!can_run(cipher)) continue;
        SCOPED_TRACE(cipher_name(cipher));
        auto w = RecordWriter::create(key_of(1), cipher);
        ASSERT_TRUE(w);
        const Bytes m = test::pattern(64, 3);
        const Bytes r1 = copy(w->seal(m));
        const Bytes r2 = copy(w->seal(m));
        EXPECT_NE(r1, r2);
        // Two streams under the same key (two sessions that derived the same key) never
        // seal alike either.
        auto w2 = RecordWriter::create(key_of(1), cipher);
        ASSERT_TRUE(w2);
        EXPECT_NE(copy(w2->seal(m)), r1);
        auto r = RecordReader::create(key_of(1), w->header(), cipher);
        ASSERT_TRUE(r);
        for (const Bytes& rec : {r1, r2}) {
            auto o = r->open(rec);
            ASSERT_TRUE(o) << o.error().message;
            EXPECT_TRUE(copy(o->message) == m);
        }
    }
}

// A record opens only under the cipher it was sealed with: a peer that chose the other
// cipher reads nothing.
TEST(RecordSealing, OtherCipherFailsAuthentication) {
    if (!aes256gcm_available()) GTEST_SKIP() << "no AES instructions on this machine";
    for (RecordCipher cipher : CIPHERS) {
        SCOPED_TRACE(cipher_name(cipher));
        const RecordCipher other = cipher == RecordCipher::Aes256Gcm
                                       ? RecordCipher::XChaCha20Poly1305
                                       : RecordCipher::Aes256Gcm;
        auto w = RecordWriter::create(key_of(1), cipher);
        ASSERT_TRUE(w);
        auto r = RecordReader::create(key_of(1), w->header(), other);
        ASSERT_TRUE(r);
        auto o = r->open(copy(w->seal(test::pattern(64, 3))));
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().message, RECORD_AUTH_FAILED);
    }
}

// Over a socket: the connection ending before the final record (between records or inside
// one), and a frame that announces more than the cap, each end the session with its error,
// and the oversized one before any of its payload is read.
TEST(RecordStream, CutOffAndOversizedRecordsFail) {
    const struct {
        const char* name;
        std::function<void(Stream&, RecordWriter&)> send;
        std::size_t delivered;
        ErrorKind kind;
        std::string error;
    } cases[] = {
        {"clean_end",
         [](Stream& s, RecordWriter& w) {
             ASSERT_TRUE(w.send(s, test::pattern(10, 1)));
             ASSERT_TRUE(w.send_end(s));
         },
         1, ErrorKind::Other, ""},
        {"cut_between_records",
         [](Stream& s, RecordWriter& w) {
             ASSERT_TRUE(w.send(s, test::pattern(10, 1)));
             ASSERT_TRUE(w.send(s, test::pattern(10, 2)));
         },
         2, ErrorKind::UnexpectedEof, RECORD_TRUNCATED},
        {"cut_inside_a_record",
         [](Stream& s, RecordWriter& w) {
             ASSERT_TRUE(w.send(s, test::pattern(10, 1)));
             auto rec = w.seal(test::pattern(1000, 2));
             const std::uint32_t n = static_cast<std::uint32_t>(rec.size());
             ASSERT_TRUE(s.write_all(&n, 4));
             ASSERT_TRUE(s.write_all(rec.data(), rec.size() / 2));
         },
         1, ErrorKind::UnexpectedEof, RECORD_TRUNCATED},
        {"oversized",
         [](Stream& s, RecordWriter& w) {
             // Only the length arrives: a reader that waited for the payload would see the
             // end of the stream instead of refusing the length.
             const std::uint32_t n = 4096 + RECORD_OVERHEAD + 1;
             ASSERT_TRUE(s.write_all(&n, 4));
         },
         0, ErrorKind::InvalidData, "message of 4114 bytes exceeds the limit of 4113 bytes"},
        {"announcing_four_gigabytes",
         [](Stream& s, RecordWriter& w) {
             const std::uint32_t n = 0xffffffffu;
             ASSERT_TRUE(s.write_all(&n, 4));
         },
         0, ErrorKind::InvalidData, "message of 4294967295 bytes exceeds the limit of 4113 bytes"},
    };
    for (RecordCipher cipher : CIPHERS) {
        if (!can_run(cipher)) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(cipher_name(cipher)) + " " + c.name);
            auto p = test::loopback_pair();
            auto w = RecordWriter::create(key_of(4), cipher);
            auto r = RecordReader::create(key_of(4), w->header(), cipher);
            ASSERT_TRUE(w && r);
            c.send(p.client, *w);
            p.client.close();
            std::size_t delivered = 0;
            std::string error;
            ErrorKind kind = ErrorKind::Other;
            for (;;) {
                auto o = r->recv(p.server, 4096);
                if (!o) {
                    error = o.error().message;
                    kind = o.error().kind;
                    break;
                }
                if (o->end) break;
                ++delivered;
            }
            EXPECT_EQ(delivered, c.delivered);
            EXPECT_EQ(error, c.error);
            if (!c.error.empty()) {
                EXPECT_EQ(kind, c.kind);
            }
        }
    }
}

}  // namespace
}  // namespace rd::secure
