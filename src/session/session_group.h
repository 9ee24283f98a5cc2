#pragma once
// The group scheduler: sessions whose links keep up, served together by one member's thread
// (see SessionGroups in session.h).
#include <condition_variable>
#include <list>
#include <optional>
#include <vector>

#include "session/stream_steps.h"

namespace rd {

// What a session goes on with when its group hands it back.
struct Handback {
    std::optional<Error> error;  // the session ends with it
    // A Frame the link did not take at once: the session writes the rest, then the viewer
    // holds its capture.
    std::optional<PartialFrame> frame;
};

struct Group;

// A session as its group sees it. Lives on the session's thread; the group refers to it only
// while it is parked.
struct GroupMember {
    explicit GroupMember(SessionStream& s) : stream(s) {}
    SessionStream& stream;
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

class SessionGroups {
public:
    std::list<Group> groups;  // guarded by the LatestFrame's mutex
};

// Parks the session in a group (a new one, which it leads, when none has room) until the
// group hands it back; it may lead the group meanwhile. Returns what the session goes on with.
Handback park(SessionGroups& groups, GroupMember& m, LatestFrame& latest);

}  // namespace rd
