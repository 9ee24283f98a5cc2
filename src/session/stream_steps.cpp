#include "session/stream_steps.h"

#include <cstring>
#include <span>
#include <string>

#include "protocol/frame.h"
#include "protocol/wire.h"

namespace rd {

namespace {

std::string size_text(std::uint64_t w, std::uint64_t h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

}  // namespace

SessionStream::SessionStream(const SessionDeps& deps_, Stream& writer_, const ReaderEnd& end_,
                             SessionCounters& counters_, std::uint64_t width_,
                             std::uint64_t height_)
    : deps(deps_),
      clock(deps_.clock ? *deps_.clock : system_clock()),
      writer(writer_),
      end(end_),
      counters(counters_),
      width(width_),
      height(height_),
      history(width_, height_),
      meter(clock),
      planner(width_) {}

bool viewer_gone(const SessionStream& s) { return s.end.ended.load(std::memory_order_acquire); }

bool has_news(const SessionStream& s, const LatestFrame& latest) {
    return viewer_gone(s) || s.last_sequence != latest.sequence;
}

Status follow_unsent_limit(SessionStream& s) {
    const std::size_t limit = s.meter.unsent_limit();
    if (limit == s.unsent_limit) return {};
    if (auto set = s.writer.limit_unsent(limit); !set) return set;
    s.unsent_limit = limit;
    return {};
}

void wait_frame_interval(const SessionDeps& deps, Clock& clock, TimePoint last_poll) {
    // A sleep may end a little early by this clock (timers of other resolutions), so the
    // remainder is checked again.
    for (;;) {
        const auto left = last_poll + FRAME_INTERVAL - clock.now();
        if (left <= std::chrono::nanoseconds(0)) return;
        deps.sleep(left);
    }
}

void note_poll(SessionStream& s, TimePoint poll_start) {
    if (s.last_poll) {
        const std::int64_t gap =
            std::chrono::duration_cast<std::chrono::nanoseconds>(poll_start - *s.last_poll).count();
        std::int64_t seen = s.counters.min_poll_gap.load();
        while (gap < seen && !s.counters.min_poll_gap.compare_exchange_weak(seen, gap)) {
        }
    }
    s.last_poll = poll_start;
}

Capture take_capture(LatestFrame& latest, std::uint64_t width, std::uint64_t height) {
    Capture c;
    std::lock_guard lock(latest.mutex);
    c.sequence = latest.sequence;
    if (latest.width != width || latest.height != height) {
        c.new_size.emplace(latest.width, latest.height);
    } else if (latest.pixels && latest.pixels->size() == width * height * 4) {
        c.pixels = latest.pixels;
    }
    return c;
}

Error size_changed_error(const SessionStream& s, std::pair<std::uint64_t, std::uint64_t> size) {
    return Error{ErrorKind::Other,
                 "screen size changed from " + size_text(s.width, s.height) + " to " +
                     size_text(size.first, size.second),
                 0};
}

Result<EncodedStepRef> take_step(
    SessionStream& s, const Capture& capture, std::vector<bool>& busy,
    const std::vector<std::pair<std::uint64_t, EncodedStepRef>>* known) {
    EncodedStepRef step;
    if (known) {
        for (const auto& [from, k] : *known) {
            if (from == s.previous_sequence) step = k;
        }
    }
    if (step) {
        ++s.counters.shared;
    } else {
        auto encode = [&]() -> Result<EncodedStepRef> {
            ++s.counters.encodes;
            EncodeOptions options;
            if (s.meter.bound()) options = SLOW_LINK_ENCODING;
            return make_step(
                encode_frame(s.previous ? std::optional<std::span<const std::uint8_t>>(*s.previous)
                                        : std::nullopt,
                             *capture.pixels, s.width, s.height, options));
        };
        // A screen of the session's own (tiles went ahead) is no captured frame, so no other
        // session can be at that point: its steps are not shared.
        const bool shareable = s.deps.encodes && (!s.previous || s.previous_sequence != 0);
        bool shared = false;
        auto made = shareable
                        ? s.deps.encodes->get(s.previous_sequence, capture.sequence, encode, shared)
                        : encode();
        if (!made) return fail(made.error());
        if (shared) ++s.counters.shared;
        step = std::move(*made);
    }
    s.last_sequence = capture.sequence;
    busy = s.history.record(step->frame.tiles);
    return step;
}

void viewer_holds_capture(SessionStream& s, FrameRef capture, std::uint64_t sequence) {
    s.previous = std::move(capture);
    s.previous_sequence = sequence;
}

void viewer_holds_tiles(SessionStream& s, const std::vector<Tile>& tiles,
                        const std::vector<std::size_t>& sent, const FrameRef& capture) {
    auto out = std::make_shared<std::vector<std::uint8_t>>(*s.previous);
    for (std::size_t i : sent) {
        const Tile& t = tiles[i];
        for (std::uint32_t row = 0; row < t.h; ++row) {
            const std::size_t at = ((std::size_t{t.y} + row) * s.width + t.x) * 4;
            std::memcpy(out->data() + at, capture->data() + at, std::size_t{t.w} * 4);
        }
    }
    s.previous = std::move(out);
    s.previous_sequence = 0;
}

std::vector<std::uint8_t> tiles_payload(const std::vector<Tile>& tiles,
                                        const std::vector<std::size_t>& which) {
    ServerMsg some{ServerMsg::Frame{}};
    auto& frame = std::get<ServerMsg::Frame>(some.value);
    for (std::size_t i : which) frame.tiles.push_back(tiles[i]);
    return encode_payload(some);
}

Error no_progress_error(std::chrono::milliseconds timeout) {
    return Error{ErrorKind::Other,
                 "the viewer took no data for " + std::to_string(timeout.count()) + " ms", 0};
}

Status write_frame(SessionStream& s, std::span<const std::uint8_t> payload, std::size_t done,
                   TimePoint write_start) {
    if (s.records) {
        // A record is sealed and written whole by this call: a secure session never hands a
        // partly written Frame over (it never joins a group).
        if (done != 0) return fail(ErrorKind::Other, "a secure Frame cannot be resumed");
        payload = s.records->seal(payload);
    }
    if constexpr (!TRY_WRITE_SUPPORTED) {
        auto sent = send_frame_rest(s.writer, payload, done);
        // The send timeout ran out: said as the deadline is said elsewhere.
        if (!sent && sent.error().kind == ErrorKind::Os &&
            sent.error().message == "write timed out")
            return fail(no_progress_error(s.deps.write_timeout));
        return sent;
    } else {
        const auto deadline = write_start + s.deps.write_timeout;
        const std::size_t total = frame_size(payload.size());
        while (done < total) {
            auto n = try_send_frame(s.writer, payload, done);
            if (!n) return fail(n.error());
            done += *n;
            if (done == total) break;
            const auto now = s.clock.now();
            if (now >= deadline) return fail(no_progress_error(s.deps.write_timeout));
            auto w = s.writer.wait_writable(
                std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
            if (!w) return fail(w.error());
        }
        return {};
    }
}

}  // namespace rd
