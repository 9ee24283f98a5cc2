#pragma once
// Physical key identity as PC keyboards report it: a set-1 scan code and the extended-key
// flag (the 0xE0 prefix). The dedicated navigation keys are the extended twins of the keypad
// keys, and the keypad Enter is the extended twin of the main Enter.
#include <optional>

#include "window/window.h"

namespace rd {

// The key for a scan code and extended flag, or none for a key the layer does not track
// (including the fake extended Shift that accompanies navigation keys under NumLock).
std::optional<Key> key_from_scan_code(unsigned scan_code, bool extended);

}  // namespace rd
