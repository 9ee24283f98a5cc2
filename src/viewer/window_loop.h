#pragma once
// The window loop: shows the shared framebuffer and sends the local input to the host.
#include <cstdint>
#include <memory>

#include "platform/error.h"
#include "platform/net.h"
#include "viewer/receive.h"

#include <optional>

#include "secure/capabilities.h"
#include "secure/records.h"
#include "viewer/clipboard_outbox.h"

namespace rd {

// Opens the window (title and size of forward.h) and runs until it is closed or Escape is
// pressed; then prints "VIEWER: выход." and returns success. Fails when the window cannot be
// created or a presentation fails. Runs on the thread that owns the window; `write` is used
// by nothing else. With `records` (a secure session) every input message is sealed into a
// record, and the stream's authenticated end is sent when the window closes. With
// FullKeyboard in `common` (the features both ends agreed on) every key change but the menu
// key's goes as a PhysicalKey, Escape does not end the loop, and the keys still held are
// released on the host before the end. With `clipboard` too, each text copied here goes to the
// host in a record at the loop's next pass.
Status window_loop(Stream write, std::shared_ptr<SharedFramebuffer> fb, std::uint32_t width,
                   std::uint32_t height, std::optional<secure::RecordWriter> records = std::nullopt,
                   secure::Capabilities common = {},
                   std::shared_ptr<ClipboardOutbox> clipboard = nullptr);

}  // namespace rd
