#include "viewer/receive.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "codec/tile.h"
#include "platform/console.h"
#include "protocol/wire.h"

namespace rd {

Result<std::shared_ptr<SharedFramebuffer>> make_shared_framebuffer(std::uint32_t width,
                                                                   std::uint32_t height) {
    const std::uint64_t count = static_cast<std::uint64_t>(width) * height;  // < 2^64: no overflow
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(std::uint32_t)) {
        return fail(ErrorKind::InvalidInput, "framebuffer of " + std::to_string(width) + "x" +
                                                 std::to_string(height) +
                                                 " pixels does not fit in memory");
    }
    try {
        auto fb = std::make_shared<SharedFramebuffer>();
        fb->pixels.assign(static_cast<std::size_t>(count), 0);
        fb->width = width;
        fb->height = height;
        return fb;
    } catch (const std::bad_alloc&) {
        return fail(ErrorKind::Other,
                    "memory allocation of " + std::to_string(count * 4) + " bytes failed");
    }
}

namespace {

// Adds the rows of a tile (as announced; clipped to the screen) to the framebuffer's dirty rows.
void mark_rows(SharedFramebuffer& fb, std::uint32_t y, std::uint32_t h) {
    if (y >= fb.height || h == 0) return;
    const std::uint32_t end = h > fb.height - y ? fb.height : y + h;
    if (fb.dirty_end <= fb.dirty_begin) {
        fb.dirty_begin = y;
        fb.dirty_end = end;
        return;
    }
    if (y < fb.dirty_begin) fb.dirty_begin = y;
    if (end > fb.dirty_end) fb.dirty_end = end;
}

}  // namespace

std::optional<ChangedRows> copy_changed_rows(SharedFramebuffer& fb,
                                             std::vector<std::uint32_t>& display,
                                             std::uint64_t& seen) {
    std::lock_guard lock(fb.mutex);
    if (fb.changes == seen) return std::nullopt;
    seen = fb.changes;
    const ChangedRows rows{fb.dirty_begin, fb.dirty_end};
    fb.dirty_begin = fb.dirty_end = 0;
    if (rows.end <= rows.begin || display.size() < fb.pixels.size()) return rows;
    const std::size_t from = static_cast<std::size_t>(rows.begin) * fb.width;
    const std::size_t to = static_cast<std::size_t>(rows.end) * fb.width;
    std::copy(fb.pixels.begin() + from, fb.pixels.begin() + to, display.begin() + from);
    return rows;
}

void receive_loop(Stream read, std::shared_ptr<SharedFramebuffer> fb, std::uint32_t width) {
    const std::uint64_t cap = max_server_msg_payload(fb->width, fb->height);
    for (;;) {
        auto msg = recv_server_msg(read, cap);
        if (!msg) break;
        auto* frame = std::get_if<ServerMsg::Frame>(&msg->value);
        if (frame == nullptr) continue;  // a later Hello changes nothing
        std::lock_guard lock(fb->mutex);
        for (const Tile& tile : frame->tiles) {
            apply_tile(fb->pixels, width, tile);
            mark_rows(*fb, tile.y, tile.h);
        }
        ++fb->changes;
        if (fb->on_frame) fb->on_frame();
    }
    print_line("VIEWER: соединение закрыто.");
}

Status start_receive_thread(Stream read, std::shared_ptr<SharedFramebuffer> fb,
                            std::uint32_t width) {
    try {
        std::thread(receive_loop, std::move(read), std::move(fb), width).detach();
    } catch (const std::system_error&) {
        return fail(ErrorKind::Other, "failed to spawn thread");
    }
    return {};
}

}  // namespace rd
