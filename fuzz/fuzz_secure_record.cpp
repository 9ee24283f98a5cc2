// The record decoder on arbitrary bytes: the input is cut into records (a 2-byte length, then
// that many bytes, repeated) and each is opened in turn by one reader. Nothing a fuzzer can
// forge opens as a message; and the input sealed as one record opens back to itself.
#include <cstdio>
#include <cstdlib>

#include "secure/records.h"

using namespace rd::secure;

namespace {

const RecordKey KEY = [] {
    RecordKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + 1);
    return k;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto w = RecordWriter::create(KEY);
    if (!w) std::abort();
    auto r = RecordReader::create(KEY, w->header());
    if (!r) std::abort();
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        const std::size_t n = std::min<std::size_t>(data[pos] | data[pos + 1] << 8, size - pos - 2);
        auto o = r->open(ByteView(data + pos + 2, n));
        pos += 2 + n;
        if (!o) break;
        if (!o->end) {
            std::fprintf(stderr, "a forged record opened\n");
            std::abort();
        }
    }

    auto r2 = RecordReader::create(KEY, w->header());
    auto sealed = w->seal(ByteView(data, size));
    const Bytes rec(sealed.begin(), sealed.end());
    auto o = r2->open(rec);
    if (!o || o->end || !std::equal(o->message.begin(), o->message.end(), data, data + size) ||
        o->message.size() != size) {
        std::fprintf(stderr, "a sealed record did not open to its message\n");
        std::abort();
    }
    return 0;
}
