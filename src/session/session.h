#pragma once
// The host's streaming session: one viewer, one connected stream. The session sends Hello,
// starts an input reader thread, then sends a Frame of the tiles that differ between the last
// frame it sent and the latest capture whenever the capture publishes a new frame, the link
// has taken what was written before, and FRAME_INTERVAL has passed since the previous Frame
// began.
//
// Threads: run_session runs on its caller's thread (one per LAN connection, or the host's main
// thread in relay mode) and writes on a duplicate of the stream's socket; the input reader is a
// detached thread that owns the original handle and only reads (input_reader.h). The reader
// tells the session that the viewer's side ended through a small record (ReaderEnd) and wakes
// it through the LatestFrame's condition variable; when the session ends, it sets the record's
// `stop` and shuts the connection down, which ends the reader. With SessionDeps::groups, a session
// whose link keeps up parks its thread in a group, and the group's leader (another session's
// thread, or its own) writes its Frames meanwhile (session_group.h).
//
// Where each part lives: session.cpp, the session's own loop; stream_steps.h, the steps both
// the loop and a group's leader take; session_group.h, the group scheduler; link_meter.h and
// planner.h, the slow-link policy; tile_history.h, which tiles are busy; input_reader.h.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "capture/capture.h"
#include "clipboard/clipboard.h"
#include "codec/tile.h"
#include "input/injector.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/net.h"
#include "protocol/defaults.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "secure/handshake.h"
#include "session/link_meter.h"
#include "session/planner.h"
#include "session/shared_encodes.h"

namespace rd {

// The permissions every session announces in Hello.
inline constexpr Perms SESSION_OPTIONS{true, true, false, false};

// A Frame the link has not taken within this long of the start of its write, or a link still
// busy this long after the last Frame, ends the session: a viewer that stops reading (or takes
// a few bytes now and then) holds no thread and no memory for longer.
inline constexpr std::chrono::milliseconds SESSION_WRITE_TIMEOUT = DEFAULT_WRITE_TIMEOUT;

// How Frames are compressed while the link, not the host, is the bottleneck (the last Frame
// took longer than FRAME_INTERVAL to leave): LZ4 HC level 4 on 4 threads, about 5 ms for a
// whole 1080p desktop against about 1 ms, for 8 to 20 % fewer bytes on desktop content.
inline constexpr EncodeOptions SLOW_LINK_ENCODING{4, 4};

// What a session did, for tests and benchmarks. Shared by any number of sessions.
struct SessionCounters {
    std::atomic<std::uint64_t> wakeups{0};  // passes of the loop: a frame, or tiles held back
    std::atomic<std::uint64_t> polls{0};    // frames taken from the LatestFrame
    // The shortest time seen from one poll's start to the next (nanoseconds).
    std::atomic<std::int64_t> min_poll_gap{INT64_MAX};
    std::atomic<std::uint64_t> encodes{0};  // steps this session's thread encoded
    std::atomic<std::uint64_t> shared{0};   // steps taken from another session's encode
    std::atomic<std::uint64_t> frames{0};   // Frames sent
    std::atomic<std::uint64_t> ahead{0};    // Frames of rarely changed tiles sent first
    std::atomic<std::uint64_t> parts{0};    // Frames that carried part of a busy area
    std::atomic<std::uint64_t> grouped{0};  // Frames a group's leader wrote for the session
    // Times the session left its group to go on alone: a Frame its link did not take at once,
    // a link still busy, its viewer gone or the screen's size changed.
    std::atomic<std::uint64_t> left_group{0};
    std::atomic<std::uint64_t> clipboard_sent{0};      // the host's clipboard texts sent
    std::atomic<std::uint64_t> clipboard_received{0};  // the viewer's put on the host's clipboard
};

// Sessions on links that keep up, served together. While a session's link takes
// every Frame at once, the session parks in a group of up to GROUP_MEMBERS_MAX; one member's
// thread (the group's leader) waits for each new capture, keeps FRAME_INTERVAL for every
// member, takes each step's shared encode and writes the Frame to each member without waiting
// (Stream::try_write), writing on what a link did not take at once until the next step is
// due. A member goes back to its own loop, and from there to its own pace, as soon as its
// link is busy, a Frame is still not all written when the next step is due (its thread
// writes the rest), its viewer leaves or the screen's size changes. What each viewer receives is
// what its own loop would have sent; the group only saves each session's wake-ups, sleeps and locks
// per Frame, which are most of a host's cost beside the kernel's when it serves many viewers.
//
// All sessions given one SessionGroups serve the same LatestFrame and share one SharedEncodes;
// its state is guarded by that LatestFrame's mutex.
class SessionGroups;
inline constexpr std::size_t GROUP_MEMBERS_MAX = 64;
// A SessionGroups, or null where writes that never wait are not available (TRY_WRITE_SUPPORTED):
// there every session keeps its own loop.
std::shared_ptr<SessionGroups> make_session_groups();

// Keepalive timers of a session's connection, so a viewer that vanished without closing is
// noticed by the input reader.
inline constexpr KeepaliveTimes SESSION_KEEPALIVE = HOST_KEEPALIVE;

// What a session needs from its surroundings. The defaults are the real platform injector and
// rd::precise_sleep; tests pass a recording injector and a controllable sleep.
struct SessionDeps {
    // Called once, on the input reader thread; the injector is used and released there.
    std::function<Result<std::unique_ptr<InputInjector>>()> create_injector;
    // Called on the session's thread with what is left of FRAME_INTERVAL since the previous
    // poll began, when a new frame comes sooner than that.
    std::function<void(std::chrono::nanoseconds)> sleep;
    std::chrono::milliseconds write_timeout = SESSION_WRITE_TIMEOUT;
    // Sessions given the same object share their encodes; null: the session encodes alone.
    std::shared_ptr<SharedEncodes> encodes;
    // With `encodes` too: sessions given the same object are served in groups when they can be.
    std::shared_ptr<SessionGroups> groups;
    std::shared_ptr<SessionCounters> counters;  // may be null
    // Starts the host's clipboard agent for a secure session that shares the clipboard; null:
    // no clipboard is shared.
    std::function<Result<std::unique_ptr<Clipboard>>(ClipboardEvents)> create_clipboard;
    // The time the session paces and measures its link by; null: the system clock.
    Clock* clock = nullptr;
};

SessionDeps default_session_deps();

// Serves one viewer. Owns `stream` and the LatestFrame reference from the call on. Returns only
// when the session has ended, always with the error that ended it:
// - a failure to set up the socket or to send Hello or a Frame, including a Frame not taken
//   within `write_timeout` ("the viewer took no data for N ms");
// - an encode that failed;
// - the input reader having seen the end of the stream or a socket error (the viewer left);
// - a change of the captured screen size ("screen size changed from WxH to W2xH2"), so the
//   viewer can connect again at the new size.
// Whatever ended it, the connection is shut down both ways before the call returns: the viewer
// sees the end of the stream, and the input reader injects nothing more and ends.
// The caller is expected to have waited for the first published frame (wait_screen_size).
// If the input reader thread cannot be started, the process ends ("failed to spawn thread").
Error run_session(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms);
Error run_session(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms,
                  const SessionDeps& deps);
// The same session inside the records of a secure session whose handshake has just succeeded
// on `stream`: Hello, every Frame and every input message travel sealed, a record that fails
// to open ends the session, and the session ends with the stream's authenticated end. Such a
// session keeps its own loop (never a group's, which writes one copy of a Frame to many links)
// while it still shares its encodes.
// When both sides use the Clipboard feature and deps.create_clipboard is set, the clipboard
// is shared: each text copied on the host goes to the viewer in a record between Frames, and
// with `perms.control` each text the viewer sends is put on the host's clipboard (text put
// there is pasted into whatever the host's user does next, so it is a form of control).
Error run_session(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms,
                  const SessionDeps& deps, secure::SecureSession records);

}  // namespace rd
