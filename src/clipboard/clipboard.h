#pragma once
// The system clipboard's text, shared with the peer of a session. An agent watches this
// machine's clipboard on a thread of its own and reports each new text copied here; text from
// the peer is put on the clipboard through it. Backends: clipboard_x11.cpp (an X client on a
// display connection of its own: CLIPBOARD is watched; text from the peer is offered as both
// CLIPBOARD and PRIMARY), clipboard_win32.cpp (a message-only window that listens for
// clipboard updates).
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"

namespace rd {

// What each side says once for every copy larger than CLIPBOARD_TEXT_MAX, which is not sent.
inline constexpr const char* HOST_CLIPBOARD_TOO_LARGE =
    "HOST: буфер обмена больше 1 МиБ: не передан.";
inline constexpr const char* VIEWER_CLIPBOARD_TOO_LARGE =
    "VIEWER: буфер обмена больше 1 МиБ: не передан.";

// What an agent tells its owner, on the agent's own thread. Each must return quickly.
struct ClipboardEvents {
    // A text copied on this machine that should go to the peer: UTF-8, not empty, at most
    // CLIPBOARD_TEXT_MAX bytes, and not the text last sent or last set from the peer (so the
    // change that setting a peer's text causes never goes back to it).
    std::function<void(std::string utf8)> changed;
    // A text larger than CLIPBOARD_TEXT_MAX was copied here: it is not sent.
    std::function<void()> too_large;
    // Whether the text already on the clipboard when the agent starts counts as a copy. One
    // side of a session asks for it (the viewer: what was copied before connecting can be
    // pasted on the host); were both to, their clipboards would change places at the start.
    bool current_too = false;
};

// Threading: set_text may be called from any thread; the events come on the agent's thread.
// Destroying the agent stops its thread (no event comes after the destructor returns) and
// gives up the clipboard if this side owns it.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Puts `utf8` (text from the peer) on this machine's clipboard. Returns at once; the
    // agent takes the clipboard on its thread.
    virtual void set_text(std::string utf8) = 0;
};

// Starts the agent of this machine's clipboard (the X display in DISPLAY; the Windows
// session's clipboard).
Result<std::unique_ptr<Clipboard>> start_clipboard(ClipboardEvents events);

// Decides which local changes go to the peer. Shared by the thread that sets the peer's text
// and the agent's thread; every member takes the lock.
class ClipboardFilter {
public:
    enum class Verdict { Send, Unchanged, Empty, TooLarge };
    // A text put on the clipboard from the peer: the change it causes here is not sent back.
    void set_from_peer(const std::string& utf8);
    // A text seen on the clipboard here; with Send it counts as the last text sent.
    Verdict local_change(const std::string& utf8);

private:
    std::mutex mutex_;
    std::string last_;  // the text both sides last had, from whichever side
};

// The backend's half of start_clipboard: the same contract, but every change it sees is
// reported through `seen`, and a copy it knows to be larger than CLIPBOARD_TEXT_MAX (before
// reading all of it) through `too_large`. start_clipboard puts the filter in between.
struct ClipboardSeen {
    std::function<void(std::string utf8)> seen;
    std::function<void()> too_large;
    bool current_too = false;
};
Result<std::unique_ptr<Clipboard>> start_system_clipboard(ClipboardSeen events);

}  // namespace rd
