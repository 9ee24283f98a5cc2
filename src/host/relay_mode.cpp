// Relay mode is not built yet: the host stops with an error.
#include "host/relay_mode.h"

#include <cstdlib>

#include "platform/console.h"

namespace rd {

void run_relay_mode(const std::vector<std::string>&, const std::string&,
                    std::shared_ptr<LatestFrame>, std::uint64_t, std::uint64_t) {
    std::exit(report_fatal(Error{ErrorKind::Other, "relay mode is not implemented", 0}));
}

}  // namespace rd
