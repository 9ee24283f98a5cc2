#include "session/session_group.h"

#include <algorithm>
#include <mutex>

#include "protocol/frame.h"
#include "protocol/wire.h"

namespace rd {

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
        ++m->stream.counters.left_group;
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

// The group's loop, on its leader's thread, with `lock` holding the LatestFrame's mutex: the
// steps of a session's own loop for every member at once, its Frames written without waiting,
// then the writing on of Frames that did not leave at once. Returns, with the lock held, once
// the leader itself has left the group.
void lead(SessionGroups& groups, GroupMember& self, LatestFrame& latest,
          std::unique_lock<std::mutex>& lock) {
    Group& group = *self.group;
    const SessionDeps& deps = self.stream.deps;
    Clock& clock = self.stream.clock;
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
            return std::any_of(group.members.begin(), group.members.end(),
                               [&](const GroupMember* m) { return has_news(m->stream, latest); });
        });
        due.clear();
        for (GroupMember* m : group.members) {
            if (viewer_gone(m->stream)) {
                leaving.push_back(m);  // its own loop returns the reader's error
            } else if (has_news(m->stream, latest)) {
                due.push_back(m);
            }
        }
        if (!leaving.empty() && !let_go(groups, group, self, leaving)) return;
        lock.unlock();

        // 2. Each link has taken what was written before; a busy one goes back to wait alone.
        for (GroupMember* m : std::vector(due)) {
            auto writable = m->stream.writer.wait_writable(std::chrono::milliseconds(0));
            if (!writable) {
                m->back.error = std::move(writable.error());
                leave(m);
            } else if (!*writable) {
                leave(m);
            }
        }

        // 3. FRAME_INTERVAL since every due member's last poll.
        std::optional<TimePoint> not_before;
        for (const GroupMember* m : due) {
            const auto& last = m->stream.last_poll;
            if (last && (!not_before || *last > *not_before)) not_before = last;
        }
        if (not_before) wait_frame_interval(deps, clock, *not_before);

        // 4. The latest capture. A new size sends every member back to end its session.
        const Capture capture = take_capture(latest, group.width, group.height);
        if (capture.new_size) {
            for (GroupMember* m : group.members) {
                if (std::find(leaving.begin(), leaving.end(), m) == leaving.end())
                    leaving.push_back(m);
            }
            due.clear();
        }
        if (!capture.pixels) {
            for (GroupMember* m : due) m->stream.last_sequence = capture.sequence;
            due.clear();
        }
        const auto poll_start = clock.now();
        for (GroupMember* m : due) {
            note_poll(m->stream, poll_start);
            ++m->stream.counters.wakeups;
            ++m->stream.counters.polls;
        }

        // 5. Each member's step, encoded once for all members at the same point (and for any
        //    other session that takes it), then its Frame, written without waiting.
        std::vector<std::pair<std::uint64_t, EncodedStepRef>> steps;  // by the step's start
        for (GroupMember* m : std::vector(due)) {
            SessionStream& s = m->stream;
            const std::uint64_t from = s.previous_sequence;
            std::vector<bool> busy;
            auto step = take_step(s, capture, busy, &steps);
            if (!step) {
                m->back.error = std::move(step.error());
                leave(m);
                continue;
            }
            steps.emplace_back(from, *step);
            if (!(*step)->frame.tiles.empty()) {
                const auto write_start = clock.now();
                // Rarely changed tiles in a small Frame of their own ahead of a large busy
                // area (FramePlan's Lead); what the link does not take at once of it, the
                // member's own thread writes, then the step's Frame.
                const FramePlan plan =
                    s.planner.plan((*step)->frame.tiles, busy, (*step)->payload.size(), false, 0,
                                   s.previous != nullptr);
                if (plan.kind == FramePlan::Kind::Lead) {
                    auto lead = tiles_payload((*step)->frame.tiles, plan.tiles);
                    auto n = try_send_frame(s.writer, lead);
                    if (!n) {
                        m->back.error = std::move(n.error());
                        leave(m);
                        continue;
                    }
                    ++s.counters.ahead;
                    if (*n < frame_size(lead.size())) {
                        m->back.frame =
                            PartialFrame{*step, 0, write_start, capture.pixels, capture.sequence};
                        m->back.frame->lead = std::move(lead);
                        m->back.frame->lead_written = *n;
                        leave(m);
                        continue;
                    }
                    ++s.counters.frames;
                    ++s.counters.grouped;
                }
                auto n = try_send_frame(s.writer, (*step)->payload);
                if (!n) {
                    m->back.error = std::move(n.error());
                    leave(m);
                    continue;
                }
                if (*n < frame_size((*step)->payload.size())) {
                    m->back.frame =
                        PartialFrame{*step, *n, write_start, capture.pixels, capture.sequence};
                    writing.push_back(m);
                    continue;
                }
                ++s.counters.frames;
                ++s.counters.grouped;
            }
            // An identical frame sends nothing but still becomes the previous frame.
            viewer_holds_capture(s, capture.pixels, capture.sequence);
        }

        // 6. Frames that did not leave at once are written on as their links take them, until
        //    the next step is due; what is still unsent then, its member's thread writes.
        const auto deadline = poll_start + FRAME_INTERVAL;
        while (!writing.empty()) {
            const auto now = clock.now();
            if (now >= deadline) break;
            std::vector<Stream*> streams;
            for (GroupMember* m : writing) streams.push_back(&m->stream.writer);
            const auto ready = wait_any_writable(
                streams, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
            if (!ready) break;
            for (std::size_t i = writing.size(); i-- > 0;) {
                if (!(*ready)[i]) continue;
                GroupMember* m = writing[i];
                Handback& b = m->back;
                PartialFrame& f = *b.frame;
                auto n = try_send_frame(m->stream.writer, f.step->payload, f.written);
                if (!n) {
                    b = {};
                    b.error = std::move(n.error());
                } else {
                    f.written += *n;
                    if (f.written < frame_size(f.step->payload.size())) continue;
                    ++m->stream.counters.frames;
                    ++m->stream.counters.grouped;
                    viewer_holds_capture(m->stream, std::move(f.capture), f.sequence);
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

}  // namespace

Handback park(SessionGroups& groups, GroupMember& m, LatestFrame& latest) {
    std::unique_lock lock(latest.mutex);
    if (viewer_gone(m.stream)) return {};
    Group* group = nullptr;
    for (Group& g : groups.groups) {
        if (g.width == m.stream.width && g.height == m.stream.height &&
            g.members.size() < GROUP_MEMBERS_MAX) {
            group = &g;
            break;
        }
    }
    m.back = {};
    m.parked = true;
    m.leads = group == nullptr;
    if (!group) {
        group = &groups.groups.emplace_back();
        group->width = m.stream.width;
        group->height = m.stream.height;
    }
    m.group = group;
    group->members.push_back(&m);
    // A capture may have come since the session's last one: the leader is to see it now.
    if (!m.leads && m.stream.last_sequence != latest.sequence) latest.changed.notify_all();
    for (;;) {
        m.wake.wait(lock, [&] { return !m.parked || m.leads; });
        if (!m.parked) return std::move(m.back);
        lead(groups, m, latest, lock);
    }
}

}  // namespace rd
