#pragma once
// Cluster mode of the relay (Linux): the fleet's directory in Redis (fleet_directory.h) and the
// authenticated links between nodes (node_link.h) behind the server's Fleet interface.
//
// A viewer's node that does not hold the host asks the directory for the holder, connects to
// the holder's link listener, proves the fleet secret, and sends a sealed pairing request
// whose password proof only the holder can check. The holder pairs its host with the link as
// with a viewer; from then on the link carries the session's bytes, forwarded on both nodes
// like any pair's. Links are made on helper threads (blocking, each bounded by a time-out);
// the results reach the server through its callbacks.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "relay/fleet/fleet.h"

namespace rd {

struct ClusterOptions {
    std::string redis;      // HOST:PORT
    std::string node;       // this node's name
    std::string advertise;  // IPv4:PORT where this node listens for links (and others reach it)
    std::function<void(std::string_view)> print;  // event lines
};

// Reads the fleet secret (`--node-secret-file PATH` among `args`, else RELAY_NODE_SECRET; never
// an argument of its own) and binds the link listener, so either failing stops the start-up;
// nothing runs until start(). Fails on a platform without cluster mode. A fault of the
// settings, which a restart would meet again, has kind InvalidInput.
Result<std::unique_ptr<Fleet>> make_cluster(ClusterOptions options,
                                            const std::vector<std::string>& args);

}  // namespace rd
