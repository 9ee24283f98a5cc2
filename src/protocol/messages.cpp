#include "protocol/messages.h"

#include <cstring>

namespace rd {

bool InputEvent::MouseMove::operator==(const MouseMove& o) const {
    return std::memcmp(&nx, &o.nx, sizeof nx) == 0 && std::memcmp(&ny, &o.ny, sizeof ny) == 0;
}

}  // namespace rd
