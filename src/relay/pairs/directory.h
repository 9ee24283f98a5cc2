#pragma once
// Which host holds which device ID. The server asks the directory; a directory shared by a
// fleet of relays can stand in for the local one behind the same interface.
//
// A registration names its holder by a number the server gives each connection, so the
// directory holds no socket and can live in another process.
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
    virtual ~Directory() = default;
    virtual std::optional<Registration> lookup(const std::string& id) const = 0;
    // Decides by takeover_decision and, unless refused, records `newcomer` as the holder. On
    // Replace, `replaced` receives the previous holder.
    virtual Takeover claim(const std::string& id, const Registration& newcomer,
                           std::uint64_t* replaced) = 0;
    // Removes the registration of `id` if `holder` still holds it; true when removed.
    virtual bool remove(const std::string& id, std::uint64_t holder) = 0;
    virtual std::size_t size() const = 0;
};

// The directory of one relay, in memory.
class LocalDirectory final : public Directory {
public:
    std::optional<Registration> lookup(const std::string& id) const override;
    Takeover claim(const std::string& id, const Registration& newcomer,
                   std::uint64_t* replaced) override;
    bool remove(const std::string& id, std::uint64_t holder) override;
    std::size_t size() const override { return entries_.size(); }

private:
    std::unordered_map<std::string, Registration> entries_;
};

}  // namespace rd
