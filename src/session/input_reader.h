#pragma once
// The input reader of a session: a detached thread that owns the connection's original handle,
// reads the viewer's input and hands it to the injector.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "capture/capture.h"
#include "input/injector.h"
#include "platform/error.h"
#include "platform/net.h"

namespace rd {

// Set once by the input reader when the viewer's side of the connection has ended (end of the
// stream or a socket error), read by the session at every poll. `error` is written before
// `ended` is stored and never after, so the session may read it once it sees `ended`.
struct ReaderEnd {
    std::atomic<bool> ended{false};
    Error error;
};

using InjectorFactory = std::function<Result<std::unique_ptr<InputInjector>>()>;

// Starts the reader on a thread of its own (or ends the process, see spawn_detached). Input
// is injected for a `width` x `height` screen only with `control`. When the reader ends it
// records why in `end` and wakes whoever waits on `latest`.
void start_input_reader(Stream stream, std::uint64_t width, std::uint64_t height, bool control,
                        InjectorFactory create_injector, std::shared_ptr<ReaderEnd> end,
                        std::shared_ptr<LatestFrame> latest);

}  // namespace rd
