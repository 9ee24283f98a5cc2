#pragma once
// The stages a request passes before the relay answers it, and which comes next. Pure logic:
// the server runs each stage the plan names (some wait: a delay, a turn in an ID's queue, an
// answer of the fleet) and asks again, with whether a host here holds the request's ID by
// then, so every check runs against the registrations as they are when it is made.
//
// Host request:   FleetClaim, then Register while the ID is free here; else FleetCount,
//                 SourceDelay, Turn, and Decide by the takeover rule.
// Viewer request: while no host here holds the ID: Bridge (ask the fleet), LookupDelay, then
//                 NotOnline; else FleetCount, SourceDelay, Turn, and Decide by the password.
// The fleet's stages (FleetClaim, Bridge, FleetCount) are left out on a single relay, and
// Bridge for a viewer that came from another node (one hop only). Every stage but those that
// end the check (Register, NotOnline, Decide) is given at most once.
#include <cstdint>

namespace rd {

enum class CheckStage : std::uint8_t {
    FleetClaim,   // the fleet decides whether the host may take the ID
    Register,     // the ID is free: the host registers at once
    Bridge,       // the fleet asks the node that holds the ID to pair the viewer
    LookupDelay,  // a failed lookup waits as its source's lookup throttle says
    NotOnline,    // refused: no host holds the ID
    FleetCount,   // the source's wrong passwords on every node are read
    SourceDelay,  // the source's own delay after wrong passwords
    Turn,         // the password check waits its turn in the ID's queue
    Decide,       // the takeover rule (host) or the password (viewer)
};

class CheckPlan {
public:
    enum class Kind : std::uint8_t { Host, Viewer };
    struct Options {
        bool fleet = false;    // cluster mode: the fleet's stages are run
        bool bridged = false;  // the viewer came from another node: no bridge again
    };

    CheckPlan(Kind kind, Options options);

    // The next stage, given whether a host here holds the ID now.
    CheckStage next(bool held);

private:
    bool take(CheckStage s);  // true the first time `s` is asked for

    Kind kind_;
    std::uint16_t done_ = 0;  // the once-only stages given so far, a bit each
};

}  // namespace rd
