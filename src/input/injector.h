#pragma once
// Replays a viewer's input on the host's desktop: SendInput on Windows, XTest on Linux.
#include <cstdint>
#include <memory>

#include "platform/error.h"
#include "protocol/messages.h"

namespace rd {

// Used only by the thread that created it (one session's input reader). Releasing it
// releases any mouse buttons and keys it pressed and has not released.
class InputInjector {
public:
    virtual ~InputInjector() = default;
    // `width`, `height`: the session's screen size in pixels.
    virtual Status inject_event(const InputEvent& event, std::uint64_t width,
                                std::uint64_t height) = 0;
    // Presses or releases one physical key, numbered as PhysicalKey numbers it (set-1 scan code,
    // 0x100 added for the extended keys), whatever character the host's layout gives it.
    virtual Status inject_key(std::uint16_t code, bool down) = 0;
};

// The platform injector. On Linux it opens its own X display connection (DISPLAY).
Result<std::unique_ptr<InputInjector>> create_injector();

}  // namespace rd
