#include "relay/pairs/directory.h"

#include <algorithm>

namespace rd {

bool same_password(std::string_view a, std::string_view b) {
    const std::size_t n = std::max(a.size(), b.size());
    unsigned diff = a.size() != b.size() ? 1u : 0u;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        diff |= x ^ y;
    }
    return diff == 0;
}

Takeover takeover_decision(const Registration* held, const Registration& newcomer) {
    if (!held) return Takeover::Register;
    // Both compared in full, whatever the first gives, so timing tells nothing either.
    const bool same_source = held->source == newcomer.source;
    const bool same_secret = same_password(held->password, newcomer.password);
    return same_source && same_secret ? Takeover::Replace : Takeover::Refuse;
}

std::optional<Registration> Directory::lookup(const std::string& id) const {
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

Takeover Directory::claim(const std::string& id, const Registration& newcomer,
                          std::uint64_t* replaced) {
    auto it = entries_.find(id);
    const Takeover t = takeover_decision(it == entries_.end() ? nullptr : &it->second, newcomer);
    if (t == Takeover::Refuse) return t;
    if (t == Takeover::Replace && replaced) *replaced = it->second.holder;
    entries_[id] = newcomer;
    return t;
}

bool Directory::remove(const std::string& id, std::uint64_t holder) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.holder != holder) return false;
    entries_.erase(it);
    return true;
}

}  // namespace rd
