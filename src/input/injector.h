#pragma once
// Replays a viewer's input on the host's desktop: SendInput on Windows, XTest on Linux.
#include <cstdint>
#include <memory>

#include "platform/error.h"
#include "protocol/messages.h"

namespace rd {

// Used only by the thread that created it (one session's input reader). Releasing it
// releases any mouse buttons it pressed and has not released.
class InputInjector {
  public:
    virtual ~InputInjector() = default;
    // `width`, `height`: the session's screen size in pixels.
    virtual Status inject_event(const InputEvent& event, std::uint64_t width,
                                std::uint64_t height) = 0;
};

// The platform injector. On Linux it opens its own X display connection (DISPLAY).
Result<std::unique_ptr<InputInjector>> create_injector();

}  // namespace rd
