#include "secure/capabilities.h"

#include <algorithm>

namespace rd::secure {

Capabilities Capabilities::of(const std::vector<FeatureVersion>& entries) {
    Capabilities c;
    for (const FeatureVersion& e : entries) {
        if (e.version == 0) continue;
        auto it = std::find_if(c.entries_.begin(), c.entries_.end(),
                               [&](const FeatureVersion& x) { return x.id == e.id; });
        if (it == c.entries_.end())
            c.entries_.push_back(e);
        else
            it->version = std::max(it->version, e.version);
    }
    std::sort(c.entries_.begin(), c.entries_.end(),
              [](const FeatureVersion& a, const FeatureVersion& b) { return a.id < b.id; });
    return c;
}

std::optional<std::uint16_t> Capabilities::version(Feature f) const {
    for (const FeatureVersion& e : entries_)
        if (e.id == static_cast<std::uint16_t>(f)) return e.version;
    return std::nullopt;
}

Capabilities negotiate(const Capabilities& ours, const Capabilities& theirs) {
    std::vector<FeatureVersion> common;
    for (const FeatureVersion& a : ours.entries())
        for (const FeatureVersion& b : theirs.entries())
            if (a.id == b.id) common.push_back({a.id, std::min(a.version, b.version)});
    return Capabilities::of(common);
}

}  // namespace rd::secure
