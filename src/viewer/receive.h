#pragma once
// The viewer's copy of the host screen and the thread that keeps it up to date.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/net.h"
#include "secure/records.h"

namespace rd {

// Memory for the framebuffer that starts zero without being written: large blocks come from
// the system already zeroed, so a screen's pages cost nothing until a tile or a draw touches
// them (a Hello alone announcing a huge screen takes no memory). Elements are left as
// allocated (zero) instead of being value-initialised.
template <class T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <class U>
    ZeroedAllocator(const ZeroedAllocator<U>&) {}
    T* allocate(std::size_t n) {
        void* p = std::calloc(n, sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { std::free(p); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;  // default-initialised: the allocator's zero stays
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
    template <class U>
    bool operator==(const ZeroedAllocator<U>&) const {
        return true;
    }
};

using Pixels = std::vector<std::uint32_t, ZeroedAllocator<std::uint32_t>>;

// The host screen, width x height pixels of 0x00RRGGBB, row-major, top row first: the
// viewer's one copy of it, which the window draws from. Its size never changes. Shared by the
// receive thread (writes) and the window (reads while it draws, takes the changed rows);
// every field is read and written only with `mutex` held. The receive thread never holds the
// mutex while it reads from the connection, nor for longer than a bounded amount of decoding
// (see receive_loop), so the window never waits long for it.
struct SharedFramebuffer {
    std::mutex mutex;
    Pixels pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Goes up by one with every applied Frame, so the window loop can tell whether anything
    // changed since it last looked.
    std::uint64_t changes = 0;
    // The rows [dirty_begin, dirty_end) that Frames touched since the window loop last took
    // them (take_changed_rows); empty when dirty_end <= dirty_begin.
    std::uint32_t dirty_begin = 0;
    std::uint32_t dirty_end = 0;
    // Called with the mutex held right after each applied Frame (the window loop's wake-up,
    // so a Frame is shown when it arrives). It must return quickly and take no other lock
    // that its caller could hold.
    std::function<void()> on_frame;
    // Set once the receive thread has ended (the connection is gone); the window loop looks
    // at it after every presentation.
    bool ended = false;
};

// Rows [begin, end) of the screen; empty when end <= begin.
struct ChangedRows {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

// The rows that Frames changed since they were last taken, and takes them. None when no
// Frame was applied since the count in `seen`, which it updates. Takes the framebuffer's lock.
std::optional<ChangedRows> take_changed_rows(SharedFramebuffer& fb, std::uint64_t& seen);

// Work the receive thread may do in one hold of the framebuffer's lock, in decoded pixels
// (each tile also counts TILE_HOLD_OVERHEAD): a Frame of a screen up to this size is applied
// under one hold, so the window shows it whole; a larger one, or a hostile one, lets the
// window in between. Tiles that can decode to more than LARGE_TILE_PIXELS are decoded outside
// the lock and written LOCK_BAND_PIXELS at a time.
inline constexpr std::uint64_t LOCK_HOLD_PIXELS = std::uint64_t{4} << 20;
inline constexpr std::uint64_t TILE_HOLD_OVERHEAD = 256;
inline constexpr std::uint64_t LARGE_TILE_PIXELS = 4 * 64 * 64;
inline constexpr std::uint64_t LOCK_BAND_PIXELS = std::uint64_t{1} << 20;

// What one Frame may cost in decoding, in pixels, for a screen of `screen_pixels`: twice the
// screen and one tile. A Frame from a host covers each pixel at most once; the tiles past the
// budget are ignored, so a Frame of decompression bombs costs a bounded multiple of the screen.
std::uint64_t frame_decode_budget(std::uint64_t screen_pixels);

// A black framebuffer of width x height. Fails instead of throwing when the pixels cannot be
// allocated or the size does not fit the address space.
Result<std::shared_ptr<SharedFramebuffer>> make_shared_framebuffer(std::uint32_t width,
                                                                   std::uint32_t height);

// Reads ServerMsg frames until the connection ends or fails: a later Hello is skipped; each
// Frame's tiles are applied in list order straight from the received payload (no copy of
// each tile), within the Frame's decode budget, taking the lock as described above; then the
// Frame is counted and the window woken. Then prints "VIEWER: соединение закрыто."
// once, marks the framebuffer ended (see SharedFramebuffer::ended) and returns, closing `read` and
// dropping its framebuffer reference. receive_secure_loop: the same in a secure session, where each
// frame is a record opened first: one that fails to open ends the loop with a line saying why
// before the closing line, and nothing of it is applied.
void receive_loop(Stream read, std::shared_ptr<SharedFramebuffer> fb, std::uint32_t width);
void receive_secure_loop(Stream read, std::shared_ptr<SharedFramebuffer> fb, std::uint32_t width,
                         secure::RecordReader records);

// Given the text of each ClipboardText record the host sends, on the receive thread. Without
// one such a record ends the loop as any unknown message does.
using ClipboardReceiver = std::function<void(std::string utf8)>;

// Runs receive_loop (with `records`, receive_secure_loop) on a detached thread. Fails with
// "failed to spawn thread". `clipboard` is used with `records` only.
Status start_receive_thread(Stream read, std::shared_ptr<SharedFramebuffer> fb, std::uint32_t width,
                            std::optional<secure::RecordReader> records = std::nullopt,
                            ClipboardReceiver clipboard = {});

}  // namespace rd
