#pragma once
// Which host holds which device ID on this relay. A registration names its holder by the
// number the server gives each connection, so the directory holds no socket. A host keeps its
// registration while it waits, through its session and for a grace after it, so nobody else
// can take its ID while it cannot answer for it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rd {

struct Registration {
    std::string password;
    std::string source;  // the source key (see source_key) the host registered from
    std::uint64_t holder = 0;
    std::uint64_t fleet_gen = 0;  // cluster mode: its generation in the fleet's directory
};

enum class Takeover {
    Register,  // the ID is free
    Replace,   // the holder's own machine came back: same source and same password
    Refuse,    // held by someone else: "устройство с таким ID уже в сети"
};

// The rule for a Host request under an ID that may be held. A host that lost its connection
// silently comes back from the same address with the same password and replaces its stale
// registration at once; anyone else must wait until the holder's connection is seen to end.
Takeover takeover_decision(const Registration* held, const Registration& newcomer);

// Compares without stopping at the first difference, so the time taken does not tell a
// guesser how much of the password was right.
bool same_password(std::string_view a, std::string_view b);

class Directory {
public:
    std::optional<Registration> lookup(const std::string& id) const;
    // Decides by takeover_decision and, unless refused, records `newcomer` as the holder. On
    // Replace, `replaced` receives the previous holder.
    Takeover claim(const std::string& id, const Registration& newcomer, std::uint64_t* replaced);
    // Removes the registration of `id` if `holder` still holds it; true when removed.
    bool remove(const std::string& id, std::uint64_t holder);
    std::size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, Registration> entries_;
};

}  // namespace rd
