#pragma once
// The input reader of a session: a detached thread that owns the connection's original handle,
// reads the viewer's input and hands it to the injector.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capture/capture.h"
#include "input/injector.h"
#include "platform/error.h"
#include "platform/net.h"
#include "protocol/secure_messages.h"
#include "secure/capabilities.h"
#include "secure/records.h"

namespace rd {

// What the session and its input reader share. `ended` is set once by the reader when the
// viewer's side of the connection has ended (end of the stream or a socket error), read by the
// session at every poll; `error` is written before `ended` is stored and never after, so the
// session may read it once it sees `ended`. `stop` is set once by the session when it has
// ended, whatever ended it, before it shuts the connection down: from then on the reader
// injects nothing and leaves.
struct ReaderEnd {
    std::atomic<bool> ended{false};
    Error error;
    std::atomic<bool> stop{false};
};

// How long the reader waits for input before it looks at `stop` again where shutting the
// connection down from another handle is not known to wake it (Windows: the documentation does
// not promise that shutdown aborts a recv pending on a duplicated socket, so the reader never
// blocks in one and waits with select's timeout instead). Elsewhere the shutdown wakes its poll
// and it waits without a timeout.
#ifdef _WIN32
inline constexpr std::chrono::milliseconds READER_WAKE_SLICE{200};
#else
inline constexpr std::chrono::milliseconds READER_WAKE_SLICE{0};
#endif

using InjectorFactory = std::function<Result<std::unique_ptr<InputInjector>>()>;
// Given the text of each ClipboardText record the viewer sends, on the reader's thread, until
// `end->stop`. Without one such a record ends the viewer's input as any unknown message does.
using ClipboardSink = std::function<void(ClipboardText)>;

// Starts the reader on a thread of its own (or ends the process, see spawn_detached). Input
// is injected for a `width` x `height` screen only with `control`, and only until `end->stop`.
// The reader reads only what has arrived (never waiting inside a message), frames the messages
// itself, and on the viewer's end records why in `end` and wakes whoever waits on `latest`.
// With `records` (a secure session) every message is a record opened by it: a record that
// fails to open ends the session with that error (not only the viewer's control), and nothing
// of it is injected; the stream's authenticated end is the viewer leaving. A record carries a
// plain input message or one of the messages of the features in `common` (the features both
// ends offered); a message of a feature not in it ends the viewer's control like any malformed
// message. The clipboard's text goes to `clipboard`, and only with one and the feature agreed.
void start_input_reader(Stream stream, std::uint64_t width, std::uint64_t height, bool control,
                        InjectorFactory create_injector, std::shared_ptr<ReaderEnd> end,
                        std::shared_ptr<LatestFrame> latest,
                        std::optional<secure::RecordReader> records = std::nullopt,
                        secure::Capabilities common = {}, ClipboardSink clipboard = {});

}  // namespace rd
