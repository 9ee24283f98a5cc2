// Cluster mode is built on Linux only (hiredis and libcrypto come from Debian); elsewhere the
// relay runs as a single node.
#include "relay/fleet/cluster.h"

namespace rd {

Result<std::unique_ptr<Fleet>> make_cluster(ClusterOptions, const std::vector<std::string>&) {
    return fail(ErrorKind::InvalidInput,
                "режим кластера (--redis) недоступен в этой сборке (только в Linux)");
}

}  // namespace rd
