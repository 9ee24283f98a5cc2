#include "relay/checks/check_plan.h"

#include <initializer_list>

namespace rd {

namespace {
constexpr std::uint16_t bit(CheckStage s) { return std::uint16_t(1u << static_cast<unsigned>(s)); }
}  // namespace

CheckPlan::CheckPlan(Kind kind, Options options) : kind_(kind) {
    if (!options.fleet)
        done_ |=
            bit(CheckStage::FleetClaim) | bit(CheckStage::Bridge) | bit(CheckStage::FleetCount);
    if (options.bridged) done_ |= bit(CheckStage::Bridge);
}

bool CheckPlan::take(CheckStage s) {
    if (done_ & bit(s)) return false;
    done_ |= bit(s);
    return true;
}

CheckStage CheckPlan::next(bool held) {
    if (kind_ == Kind::Host) {
        if (take(CheckStage::FleetClaim)) return CheckStage::FleetClaim;
        if (!held) return CheckStage::Register;
    } else if (!held) {
        if (take(CheckStage::Bridge)) return CheckStage::Bridge;
        if (take(CheckStage::LookupDelay)) return CheckStage::LookupDelay;
        return CheckStage::NotOnline;
    }
    for (const auto s : {CheckStage::FleetCount, CheckStage::SourceDelay, CheckStage::Turn})
        if (take(s)) return s;
    return CheckStage::Decide;
}

}  // namespace rd
