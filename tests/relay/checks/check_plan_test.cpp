#include "relay/checks/check_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace rd {
namespace {

using Kind = CheckPlan::Kind;
using S = CheckStage;

const char* name(CheckStage s) {
    switch (s) {
        case S::FleetClaim:
            return "FleetClaim";
        case S::Register:
            return "Register";
        case S::Bridge:
            return "Bridge";
        case S::LookupDelay:
            return "LookupDelay";
        case S::NotOnline:
            return "NotOnline";
        case S::FleetCount:
            return "FleetCount";
        case S::SourceDelay:
            return "SourceDelay";
        case S::Turn:
            return "Turn";
        case S::Decide:
            return "Decide";
    }
    return "?";
}

// One request's walk: at each step, whether a host here holds the ID by then, and the stage
// the plan must name.
struct PlanCase {
    const char* what;
    Kind kind;
    CheckPlan::Options options;
    std::vector<std::pair<bool, CheckStage>> steps;
};

TEST(CheckPlan, NamesEachStageInOrderAgainstTheRegistrationsAsTheyAreByThen) {
    const CheckPlan::Options single{false, false}, fleet{true, false}, from_node{true, true};
    const PlanCase cases[] = {
        {"host, free ID", Kind::Host, single, {{false, S::Register}}},
        {"host, held ID: delay, turn, takeover rule; the rule again if asked again",
         Kind::Host,
         single,
         {{true, S::SourceDelay}, {true, S::Turn}, {true, S::Decide}, {true, S::Decide}}},
        {"host, the holder leaves while the check waits its delay",
         Kind::Host,
         single,
         {{true, S::SourceDelay}, {false, S::Register}}},
        {"host, the holder leaves while the check waits its turn",
         Kind::Host,
         single,
         {{true, S::SourceDelay}, {true, S::Turn}, {false, S::Register}}},
        {"host in a fleet: the fleet decides first, whatever is held here",
         Kind::Host,
         fleet,
         {{true, S::FleetClaim}, {false, S::Register}}},
        {"host in a fleet, held here",
         Kind::Host,
         fleet,
         {{false, S::FleetClaim},
          {true, S::FleetCount},
          {true, S::SourceDelay},
          {true, S::Turn},
          {true, S::Decide}}},
        {"viewer, nobody holds the ID: one lookup delay, then not online",
         Kind::Viewer,
         single,
         {{false, S::LookupDelay}, {false, S::NotOnline}, {false, S::NotOnline}}},
        {"viewer, held: delay, turn, password",
         Kind::Viewer,
         single,
         {{true, S::SourceDelay}, {true, S::Turn}, {true, S::Decide}}},
        {"viewer, the host registers during the lookup delay",
         Kind::Viewer,
         single,
         {{false, S::LookupDelay}, {true, S::SourceDelay}, {true, S::Turn}, {true, S::Decide}}},
        {"viewer, the host leaves while the check waits its turn",
         Kind::Viewer,
         single,
         {{true, S::SourceDelay}, {true, S::Turn}, {false, S::LookupDelay}, {false, S::NotOnline}}},
        {"viewer in a fleet, not held here: bridged once, then the local answer",
         Kind::Viewer,
         fleet,
         {{false, S::Bridge}, {false, S::LookupDelay}, {false, S::NotOnline}}},
        {"viewer in a fleet, held here: the fleet's count first; bridged once the host leaves",
         Kind::Viewer,
         fleet,
         {{true, S::FleetCount},
          {true, S::SourceDelay},
          {false, S::Bridge},
          {false, S::LookupDelay},
          {true, S::Turn},
          {true, S::Decide}}},
        {"viewer from another node: never bridged again",
         Kind::Viewer,
         from_node,
         {{false, S::LookupDelay}, {false, S::NotOnline}}},
        {"viewer from another node, held: the fleet's count still comes first",
         Kind::Viewer,
         from_node,
         {{true, S::FleetCount}, {true, S::SourceDelay}, {true, S::Turn}, {true, S::Decide}}},
    };
    for (const auto& c : cases) {
        CheckPlan plan(c.kind, c.options);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto [held, want] = c.steps[i];
            EXPECT_STREQ(name(plan.next(held)), name(want)) << c.what << ", step " << i + 1;
        }
    }
}

}  // namespace
}  // namespace rd
