#include "session/input_reader.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "protocol/frame.h"
#include "protocol/secure_messages.h"
#include "protocol/wire.h"
#include "session/spawn.h"

namespace rd {

namespace {

// Input is small (pointer moves, keys, typed text): reads go through a small buffer on the
// stack, and what waits for the rest of its message is kept, so an idle session holds next to
// nothing here.
constexpr std::size_t READ_CHUNK = 4 * 1024;
// Past this, the kept bytes' buffer is given back once it is empty again.
constexpr std::size_t KEPT_CAPACITY = 64 * 1024;

Error end_of_stream() { return Error{ErrorKind::UnexpectedEof, "failed to fill whole buffer", 0}; }

// The viewer's bytes as they arrive, cut into framed messages.
class InputStream {
public:
    InputStream(Stream& stream, const ReaderEnd& end, secure::RecordReader* records)
        : stream_(stream), end_(end), records_(records) {}

    // A record that failed to open (or came after the stream's end): the session ends.
    bool record_failed() const { return record_failed_; }

    // Waits for input, reads what has arrived and appends it. Fails at the end of the stream
    // or on a socket error; false when the session has stopped.
    Result<bool> read_more() {
        for (;;) {
            if (end_.stop.load(std::memory_order_acquire)) return false;
            if (READER_WAKE_SLICE.count() == 0) {
                if (auto w = stream_.wait_for_input(); !w) return fail(w.error());
                break;
            }
            auto ready = stream_.wait_readable(READER_WAKE_SLICE);
            if (!ready) return fail(ready.error());
            if (*ready) break;
        }
        if (end_.stop.load(std::memory_order_acquire)) return false;
        std::uint8_t chunk[READ_CHUNK];
        auto n = stream_.read_some(chunk, sizeof chunk);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(end_of_stream());
        buffer_.insert(buffer_.end(), chunk, chunk + *n);
        return true;
    }

    // The payload of the next whole message, when it has all arrived. A length above the cap
    // fails with kind InvalidData, before its payload is read.
    Result<std::optional<std::vector<std::uint8_t>>> next() {
        if (buffer_.size() - start_ < FRAME_HEADER_SIZE)
            return std::optional<std::vector<std::uint8_t>>{};
        const std::uint64_t cap = records_
                                      ? secure::RecordReader::max_record(VIEWER_RECORD_MAX_PAYLOAD)
                                      : CLIENT_MSG_MAX_PAYLOAD;
        auto length = parse_frame_header(std::span<const std::uint8_t, FRAME_HEADER_SIZE>(
                                             buffer_.data() + start_, FRAME_HEADER_SIZE),
                                         cap);
        if (!length) {
            record_failed_ = records_ != nullptr;
            return fail(length.error());
        }
        if (buffer_.size() - start_ < frame_size(*length))
            return std::optional<std::vector<std::uint8_t>>{};
        const auto* p = buffer_.data() + start_ + FRAME_HEADER_SIZE;
        std::vector<std::uint8_t> payload;
        if (records_) {
            auto opened = records_->open(std::span<const std::uint8_t>(p, *length));
            if (!opened) {
                record_failed_ = true;
                return fail(opened.error());
            }
            // The authenticated end: the viewer left on purpose.
            if (opened->end) return fail(end_of_stream());
            payload.assign(opened->message.begin(), opened->message.end());
        } else {
            payload.assign(p, p + *length);
        }
        start_ += frame_size(*length);
        // Consumed bytes are dropped once they are most of the buffer.
        if (start_ * 2 >= buffer_.size()) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
            if (buffer_.empty() && buffer_.capacity() > KEPT_CAPACITY) buffer_.shrink_to_fit();
        }
        return std::optional<std::vector<std::uint8_t>>(std::move(payload));
    }

    // Drops what has arrived (once input has stopped).
    void discard() {
        buffer_.clear();
        start_ = 0;
    }

private:
    Stream& stream_;
    const ReaderEnd& end_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    secure::RecordReader* records_ = nullptr;
    bool record_failed_ = false;
};

Error feature_not_agreed(const char* what) {
    return Error{ErrorKind::InvalidData,
                 std::string(what) + " outside the features agreed for this session", 0};
}

// One input message, decoded: a plain session's ClientMsg, or what a secure session's record
// carries. Messages of a feature the session did not agree on (or, for the clipboard, has no
// clipboard for) fail as malformed.
Result<ViewerRecord> decode_input(std::span<const std::uint8_t> payload, bool secure,
                                  const secure::Capabilities& common, bool clipboard) {
    if (!secure) {
        auto msg = decode_client_msg(payload);
        if (!msg) return fail(msg.error());
        return ViewerRecord{std::move(*msg)};
    }
    auto record = decode_viewer_record(payload);
    if (!record) return fail(record.error());
    if (std::holds_alternative<PhysicalKey>(record->value) &&
        !common.has(secure::Feature::FullKeyboard))
        return fail(feature_not_agreed("a physical key"));
    if (std::holds_alternative<ClipboardText>(record->value) &&
        !(clipboard && common.has(secure::Feature::Clipboard)))
        return fail(feature_not_agreed("the clipboard's text"));
    return record;
}

void read_input(Stream stream, std::uint64_t width, std::uint64_t height, bool control,
                const InjectorFactory& create_injector, const std::shared_ptr<ReaderEnd>& end,
                const std::shared_ptr<LatestFrame>& latest,
                std::optional<secure::RecordReader> records, const secure::Capabilities& common,
                const ClipboardSink& clipboard) {
    const bool secure = records.has_value();
    InputStream input(stream, *end, records ? &*records : nullptr);
    Error error;
    bool input_stopped = true;  // input ended while the connection is still up
    bool stopped = false;       // the session has ended
    if (auto injector = create_injector(); injector) {
        for (;;) {
            auto payload = input.next();
            if (!payload) {
                error = std::move(payload.error());
                break;
            }
            if (!*payload) {
                // The session's thread writes Frames on this connection all the while: the
                // reader waits for input in the way that does not wake it at each of their ACKs.
                auto more = input.read_more();
                if (!more) {
                    error = std::move(more.error());
                    break;
                }
                if (!*more) {
                    stopped = true;
                    break;
                }
                continue;
            }
            auto msg = decode_input(**payload, secure, common, static_cast<bool>(clipboard));
            if (!msg) {
                error = std::move(msg.error());
                break;
            }
            // Nothing is injected once the session has ended. A failed injection is ignored;
            // the next message is read.
            if (end->stop.load(std::memory_order_acquire)) {
                stopped = true;
                break;
            }
            if (const auto* m = std::get_if<ClientMsg>(&msg->value)) {
                if (control) (void)(*injector)->inject_event(m->input, width, height);
            } else if (const auto* k = std::get_if<PhysicalKey>(&msg->value)) {
                if (control) (void)(*injector)->inject_key(k->code, k->down);
            } else if (auto* c = std::get_if<ClipboardText>(&msg->value)) {
                clipboard(std::move(*c));  // the sink decides whether a view-only viewer's counts
            }
        }
        // A malformed message ends the viewer's control but not the session: frames go on.
        // A record that fails to open ends the session itself: nothing more is read from a
        // secure stream that lost its integrity.
        input_stopped = !stopped && error.kind == ErrorKind::InvalidData && !input.record_failed();
        // The injector is released here, which lets go of any button and key it still holds.
    }
    // After input has stopped for a reason other than the connection's end (a message that
    // does not decode, or no injector), the reader keeps reading and discarding bytes, only
    // so that it still notices when the viewer leaves.
    while (input_stopped && !stopped) {
        input.discard();
        auto more = input.read_more();
        if (!more) {
            error = std::move(more.error());
            break;
        }
        stopped = !*more;
    }
    if (stopped) error = Error{ErrorKind::Other, "the session has ended", 0};
    end->error = std::move(error);
    end->ended.store(true, std::memory_order_release);
    // The session may be waiting for a frame; taking the lock once orders the store before
    // its next check of `ended`.
    { std::lock_guard lock(latest->mutex); }
    latest->changed.notify_all();
}

}  // namespace

void start_input_reader(Stream stream, std::uint64_t width, std::uint64_t height, bool control,
                        InjectorFactory create_injector, std::shared_ptr<ReaderEnd> end,
                        std::shared_ptr<LatestFrame> latest,
                        std::optional<secure::RecordReader> records, secure::Capabilities common,
                        ClipboardSink clipboard) {
    spawn_detached([stream = std::move(stream), width, height, control,
                    create = std::move(create_injector), end = std::move(end),
                    latest = std::move(latest), records = std::move(records),
                    common = std::move(common), clipboard = std::move(clipboard)]() mutable {
        read_input(std::move(stream), width, height, control, create, end, latest,
                   std::move(records), common, clipboard);
    });
}

}  // namespace rd
