#pragma once
// What the relay server asks of a fleet of relays sharing one directory (cluster mode): where
// a device ID is held across the fleet, and a bridge to the node that holds it. The server
// calls these on its event loop; every callback may run on another thread, and the server
// posts it back to its loop. A single relay is a fleet of one (SingleNode).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/metrics/stats.h"

namespace rd {

struct FleetClaim {
    bool refused = false;          // a live registration elsewhere holds the ID
    std::uint64_t generation = 0;  // of this registration, when not refused
};

// The outcome of bridging a viewer to the node holding its host.
struct FleetBridge {
    enum class Kind { NotOnline, Refused, Paired };
    Kind kind = Kind::NotOnline;
    std::string reason;  // Refused: the holder's reason, as the viewer is to see it
    // Paired: a connected socket to the holder, whose next bytes are the host's session.
    std::intptr_t handle = -1;
    bool v6 = false;
    std::string peer;  // the holder node's name, for the console
};

// A pairing request another node sent over an authenticated link, for a host here.
struct FleetIncoming {
    std::intptr_t handle = -1;  // the link's socket; after the reply it carries the session
    bool v6 = false;
    std::string node;  // the asking node's name
    std::string id;
    std::string viewer_source;  // the viewer's source key on that node
    // True when the viewer's password equals `held` (the password itself never came here).
    std::function<bool(std::string_view held)> password_matches;
    // The sealed reply frame to write on the link: paired, or refused with `reason`.
    std::function<std::vector<std::uint8_t>(bool paired, std::string_view reason)> reply;
};

class Fleet {
public:
    virtual ~Fleet() = default;
    // The server's handlers: a registration of this node taken over on another node (close
    // that holder), and pairing requests from other nodes. Set before start().
    std::function<void(const std::string& id, std::uint64_t generation)> on_close;
    std::function<void(FleetIncoming)> on_incoming;
    // Where the fleet counts its health for the operator (the server's own); set before
    // start(), outlives the fleet. None: not counted.
    RelayStats* stats = nullptr;
    // Starts listening for links and watching the directory.
    virtual void start() = 0;
    // Whether other nodes share the directory; the server then asks the fleet before it
    // decides on a request, and otherwise decides alone.
    virtual bool spans_nodes() const { return true; }

    // Records this node as the holder of `id` by the takeover rule, decided across the
    // fleet. While the directory is unreachable the node decides alone (never refused here).
    virtual void register_host(const std::string& id, const std::string& source,
                               const std::string& password,
                               std::function<void(FleetClaim)> done) = 0;
    // The registration ended (paired, replaced or gone).
    virtual void remove_host(const std::string& id, std::uint64_t generation) = 0;
    // For an ID no host here holds: finds the node holding it and asks it, over a link, to
    // pair the viewer.
    virtual void bridge(const std::string& id, const std::string& viewer_source,
                        const std::string& password, std::function<void(FleetBridge)> done) = 0;

    // Failed ID lookups ("not online") of a source on every node together, counted in fixed
    // windows of LOOKUP_WINDOW: the count in the current window (0 when the directory is
    // unreachable), and one more.
    static constexpr std::chrono::milliseconds LOOKUP_WINDOW{2000};
    virtual void lookup_failures(const std::string& source,
                                 std::function<void(std::int64_t)> done) = 0;
    virtual void count_lookup_failure(const std::string& source) = 0;

    // Wrong passwords (on either path) of a source on every node together: the count (0 when
    // none, or when the directory is unreachable), one more, kept until the source has been
    // quiet for `quiet`, and a fresh start after a correct password. Checks happen on the node
    // holding the ID, so each node adds what it checked and reads what all of them did.
    virtual void password_failures(const std::string& source,
                                   std::function<void(std::int64_t)> done) = 0;
    virtual void count_password_failure(const std::string& source,
                                        std::chrono::milliseconds quiet) = 0;
    virtual void clear_password_failures(const std::string& source) = 0;
};

// A relay on its own: no other node holds an ID, none takes one over, and the counts across
// the fleet are the node's own (which its throttle keeps already).
class SingleNode final : public Fleet {
public:
    void start() override {}
    bool spans_nodes() const override { return false; }
    void register_host(const std::string&, const std::string&, const std::string&,
                       std::function<void(FleetClaim)> done) override {
        done(FleetClaim{});
    }
    void remove_host(const std::string&, std::uint64_t) override {}
    void bridge(const std::string&, const std::string&, const std::string&,
                std::function<void(FleetBridge)> done) override {
        done(FleetBridge{});
    }
    void lookup_failures(const std::string&, std::function<void(std::int64_t)> done) override {
        done(0);
    }
    void count_lookup_failure(const std::string&) override {}
    void password_failures(const std::string&, std::function<void(std::int64_t)> done) override {
        done(0);
    }
    void count_password_failure(const std::string&, std::chrono::milliseconds) override {}
    void clear_password_failures(const std::string&) override {}
};

}  // namespace rd
