#pragma once
// The window loop: shows the shared framebuffer and sends the local input to the host.
#include <cstdint>
#include <memory>

#include "platform/error.h"
#include "platform/net.h"
#include "viewer/receive.h"

#include <optional>
#include <string>

#include "secure/records.h"
#include "viewer/clipboard_outbox.h"

namespace rd {

// What the window shows and does beside the host screen.
struct WindowOptions {
    std::string peer;         // the host as the title names it
    bool keys_sent = false;   // both ends agreed on FullKeyboard: physical keys, Escape among
                              // them, go to the host in the secure session
    bool fullscreen = false;  // open full screen
};

// Opens the window (title and size of forward.h: the host's size where it fits the local
// screen) and runs until it is closed, the menu's Q is picked, or, where Escape is not sent
// to the host, Escape is pressed; then prints "VIEWER: выход." and returns success. The title
// tells the host, whether the session is secure, the menu key and, once the receive thread has
// ended, that the connection is closed: from then on the image is dimmed and no input is sent,
// and the window stays until it is closed. Fails when the window cannot be
// created or a presentation fails. Runs on the thread that owns the window; `write` is used
// by nothing else. With `records` (a secure session) every input message is sealed into a
// record, and the stream's authenticated end is sent when the window closes. With
// `keys_sent` and `records` every key change the menu key lets through goes as a PhysicalKey,
// Escape does not end the loop, and the keys still held are released on the host before the
// end. With `clipboard` too, each text copied here goes to the host in a record at the loop's
// next pass.
Status window_loop(Stream write, std::shared_ptr<SharedFramebuffer> fb, std::uint32_t width,
                   std::uint32_t height, std::optional<secure::RecordWriter> records = std::nullopt,
                   const WindowOptions& options = {},
                   std::shared_ptr<ClipboardOutbox> clipboard = nullptr);

}  // namespace rd
