#pragma once
// The steps of streaming to one viewer, written once and called by both drivers: a session's
// own loop (session.cpp) and its group's leader (session_group.cpp). The drivers decide who
// waits and who writes; what each step does, and what the stream's state must hold for it,
// lives here.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "capture/capture.h"
#include "platform/net.h"
#include "secure/records.h"
#include "session/input_reader.h"
#include "session/link_meter.h"
#include "session/planner.h"
#include "session/session.h"
#include "session/shared_encodes.h"
#include "session/tile_history.h"

namespace rd {

using FrameRef = std::shared_ptr<const std::vector<std::uint8_t>>;
using TimePoint = std::chrono::steady_clock::time_point;

// One session's stream. Its own thread keeps it, and its group's leader while it is parked.
struct SessionStream {
    SessionStream(const SessionDeps& deps, Stream& writer, const ReaderEnd& end,
                  SessionCounters& counters, std::uint64_t width, std::uint64_t height);

    const SessionDeps& deps;
    Clock& clock;
    Stream& writer;
    const ReaderEnd& end;
    SessionCounters& counters;
    const std::uint64_t width, height;

    // What the viewer holds: the captured frame last sent, shared with the capture and the
    // other sessions (no copy), or a frame of this session's own after tiles went ahead.
    // Null before the first Frame.
    FrameRef previous;
    std::uint64_t previous_sequence = 0;  // the capture `previous` is; 0 when it is none
    std::uint64_t last_sequence = 0;      // the sequence of the last capture taken
    std::optional<TimePoint> last_poll;

    TileHistory history;
    LinkMeter meter;
    // What the socket lets wait unsent now (LinkMeter::unsent_limit), as last set on it.
    std::size_t unsent_limit = UNSENT_MAX;
    FramePlanner planner;
    // A secure session's outgoing records: every Frame is sealed into one record before it is
    // written. Null for a plain session.
    secure::RecordWriter* records = nullptr;
};

// Step 1, with the LatestFrame's mutex held: whether the session has something to wait for no
// longer (a capture it has not taken, or its viewer gone).
bool viewer_gone(const SessionStream& s);
bool has_news(const SessionStream& s, const LatestFrame& latest);

// After the link meter has heard of a wait or a Frame: the socket lets as much wait unsent as
// the meter says for the link as it is now.
Status follow_unsent_limit(SessionStream& s);

// Step 3: sleeps until FRAME_INTERVAL has passed since the session's last poll (none: at
// once); then records the poll starting at `poll_start`.
void wait_frame_interval(const SessionDeps& deps, Clock& clock, TimePoint last_poll);
void note_poll(SessionStream& s, TimePoint poll_start);

// Step 4: the latest capture, by reference, taken under the LatestFrame's mutex. `pixels` is
// null when the record holds no frame of the session's size; `new_size` is set when the screen
// has another size now, which needs a new session.
struct Capture {
    std::uint64_t sequence = 0;
    FrameRef pixels;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> new_size;
};
Capture take_capture(LatestFrame& latest, std::uint64_t width, std::uint64_t height);
Error size_changed_error(const SessionStream& s, std::pair<std::uint64_t, std::uint64_t> size);

// Step 5: the tiles that differ between what the viewer holds and `capture`, encoded once for
// every session that takes the same step (through SessionDeps::encodes, and `known`: steps the
// caller already holds, by the sequence they start from). The step's tiles are recorded in the
// session's history; `busy` receives which of them are busy.
//    While the link is the bottleneck the host has CPU to spare and the link has none:
//    LZ4 HC on a few threads spends some of it on fewer bytes (same block format). A session
//    on a fast link that takes the same shared step gets those bytes too.
Result<EncodedStepRef> take_step(
    SessionStream& s, const Capture& capture, std::vector<bool>& busy,
    const std::vector<std::pair<std::uint64_t, EncodedStepRef>>* known = nullptr);

// After the whole Frame of a step has been written (or a step without tiles): the viewer holds
// the capture.
void viewer_holds_capture(SessionStream& s, FrameRef capture, std::uint64_t sequence);
// After some of a step's tiles have been written (FramePlan's Ahead and Part): the viewer holds
// a screen of the session's own.
void viewer_holds_tiles(SessionStream& s, const std::vector<Tile>& tiles,
                        const std::vector<std::size_t>& sent, const FrameRef& capture);

// The payload of a Frame of some of a step's tiles (`which`: indices into `tiles`, in order).
std::vector<std::uint8_t> tiles_payload(const std::vector<Tile>& tiles,
                                        const std::vector<std::size_t>& which);

// The last step: writes the rest of a Frame whose payload is `payload`, `done` of its bytes
// (its header first) already written, by its deadline: the whole Frame must have been taken by
// the link within the session's write_timeout of `write_start`, or the session ends with
// "the viewer took no data for N ms". A viewer that takes a few bytes now and then does not
// hold the session longer: the deadline is the Frame's, not each write call's. Where writes
// that never wait are not available (Windows), the Frame goes in one blocking send, which the
// socket's send timeout (set to write_timeout) bounds as a whole.
Status write_frame(SessionStream& s, std::span<const std::uint8_t> payload, std::size_t done,
                   TimePoint write_start);
Error no_progress_error(std::chrono::milliseconds timeout);

// A session in a group may be handed back to its own loop with a Frame still partly written.
struct PartialFrame {
    EncodedStepRef step;
    std::size_t written = 0;  // bytes of the frame (its header first) already written
    TimePoint write_start;
    FrameRef capture;
    std::uint64_t sequence = 0;
    // A small Frame of the step's rarely changed tiles that goes before it (FramePlan's Lead),
    // `lead_written` of its bytes already written; empty when there is none.
    std::vector<std::uint8_t> lead;
    std::size_t lead_written = 0;
};

}  // namespace rd
