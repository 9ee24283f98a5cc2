// A session's own loop: Hello, the input reader, then the paced steps of the stream, with the
// slow-link plan, until the session ends. While its link keeps up, the loop parks the session
// in a group (session_group.cpp) and goes on from where the group hands it back.
#include "session/session.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "protocol/secure_messages.h"
#include "protocol/wire.h"
#include "session/clipboard_mailbox.h"
#include "session/input_reader.h"
#include "session/session_group.h"
#include "session/stream_steps.h"

namespace rd {

namespace {

// The loop of one session from its first Frame on; returns the error that ends it. With
// `clipboard`, the host's clipboard texts are sent as they come, between Frames.
Error stream_frames(SessionStream& s, LatestFrame& latest, ClipboardMailbox* clipboard) {
    const SessionDeps& deps = s.deps;
    GroupMember member(s);
    bool held_back = false;  // tiles still to send: the next poll goes on without a new capture
    bool may_join = false;
    for (;;) {
        // 0. A link that took the last Frame in good time is served by a group, with the
        //    others, until it has to go on alone again. Parked here, the session holds no
        //    capture and no step beside the frame its viewer has.
        if (may_join) {
            may_join = false;
            // A link that keeps up lets the group's writes leave at once.
            if (auto l = follow_unsent_limit(s); !l) return l.error();
            Handback back = park(*deps.groups, member, latest);
            if (back.error) return *back.error;
            if (back.frame) {
                PartialFrame& f = *back.frame;
                // The link is measured afresh from the write the group began.
                s.meter.restart(f.write_start);
                if (!f.lead.empty()) {
                    if (auto w = write_frame(s, f.lead, f.lead_written, f.write_start); !w)
                        return w.error();
                    ++s.counters.frames;
                }
                if (auto w = write_frame(s, f.step->payload, f.written, f.write_start); !w)
                    return w.error();
                s.meter.wrote_frame(f.step->payload.size(), f.write_start);
                ++s.counters.frames;
                viewer_holds_capture(s, std::move(f.capture), f.sequence);
            }
        }

        // 1. Something to send: a new capture, or busy tiles held back from the last poll.
        bool news = true;
        if (!held_back) {
            std::unique_lock lock(latest.mutex);
            latest.changed.wait(
                lock, [&] { return has_news(s, latest) || (clipboard && clipboard->pending()); });
            news = has_news(s, latest);
        }
        if (viewer_gone(s)) return s.end.error;
        if (clipboard) {
            if (auto text = clipboard->take()) {
                const auto record = encode_record(HostRecord{ClipboardText{std::move(*text)}});
                if (auto w = write_frame(s, record, 0, s.clock.now()); !w) return w.error();
                ++s.counters.clipboard_sent;
            }
            if (!news) continue;
        }
        ++s.counters.wakeups;

        // 2. The link has taken what was written before (all but the unsent limit), so the
        //    next Frame is made of the freshest capture instead of queueing behind the last.
        const auto drain_start = s.clock.now();
        auto writable = s.writer.wait_writable(std::chrono::milliseconds(0));
        if (!writable) return writable.error();
        const bool link_waited = !*writable;
        if (link_waited) {
            writable = s.writer.wait_writable(deps.write_timeout);
            if (!writable) return writable.error();
            if (!*writable) return no_progress_error(deps.write_timeout);
        }
        s.meter.drained(drain_start, link_waited, s.last_poll.has_value());
        //    What waits unsent follows the link: on a slow one, a few milliseconds of it.
        if (auto l = follow_unsent_limit(s); !l) return l.error();

        // 3. Frames start at least FRAME_INTERVAL apart.
        if (s.last_poll) wait_frame_interval(deps, s.clock, *s.last_poll);
        note_poll(s, s.clock.now());

        // 4. The latest capture. The viewer's screen has the session's size; a new size needs
        //    a new session.
        const Capture capture = take_capture(latest, s.width, s.height);
        if (capture.new_size) return size_changed_error(s, *capture.new_size);
        if (!capture.pixels) {
            s.last_sequence = capture.sequence;
            continue;
        }
        ++s.counters.polls;

        // 5. The step from what the viewer holds to the capture.
        std::vector<bool> busy;
        auto step = take_step(s, capture, busy);
        if (!step) return step.error();
        const std::vector<Tile>& tiles = (*step)->frame.tiles;

        // 6. On a link that cannot keep up, rarely changed tiles go ahead of the busy area, and
        //    a large busy area goes in parts; the rest follows at the next polls, each made of
        //    the capture of its time against what the viewer then holds, so nothing is lost.
        const FramePlan plan = s.planner.plan(tiles, busy, (*step)->payload.size(), s.meter.bound(),
                                              s.meter.rate(), s.previous != nullptr);
        //    On a link that keeps up, rarely changed tiles go in a small Frame just before the
        //    step's, so a small change does not wait for a large busy area to cross the link.
        if (plan.kind == FramePlan::Kind::Lead) {
            if (auto w = write_frame(s, tiles_payload(tiles, plan.tiles), 0, s.clock.now()); !w)
                return w.error();
            s.meter.wrote_part(plan.bytes);
            ++s.counters.frames;
            ++s.counters.ahead;
        } else if (plan.kind != FramePlan::Kind::Whole) {
            const auto write_start = s.clock.now();
            if (auto w = write_frame(s, tiles_payload(tiles, plan.tiles), 0, write_start); !w)
                return w.error();
            s.meter.wrote_part(plan.bytes);
            viewer_holds_tiles(s, tiles, plan.tiles, capture.pixels);
            held_back = true;
            ++s.counters.frames;
            ++(plan.kind == FramePlan::Kind::Ahead ? s.counters.ahead : s.counters.parts);
            continue;
        }
        held_back = false;

        if (!tiles.empty()) {
            const auto write_start = s.clock.now();
            if (auto w = write_frame(s, (*step)->payload, 0, write_start); !w) return w.error();
            s.meter.wrote_frame((*step)->payload.size(), write_start);
            ++s.counters.frames;
        }
        // An identical frame sends nothing but still becomes the previous frame.
        viewer_holds_capture(s, capture.pixels, capture.sequence);

        // A link that took the Frame in good time joins a group at the next pass.
        may_join = deps.groups && deps.encodes && !s.meter.bound() && s.previous_sequence != 0;
    }
}

}  // namespace

SessionDeps default_session_deps() {
    SessionDeps deps;
    deps.create_injector = [] { return create_injector(); };
    deps.create_clipboard = [](ClipboardEvents events) {
        return start_clipboard(std::move(events));
    };
    deps.sleep = [](std::chrono::nanoseconds d) { precise_sleep(d); };
    return deps;
}

Error run_session(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms) {
    return run_session(std::move(stream), std::move(latest), perms, default_session_deps());
}

namespace {

Error serve(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms,
            const SessionDeps& deps, std::optional<secure::SecureSession> records) {
    // Small writes (the frame header, small frames) leave at once.
    if (auto s = stream.set_nodelay(true); !s) return s.error();
    // Best effort: without keepalive only a closed connection is noticed, not a vanished one.
    (void)stream.set_keepalive(SESSION_KEEPALIVE);
    if (auto s = stream.set_write_timeout(deps.write_timeout); !s) return s.error();
    // Until the link is measured; the session follows it from then on (LinkMeter).
    if (auto s = stream.limit_unsent(UNSENT_MAX); !s) return s.error();
    auto writer = stream.duplicate();
    if (!writer) return writer.error();

    std::uint64_t width = 0;
    std::uint64_t height = 0;
    {
        std::lock_guard lock(latest->mutex);
        width = latest->width;
        height = latest->height;
    }

    ServerMsg hello{ServerMsg::Hello{static_cast<std::uint32_t>(width),
                                     static_cast<std::uint32_t>(height), perms}};
    if (records) {
        if (auto s = records->writer.send(*writer, encode_payload(hello)); !s) return s.error();
    } else if (auto s = send_msg(*writer, hello); !s) {
        return s.error();
    }

    auto counters = deps.counters ? deps.counters : std::make_shared<SessionCounters>();
    // The clipboard, when both sides share it: the agent lives as long as the session or its
    // reader, whichever ends last.
    std::shared_ptr<ClipboardMailbox> mailbox;
    std::shared_ptr<Clipboard> agent_held;
    ClipboardSink to_clipboard;
    if (records && records->common.has(secure::Feature::Clipboard) && deps.create_clipboard) {
        mailbox = std::make_shared<ClipboardMailbox>();
        ClipboardEvents events;
        events.changed = [mailbox, latest](std::string text) {
            mailbox->post(std::move(text), *latest);
        };
        events.too_large = [] { print_line(HOST_CLIPBOARD_TOO_LARGE); };
        auto agent = deps.create_clipboard(std::move(events));
        if (!agent) {
            print_line("HOST: буфер обмена недоступен (" + agent.error().message + ").");
            mailbox = nullptr;
        } else {
            std::shared_ptr<Clipboard> shared = std::move(*agent);
            const bool control = perms.control;
            to_clipboard = [shared, control, counters](ClipboardText t) {
                if (!control) return;
                shared->set_text(std::move(t.text));
                ++counters->clipboard_received;
            };
            agent_held = shared;
        }
    }

    auto end = std::make_shared<ReaderEnd>();
    std::optional<secure::RecordReader> input_records;
    secure::Capabilities common;
    if (records) {
        input_records.emplace(std::move(records->reader));
        common = records->common;
    }
    start_input_reader(std::move(stream), width, height, perms.control, deps.create_injector, end,
                       latest, std::move(input_records), std::move(common),
                       std::move(to_clipboard));

    SessionStream s(deps, *writer, *end, *counters, width, height);
    if (records) s.records = &records->writer;
    const Error why = stream_frames(s, *latest, mailbox.get());
    // A secure stream ends with its authenticated end, so the viewer can tell a session that
    // ended from one cut off on the way (best effort: the link may be gone).
    if (records && !viewer_gone(s)) (void)records->writer.send_end(*writer);
    // Every way out ends the connection, both directions: the reader stops injecting and ends
    // instead of driving a screen nobody sees for a viewer that would wait for ever, and the
    // viewer sees the end of the stream.
    end->stop.store(true, std::memory_order_release);
    writer->shutdown_both();
    return why;
}

}  // namespace

Error run_session(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms,
                  const SessionDeps& deps) {
    return serve(std::move(stream), std::move(latest), perms, deps, std::nullopt);
}

Error run_session(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms,
                  const SessionDeps& deps, secure::SecureSession records) {
    SessionDeps own = deps;
    own.groups = nullptr;
    return serve(std::move(stream), std::move(latest), perms, own, std::move(records));
}

}  // namespace rd
