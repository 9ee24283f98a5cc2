#pragma once
// The viewer's copy of the host screen and the thread that keeps it up to date.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.h"
#include "platform/net.h"

namespace rd {

// The host screen, width x height pixels of 0x00RRGGBB, row-major, top row first. Its size
// never changes. Shared by the receive thread (writes, one whole Frame per lock) and the window
// loop (copies under the lock); every field is read and written only with `mutex` held.
struct SharedFramebuffer {
    std::mutex mutex;
    std::vector<std::uint32_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Goes up by one with every applied Frame, so the window loop can tell whether anything
    // changed since its last copy.
    std::uint64_t changes = 0;
    // The rows [dirty_begin, dirty_end) that Frames touched since the window loop last took
    // them (take_dirty_rows); empty when dirty_end <= dirty_begin.
    std::uint32_t dirty_begin = 0;
    std::uint32_t dirty_end = 0;
    // Called with the mutex held right after each applied Frame (the window loop's wake-up,
    // so a Frame is shown when it arrives). It must return quickly and take no other lock
    // that its caller could hold.
    std::function<void()> on_frame;
};

// Rows [begin, end) of the screen; empty when end <= begin.
struct ChangedRows {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

// Copies into `display` (as many pixels as the framebuffer) the rows that Frames changed
// since the last copy, which is the only place `display` can differ from the framebuffer,
// and takes those rows from the framebuffer. None when no Frame was applied since the count
// in `seen`, which it updates. Takes the framebuffer's lock.
std::optional<ChangedRows> copy_changed_rows(SharedFramebuffer& fb,
                                             std::vector<std::uint32_t>& display,
                                             std::uint64_t& seen);

// A black framebuffer of width x height. Fails instead of throwing when the pixels cannot be
// allocated or the size does not fit the address space.
Result<std::shared_ptr<SharedFramebuffer>> make_shared_framebuffer(std::uint32_t width,
                                                                   std::uint32_t height);

// Reads ServerMsg frames until the connection ends or fails: each Frame's tiles are applied in
// list order under one lock, a later Hello is skipped. Then prints "VIEWER: соединение закрыто."
// once and returns, closing `read` and dropping its framebuffer reference.
void receive_loop(Stream read, std::shared_ptr<SharedFramebuffer> fb, std::uint32_t width);

// Runs receive_loop on a detached thread. Fails with "failed to spawn thread".
Status start_receive_thread(Stream read, std::shared_ptr<SharedFramebuffer> fb,
                            std::uint32_t width);

}  // namespace rd
