#pragma once
// The host's streaming session: one viewer, one connected stream. The session sends Hello,
// starts an input reader thread, then polls the LatestFrame every FRAME_INTERVAL and sends the
// tiles that changed since the last frame it encoded.
//
// Threads: run_session runs on its caller's thread (one per LAN connection, or the host's main
// thread in relay mode) and writes on a duplicate of the stream's socket; the input reader is a
// detached thread that owns the original handle and only reads. The two share nothing but a
// small "reader ended" record (see session.cpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "capture/capture.h"
#include "input/injector.h"
#include "platform/error.h"
#include "platform/net.h"
#include "protocol/messages.h"

namespace rd {

// The permissions every session announces in Hello.
inline constexpr Perms SESSION_OPTIONS{true, true, false, false};

// The pause after every poll of the LatestFrame, whether or not the poll sent a Frame.
inline constexpr std::chrono::nanoseconds FRAME_INTERVAL = std::chrono::milliseconds(33);

// Keepalive timers of a session's connection, so a viewer that vanished without closing is
// noticed by the input reader.
inline constexpr KeepaliveTimes SESSION_KEEPALIVE{std::chrono::seconds(30),
                                                  std::chrono::seconds(10), 3};

// What a session needs from its surroundings. The defaults are the real platform injector and
// rd::precise_sleep; tests pass a recording injector and a controllable sleep.
struct SessionDeps {
    // Called once, on the input reader thread; the injector is used and released there.
    std::function<Result<std::unique_ptr<InputInjector>>()> create_injector;
    // Called on the session's thread after every poll with FRAME_INTERVAL.
    std::function<void(std::chrono::nanoseconds)> sleep;
};

SessionDeps default_session_deps();

// Serves one viewer. Owns `stream` and the LatestFrame reference from the call on. Returns only
// when the session has ended, always with the error that ended it:
// - a failure to set up the socket or to send Hello or a Frame;
// - the input reader having seen the end of the stream or a socket error (the viewer left);
// - a change of the captured screen size ("screen size changed from WxH to W2xH2"), so the
//   viewer can connect again at the new size.
// The caller is expected to have waited for the first published frame (wait_screen_size).
// If the input reader thread cannot be started, the process ends ("failed to spawn thread").
Error run_session(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms);
Error run_session(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms,
                  const SessionDeps& deps);

}  // namespace rd
