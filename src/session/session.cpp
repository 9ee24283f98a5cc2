// The streaming session loop and its input reader thread.
#include "session/session.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec/tile.h"
#include "platform/clock.h"
#include "protocol/wire.h"
#include "session/spawn.h"

namespace rd {

namespace {

// Set once by the input reader when the viewer's side of the connection has ended (end of the
// stream or a socket error), read by the session loop at every poll. `error` is written before
// `ended` is stored and never after, so the loop may read it once it sees `ended`.
struct ReaderEnd {
    std::atomic<bool> ended{false};
    Error error;
};

using InjectorFactory = std::function<Result<std::unique_ptr<InputInjector>>()>;

// After input has stopped for a reason other than the connection's end (a message that does
// not decode, or no injector), the reader keeps reading and discarding bytes, only so that it
// still notices when the viewer leaves.
Error discard_until_end(Stream& stream) {
    std::vector<std::uint8_t> sink(64 * 1024);
    for (;;) {
        if (auto w = stream.wait_for_input(); !w) return w.error();
        auto n = stream.read_some(sink.data(), sink.size());
        if (!n) return n.error();
        if (*n == 0) return Error{ErrorKind::UnexpectedEof, "failed to fill whole buffer", 0};
    }
}

void read_input(Stream stream, std::uint64_t width, std::uint64_t height, bool control,
                const InjectorFactory& create_injector, const std::shared_ptr<ReaderEnd>& end,
                const std::shared_ptr<LatestFrame>& latest) {
    Error error;
    bool input_stopped = true;  // input ended while the connection is still up
    if (auto injector = create_injector(); injector) {
        for (;;) {
            // The session's thread writes Frames on this connection all the while: the reader
            // waits for input in the way that does not wake it at each of their ACKs.
            if (auto w = stream.wait_for_input(); !w) {
                error = std::move(w.error());
                break;
            }
            auto msg = recv_client_msg(stream);
            if (!msg) {
                error = std::move(msg.error());
                break;
            }
            // A failed injection is ignored; the next message is read.
            if (control) (void)(*injector)->inject_event(msg->input, width, height);
        }
        // A malformed message ends the viewer's control but not the session: frames go on.
        input_stopped = error.kind == ErrorKind::InvalidData;
        // The injector is released here, which lets go of any button it still holds.
    }
    if (input_stopped) error = discard_until_end(stream);
    end->error = std::move(error);
    end->ended.store(true, std::memory_order_release);
    // The session loop may be waiting for a frame; taking the lock once orders the store
    // before its next check of `ended`.
    { std::lock_guard lock(latest->mutex); }
    latest->changed.notify_all();
}

std::string size_text(std::uint64_t w, std::uint64_t h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

using FrameRef = std::shared_ptr<const std::vector<std::uint8_t>>;
using SteadyClock = std::chrono::steady_clock;

// When each tile last changed, counted in encodes, and in how many encodes in a row. A tile
// that changed in each of the two encodes before this one is "busy" (an animation, a video);
// any other is a rare change (a pointer, a typed letter, a marker), worth sending ahead of the
// busy area on a slow link. Two in a row, not one: on a slow link polls are far apart, and a
// small change made now and then may well fall into two polls that follow each other.
class TileHistory {
public:
    TileHistory(std::uint64_t width, std::uint64_t height)
        : tiles_x_((width + TILE_SIZE - 1) / TILE_SIZE),
          tiles_(tiles_x_ * ((height + TILE_SIZE - 1) / TILE_SIZE)) {}

    // Marks a new encode whose changed tiles are `tiles`; returns, per tile, whether it was busy.
    std::vector<bool> record(const std::vector<Tile>& tiles) {
        ++encode_;
        std::vector<bool> busy(tiles.size());
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            Seen& seen = tiles_[index(tiles[i])];
            const bool follows = seen.at != 0 && seen.at + 1 == encode_;
            busy[i] = follows && seen.run >= 2;
            seen.run = follows ? seen.run + 1 : 1;
            seen.at = encode_;
        }
        return busy;
    }

private:
    struct Seen {
        std::uint64_t at = 0;   // the last encode that changed the tile; 0: none
        std::uint64_t run = 0;  // encodes in a row, up to `at`, that changed it
    };
    std::size_t index(const Tile& t) const {
        return (t.y / TILE_SIZE) * tiles_x_ + t.x / TILE_SIZE;
    }
    std::uint64_t tiles_x_;
    std::vector<Seen> tiles_;
    std::uint64_t encode_ = 0;
};

// `frame` with the pixels of `tiles` taken from `source`: what the viewer holds once it has
// applied those tiles.
FrameRef with_tiles(const std::vector<std::uint8_t>& frame, const std::vector<std::uint8_t>& source,
                    std::uint64_t width, const std::vector<const Tile*>& tiles) {
    auto out = std::make_shared<std::vector<std::uint8_t>>(frame);
    for (const Tile* t : tiles) {
        for (std::uint32_t row = 0; row < t->h; ++row) {
            const std::size_t at = ((std::size_t{t->y} + row) * width + t->x) * 4;
            std::memcpy(out->data() + at, source.data() + at, std::size_t{t->w} * 4);
        }
    }
    return out;
}

Error no_progress_error(std::chrono::milliseconds timeout) {
    return Error{ErrorKind::Other,
                 "the viewer took no data for " + std::to_string(timeout.count()) + " ms", 0};
}

// Sleeps until FRAME_INTERVAL has passed since `last_poll`. A sleep may end a little early by
// this clock (timers of other resolutions), so the remainder is checked again.
void wait_frame_interval(const SessionDeps& deps, SteadyClock::time_point last_poll) {
    for (;;) {
        const auto left = last_poll + FRAME_INTERVAL - SteadyClock::now();
        if (left <= std::chrono::nanoseconds(0)) return;
        deps.sleep(left);
    }
}

// Records a poll at `poll_start`: the gap since `last_poll`, if any, into the counters'
// shortest gap; `last_poll` becomes `poll_start`.
void note_poll(SessionCounters& counters, std::optional<SteadyClock::time_point>& last_poll,
               SteadyClock::time_point poll_start) {
    if (last_poll) {
        const std::int64_t gap =
            std::chrono::duration_cast<std::chrono::nanoseconds>(poll_start - *last_poll).count();
        std::int64_t seen = counters.min_poll_gap.load();
        while (gap < seen && !counters.min_poll_gap.compare_exchange_weak(seen, gap)) {
        }
    }
    last_poll = poll_start;
}

// Where a session is in the stream: what its viewer holds and when it last polled. Its own
// loop keeps it, and its group's leader while the session is parked.
struct StreamPoint {
    // What the viewer holds: the captured frame last sent, shared with the capture and the
    // other sessions (no copy), or a frame of this session's own after tiles went ahead.
    FrameRef previous;
    std::uint64_t previous_sequence = 0;  // the capture `previous` is; 0 when it is none
    std::uint64_t last_sequence = 0;      // the sequence of the last capture taken
    std::optional<SteadyClock::time_point> last_poll;
};

// What a session goes on with when its group hands it back.
struct Handback {
    std::optional<Error> error;  // the session ends with it
    bool write_error = false;    // ... after shutting the connection down
    // A Frame the link did not take at once: the session writes the rest (`written` bytes of
    // the frame have gone), then the viewer holds capture `sequence`.
    EncodedStepRef step;
    std::size_t written = 0;
    SteadyClock::time_point write_start;
    FrameRef current;
    std::uint64_t sequence = 0;
};

struct Group;

// A session as its group sees it. Lives on the session's thread; the group refers to it only
// while it is parked.
struct GroupMember {
    Stream* writer = nullptr;
    const ReaderEnd* end = nullptr;
    SessionCounters* counters = nullptr;
    TileHistory* history = nullptr;
    StreamPoint* point = nullptr;
    std::uint64_t width = 0, height = 0;
    // Guarded by the LatestFrame's mutex.
    Group* group = nullptr;
    bool parked = false;
    bool leads = false;
    Handback back;
    std::condition_variable wake;  // waited on with the LatestFrame's mutex
};

struct Group {
    std::uint64_t width = 0, height = 0;
    std::vector<GroupMember*> members;  // the leader among them
};

}  // namespace

class SessionGroups {
public:
    std::list<Group> groups;  // guarded by the LatestFrame's mutex
};

std::shared_ptr<SessionGroups> make_session_groups() {
    if constexpr (!TRY_WRITE_SUPPORTED) return nullptr;
    return std::make_shared<SessionGroups>();
}

namespace {

// Takes the members in `leaving` out of their group and wakes them; called with the
// LatestFrame's mutex held. When the leader is among them, the lead passes to the member that
// has waited longest, or the group ends with no member left. Returns whether `self` still leads.
bool let_go(SessionGroups& groups, Group& group, GroupMember& self,
            std::vector<GroupMember*>& leaving) {
    bool self_left = false;
    for (GroupMember* m : leaving) {
        std::erase(group.members, m);
        m->parked = false;
        m->group = nullptr;
        ++m->counters->left_group;
        if (m == &self) {
            self_left = true;
        } else {
            m->wake.notify_one();
        }
    }
    leaving.clear();
    if (!self_left) return true;
    self.leads = false;
    if (!group.members.empty()) {
        GroupMember* next = group.members.front();
        next->leads = true;
        next->wake.notify_one();
    } else {
        groups.groups.remove_if([&](const Group& g) { return &g == &group; });
    }
    return false;
}

// The group's loop, on its leader's thread, with `lock` holding the LatestFrame's mutex:
// steps 1 to 5 of a session's own loop and its last write, for every member at once, then
// the writing on of Frames that did not leave at once. Returns,
// with the lock held, once the leader itself has left the group.
void lead(SessionGroups& groups, GroupMember& self, LatestFrame& latest,
          std::unique_lock<std::mutex>& lock, const SessionDeps& deps) {
    Group& group = *self.group;
    std::vector<GroupMember*> due;      // members with a new capture to take
    std::vector<GroupMember*> leaving;  // members to hand back at the end of the step
    std::vector<GroupMember*> writing;  // members whose Frame is partly written
    auto leave = [&](GroupMember* m) {
        leaving.push_back(m);
        std::erase(due, m);
    };
    for (;;) {
        // 1. A new capture for some member, or a viewer gone.
        latest.changed.wait(lock, [&] {
            for (const GroupMember* m : group.members) {
                if (m->end->ended.load(std::memory_order_acquire) ||
                    m->point->last_sequence != latest.sequence)
                    return true;
            }
            return false;
        });
        due.clear();
        for (GroupMember* m : group.members) {
            if (m->end->ended.load(std::memory_order_acquire)) {
                leaving.push_back(m);  // its own loop returns the reader's error
            } else if (m->point->last_sequence != latest.sequence) {
                due.push_back(m);
            }
        }
        if (!leaving.empty() && !let_go(groups, group, self, leaving)) return;
        lock.unlock();

        // 2. Each link has taken what was written before; a busy one goes back to wait alone.
        for (GroupMember* m : std::vector(due)) {
            auto writable = m->writer->wait_writable(std::chrono::milliseconds(0));
            if (!writable) {
                m->back.error = std::move(writable.error());
                m->back.write_error = true;
                leave(m);
            } else if (!*writable) {
                leave(m);
            }
        }

        // 3. FRAME_INTERVAL since every due member's last poll.
        std::optional<SteadyClock::time_point> not_before;
        for (const GroupMember* m : due) {
            if (m->point->last_poll && (!not_before || *m->point->last_poll > *not_before))
                not_before = m->point->last_poll;
        }
        if (not_before) wait_frame_interval(deps, *not_before);

        // 4. The latest capture, by reference. A new size sends every member back to end its
        //    session.
        FrameRef current;
        std::uint64_t sequence = 0;
        lock.lock();
        sequence = latest.sequence;
        if (latest.width != group.width || latest.height != group.height) {
            for (GroupMember* m : group.members) {
                if (std::find(leaving.begin(), leaving.end(), m) == leaving.end())
                    leaving.push_back(m);
            }
            due.clear();
        } else if (latest.pixels && latest.pixels->size() == group.width * group.height * 4) {
            current = latest.pixels;
        }
        lock.unlock();
        if (!current) {
            for (GroupMember* m : due) m->point->last_sequence = sequence;
            due.clear();
        }
        const auto poll_start = SteadyClock::now();
        for (GroupMember* m : due) {
            note_poll(*m->counters, m->point->last_poll, poll_start);
            ++m->counters->wakeups;
            ++m->counters->polls;
        }

        // 5. Each member's step, encoded once for all members at the same point (and for any
        //    other session that takes it), then its Frame, written without waiting.
        std::vector<std::pair<std::uint64_t, EncodedStepRef>> steps;  // by the step's start
        for (GroupMember* m : std::vector(due)) {
            StreamPoint& p = *m->point;
            EncodedStepRef step;
            for (const auto& [from, s] : steps) {
                if (from == p.previous_sequence) step = s;
            }
            if (step) {
                ++m->counters->shared;
            } else {
                auto encode = [&]() -> Result<EncodedStepRef> {
                    ++m->counters->encodes;
                    return make_step(
                        encode_frame(std::optional<std::span<const std::uint8_t>>(*p.previous),
                                     *current, group.width, group.height, {}));
                };
                bool shared = false;
                auto made = deps.encodes->get(p.previous_sequence, sequence, encode, shared);
                if (!made) {
                    m->back.error = std::move(made.error());
                    leave(m);
                    continue;
                }
                if (shared) ++m->counters->shared;
                step = *made;
                steps.emplace_back(p.previous_sequence, step);
            }
            m->history->record(step->frame.tiles);
            p.last_sequence = sequence;
            if (!step->frame.tiles.empty()) {
                const auto write_start = SteadyClock::now();
                auto n = try_send_frame(*m->writer, step->payload);
                if (!n) {
                    m->back.error = std::move(n.error());
                    m->back.write_error = true;
                    leave(m);
                    continue;
                }
                if (*n < step->payload.size() + 4) {
                    m->back.step = step;
                    m->back.written = *n;
                    m->back.write_start = write_start;
                    m->back.current = current;
                    m->back.sequence = sequence;
                    writing.push_back(m);
                    continue;
                }
                ++m->counters->frames;
                ++m->counters->grouped;
            }
            // An identical frame sends nothing but still becomes the previous frame.
            p.previous = current;
            p.previous_sequence = sequence;
        }

        // 6. Frames that did not leave at once are written on as their links take them, until
        //    the next step is due; what is still unsent then, its member's thread writes.
        const auto deadline = poll_start + FRAME_INTERVAL;
        while (!writing.empty()) {
            const auto now = SteadyClock::now();
            if (now >= deadline) break;
            std::vector<Stream*> streams;
            for (GroupMember* m : writing) streams.push_back(m->writer);
            const auto ready = wait_any_writable(
                streams, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
            if (!ready) break;
            for (std::size_t i = writing.size(); i-- > 0;) {
                if (!(*ready)[i]) continue;
                GroupMember* m = writing[i];
                Handback& b = m->back;
                auto n = try_send_frame(*m->writer, b.step->payload, b.written);
                if (!n) {
                    b = {};
                    b.error = std::move(n.error());
                    b.write_error = true;
                } else {
                    b.written += *n;
                    if (b.written < b.step->payload.size() + 4) continue;
                    ++m->counters->frames;
                    ++m->counters->grouped;
                    m->point->previous = std::move(b.current);
                    m->point->previous_sequence = b.sequence;
                    b = {};
                }
                writing.erase(writing.begin() + static_cast<std::ptrdiff_t>(i));
                if (m->back.error) leave(m);
            }
        }
        for (GroupMember* m : writing) leave(m);
        writing.clear();
        lock.lock();
        if (!leaving.empty() && !let_go(groups, group, self, leaving)) return;
    }
}

// Parks the session in a group (a new one, which it leads, when none has room) until the
// group hands it back; it may lead the group meanwhile. Returns what the session goes on with.
Handback park(SessionGroups& groups, GroupMember& m, LatestFrame& latest, const SessionDeps& deps) {
    std::unique_lock lock(latest.mutex);
    if (m.end->ended.load(std::memory_order_acquire)) return {};
    Group* group = nullptr;
    for (Group& g : groups.groups) {
        if (g.width == m.width && g.height == m.height && g.members.size() < GROUP_MEMBERS_MAX) {
            group = &g;
            break;
        }
    }
    m.back = {};
    m.parked = true;
    m.leads = group == nullptr;
    if (!group) {
        group = &groups.groups.emplace_back();
        group->width = m.width;
        group->height = m.height;
    }
    m.group = group;
    group->members.push_back(&m);
    // A capture may have come since the session's last one: the leader is to see it now.
    if (!m.leads && m.point->last_sequence != latest.sequence) latest.changed.notify_all();
    for (;;) {
        m.wake.wait(lock, [&] { return !m.parked || m.leads; });
        if (!m.parked) return std::move(m.back);
        lead(groups, m, latest, lock, deps);
    }
}
}  // namespace

SessionDeps default_session_deps() {
    SessionDeps deps;
    deps.create_injector = [] { return create_injector(); };
    deps.sleep = [](std::chrono::nanoseconds d) { precise_sleep(d); };
    return deps;
}

Error run_session(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms) {
    return run_session(std::move(stream), std::move(latest), perms, default_session_deps());
}

Error run_session(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms,
                  const SessionDeps& deps) {
    // Small writes (the frame header, small frames) leave at once.
    if (auto s = stream.set_nodelay(true); !s) return s.error();
    // Best effort: without keepalive only a closed connection is noticed, not a vanished one.
    (void)stream.set_keepalive(SESSION_KEEPALIVE);
    if (auto s = stream.set_write_timeout(deps.write_timeout); !s) return s.error();
    if (auto s = stream.limit_unsent(SESSION_UNSENT_LIMIT); !s) return s.error();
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
    if (auto s = send_msg(*writer, hello); !s) return s.error();

    auto end = std::make_shared<ReaderEnd>();
    spawn_detached([stream = std::move(stream), width, height, control = perms.control,
                    create = deps.create_injector, end, latest]() mutable {
        read_input(std::move(stream), width, height, control, create, end, latest);
    });

    auto counters = deps.counters ? deps.counters : std::make_shared<SessionCounters>();
    // A write that failed or made no progress ends the connection, both directions: the input
    // reader then ends too, instead of holding its thread for a viewer that takes nothing.
    auto write_failed = [&](Error e) {
        writer->shutdown_both();
        return e;
    };
    const std::uint64_t expected_length = width * height * 4;
    StreamPoint point;
    std::uint64_t& last_sequence = point.last_sequence;
    FrameRef& previous = point.previous;
    std::uint64_t& previous_sequence = point.previous_sequence;
    std::optional<SteadyClock::time_point>& last_poll = point.last_poll;
    bool held_back = false;   // tiles still to send: the next poll goes on without a new capture
    bool went_ahead = false;  // the last Frame held only rarely changed tiles
    TileHistory history(width, height);
    GroupMember member;
    member.writer = &*writer;
    member.end = end.get();
    member.counters = counters.get();
    member.history = &history;
    member.point = &point;
    member.width = width;
    member.height = height;
    bool link_bound = false;  // the link took longer than FRAME_INTERVAL for the last Frame
    // What the link takes, in bytes a second: the bytes written over the time they took to
    // leave, over windows of at least RATE_WINDOW while the link was what held the session back;
    // 0 until measured.
    double link_rate = 0;
    std::size_t window_bytes = 0;
    SteadyClock::time_point window_start = SteadyClock::now();
    std::size_t part_cursor = 0;  // the tile (row-major) the next part of a busy area starts at
    auto wrote = [&](std::size_t bytes, SteadyClock::time_point start) {
        window_bytes += bytes;
        return SteadyClock::now() - start >= FRAME_INTERVAL;
    };

    bool may_join = false;
    for (;;) {
        // 0. A link that took the last Frame in good time is served by a group, with the
        //    others, until it has to go on alone again. Parked here, the session holds no
        //    capture and no step beside the frame its viewer has.
        if (may_join) {
            may_join = false;
            Handback back = park(*deps.groups, member, *latest, deps);
            if (back.error) return back.write_error ? write_failed(*back.error) : *back.error;
            if (back.step) {
                // The link is measured afresh from the write the group began.
                window_start = back.write_start;
                window_bytes = 0;
                if (auto s = send_frame_rest(*writer, back.step->payload, back.written); !s)
                    return write_failed(s.error());
                link_bound = wrote(back.step->payload.size(), back.write_start);
                ++counters->frames;
                previous = std::move(back.current);
                previous_sequence = back.sequence;
            }
        }

        // 1. Something to send: a new capture, or busy tiles held back from the last poll.
        if (!held_back) {
            std::unique_lock lock(latest->mutex);
            latest->changed.wait(lock, [&] {
                return end->ended.load(std::memory_order_acquire) ||
                       latest->sequence != last_sequence;
            });
        }
        if (end->ended.load(std::memory_order_acquire)) return end->error;
        ++counters->wakeups;

        // 2. The link has taken what was written before (all but SESSION_UNSENT_LIMIT), so the
        //    next Frame is made of the freshest capture instead of queueing behind the last.
        const auto drain_start = SteadyClock::now();
        auto writable = writer->wait_writable(std::chrono::milliseconds(0));
        if (!writable) return write_failed(writable.error());
        const bool link_waited = !*writable;
        if (!*writable) {
            ++counters->link_waits;
            writable = writer->wait_writable(deps.write_timeout);
            if (!writable) return write_failed(writable.error());
            if (!*writable) return write_failed(no_progress_error(deps.write_timeout));
        }
        {
            const auto now = SteadyClock::now();
            if (!link_waited && !link_bound) {
                window_start = now;  // the link kept up: what it takes is measured afresh
                window_bytes = 0;
            } else if (now - window_start >= RATE_WINDOW) {
                link_rate = double(window_bytes) /
                            std::chrono::duration<double>(now - window_start).count();
                window_start = now;
                window_bytes = 0;
            }
        }
        if (last_poll && SteadyClock::now() - drain_start >= FRAME_INTERVAL) link_bound = true;

        // 3. Frames start at least FRAME_INTERVAL apart.
        if (last_poll) wait_frame_interval(deps, *last_poll);
        const auto poll_start = SteadyClock::now();
        note_poll(*counters, last_poll, poll_start);

        // 4. The latest capture, by reference.
        FrameRef current;
        std::uint64_t sequence = 0;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> new_size;
        {
            std::lock_guard lock(latest->mutex);
            sequence = latest->sequence;
            if (latest->width != width || latest->height != height) {
                new_size.emplace(latest->width, latest->height);
            } else if (latest->pixels && latest->pixels->size() == expected_length) {
                current = latest->pixels;
            }
        }
        // The viewer's screen has the session's size; a new size needs a new session.
        if (new_size) {
            return Error{ErrorKind::Other,
                         "screen size changed from " + size_text(width, height) + " to " +
                             size_text(new_size->first, new_size->second),
                         0};
        }
        if (!current) {
            last_sequence = sequence;
            continue;
        }
        ++counters->polls;

        // 5. The tiles that differ between what the viewer holds and the capture; encoded
        //    once for every session that takes the same step.
        //    While the link is the bottleneck the host has CPU to spare and the link has
        //    none: LZ4 HC on a few threads spends some of it on fewer bytes (same block format).
        //    A session on a fast link that takes the same shared step gets those bytes too.
        auto encode = [&]() -> Result<EncodedStepRef> {
            ++counters->encodes;
            EncodeOptions options;
            if (link_bound) options = SLOW_LINK_ENCODING;
            return make_step(encode_frame(
                previous ? std::optional<std::span<const std::uint8_t>>(*previous) : std::nullopt,
                *current, width, height, options));
        };
        bool shared = false;
        auto step = deps.encodes && (!previous || previous_sequence != 0)
                        ? deps.encodes->get(previous_sequence, sequence, encode, shared)
                        : encode();
        if (!step) return step.error();
        if (shared) ++counters->shared;
        last_sequence = sequence;
        const std::vector<Tile>& tiles = (*step)->frame.tiles;
        const std::vector<bool> busy = history.record(tiles);

        // 6. On a link that cannot keep up, tiles that changed rarely go first, in a Frame of
        //    their own, and the busy area follows at the next poll (made of the capture of that
        //    time). Never twice in a row, so the busy area waits at most one poll.
        const bool any_busy = std::find(busy.begin(), busy.end(), true) != busy.end();
        const bool any_rare = std::find(busy.begin(), busy.end(), false) != busy.end();
        if (link_bound && previous && !went_ahead && any_busy && any_rare) {
            ServerMsg::Frame ahead;
            std::vector<const Tile*> sent;
            for (std::size_t i = 0; i < tiles.size(); ++i) {
                if (busy[i]) continue;
                ahead.tiles.push_back(tiles[i]);
                sent.push_back(&tiles[i]);
            }
            // A small write says nothing of the link: link_bound stays as the last large one
            // left it.
            std::size_t ahead_bytes = 0;
            for (const Tile& t : ahead.tiles) ahead_bytes += TILE_WIRE_OVERHEAD + t.data.size();
            if (auto s = send_msg(*writer, ServerMsg{std::move(ahead)}); !s)
                return write_failed(s.error());
            window_bytes += ahead_bytes;
            previous = with_tiles(*previous, *current, width, sent);
            previous_sequence = 0;
            held_back = true;
            went_ahead = true;
            ++counters->frames;
            ++counters->ahead;
            continue;
        }
        went_ahead = false;

        // 7. On a link that cannot keep up, a step larger than the link takes in PART_TIME goes
        //    out in parts: the rarely changed tiles and as many busy ones as fit, from where the
        //    last part ended, so a change made meanwhile waits for one part rather than for the
        //    whole busy area. The rest follows at the next polls, each made of the capture of
        //    its time against what the viewer then holds, so nothing is lost.
        if (link_bound && previous && link_rate > 0 && !tiles.empty()) {
            const auto budget = std::max<std::size_t>(
                MIN_PART_BYTES, static_cast<std::size_t>(
                                    link_rate * std::chrono::duration<double>(PART_TIME).count()));
            if ((*step)->payload.size() > budget) {
                const std::uint64_t tiles_x = (width + TILE_SIZE - 1) / TILE_SIZE;
                auto grid = [&](const Tile& t) {
                    return std::size_t{t.y / TILE_SIZE} * tiles_x + t.x / TILE_SIZE;
                };
                std::vector<bool> take(tiles.size());
                std::size_t bytes = 0;
                for (std::size_t i = 0; i < tiles.size(); ++i) {
                    if (!busy[i]) {
                        take[i] = true;
                        bytes += TILE_WIRE_OVERHEAD + tiles[i].data.size();
                    }
                }
                // Busy tiles from the cursor on, wrapping round, while they fit (at least one).
                std::size_t start = 0;
                while (start < tiles.size() && grid(tiles[start]) < part_cursor) ++start;
                bool any = false;
                for (std::size_t k = 0; k < tiles.size(); ++k) {
                    const std::size_t i = (start + k) % tiles.size();
                    if (take[i]) continue;
                    const std::size_t cost = TILE_WIRE_OVERHEAD + tiles[i].data.size();
                    if (any && bytes + cost > budget) break;
                    take[i] = true;
                    bytes += cost;
                    any = true;
                    part_cursor = grid(tiles[i]) + 1;
                }
                ServerMsg::Frame part;
                std::vector<const Tile*> sent;
                for (std::size_t i = 0; i < tiles.size(); ++i) {
                    if (!take[i]) continue;
                    part.tiles.push_back(tiles[i]);
                    sent.push_back(&tiles[i]);
                }
                if (sent.size() < tiles.size()) {
                    const auto write_start = SteadyClock::now();
                    if (auto s = send_msg(*writer, ServerMsg{std::move(part)}); !s)
                        return write_failed(s.error());
                    wrote(bytes, write_start);
                    previous = with_tiles(*previous, *current, width, sent);
                    previous_sequence = 0;
                    held_back = true;
                    ++counters->frames;
                    ++counters->parts;
                    continue;
                }
            }
        }
        held_back = false;

        if (!tiles.empty()) {
            const auto write_start = SteadyClock::now();
            if (auto s = send_frame(*writer, (*step)->payload); !s) return write_failed(s.error());
            link_bound = wrote((*step)->payload.size(), write_start);
            ++counters->frames;
        }
        // An identical frame sends nothing but still becomes the previous frame.
        previous = std::move(current);
        previous_sequence = sequence;

        // A link that took the Frame in good time joins a group at the next pass.
        may_join = deps.groups && deps.encodes && !link_bound && previous_sequence != 0;
    }
}

}  // namespace rd
