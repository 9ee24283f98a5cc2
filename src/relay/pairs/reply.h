#pragma once
#include <cstdint>
#include <vector>

#include "protocol/messages.h"

namespace rd {

// One reply as it goes on the wire: the frame header, then the payload.
std::vector<std::uint8_t> reply_frame(const RelayReply& reply);

}  // namespace rd
