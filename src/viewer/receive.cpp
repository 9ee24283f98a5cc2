#include "viewer/receive.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "codec/tile.h"
#include "platform/console.h"
#include "protocol/secure_messages.h"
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
        fb->pixels.resize(static_cast<std::size_t>(count));  // zero, untouched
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

std::optional<ChangedRows> take_changed_rows(SharedFramebuffer& fb, std::uint64_t& seen) {
    std::lock_guard lock(fb.mutex);
    if (fb.changes == seen) return std::nullopt;
    seen = fb.changes;
    const ChangedRows rows{fb.dirty_begin, fb.dirty_end};
    fb.dirty_begin = fb.dirty_end = 0;
    return rows;
}

std::uint64_t frame_decode_budget(std::uint64_t screen_pixels) {
    return 2 * screen_pixels + std::uint64_t{TILE_SIZE} * TILE_SIZE;
}

namespace {

// The tiles of a Frame payload, read in place. The layout is the wire's: tag (u32, 1), tile
// count (u64), then per tile x, y, w, h (u32 each) and its data (u64 length, bytes).
class FrameTiles {
public:
    // Checks the whole layout before any tile is used, so a Frame that does not decode
    // changes nothing, as when it was decoded whole.
    static bool parse(std::span<const std::uint8_t> payload, FrameTiles& out) {
        out.d_ = payload;
        out.pos_ = 4;  // the tag, checked by the caller
        std::uint64_t count = 0;
        if (!out.u64(count)) return false;
        out.first_ = out.pos_;
        out.count_ = count;
        for (std::uint64_t i = 0; i < count; ++i) {
            TileView t;
            if (!out.next(t)) return false;
        }
        out.pos_ = out.first_;
        return true;
    }
    std::uint64_t count() const { return count_; }
    // The next tile; only after parse succeeded, at most count() times.
    bool next(TileView& t) {
        std::uint64_t len = 0;
        if (!u32(t.x) || !u32(t.y) || !u32(t.w) || !u32(t.h) || !u64(len)) return false;
        if (len > d_.size() - pos_) return false;
        t.data = d_.subspan(pos_, static_cast<std::size_t>(len));
        pos_ += static_cast<std::size_t>(len);
        return true;
    }

private:
    template <class T>
    bool fixed(T& v) {
        if (d_.size() - pos_ < sizeof v) return false;
        std::memcpy(&v, d_.data() + pos_, sizeof v);
        pos_ += sizeof v;
        return true;
    }
    bool u32(std::uint32_t& v) { return fixed(v); }
    bool u64(std::uint64_t& v) { return fixed(v); }

    std::span<const std::uint8_t> d_;
    std::size_t pos_ = 0, first_ = 0;
    std::uint64_t count_ = 0;
};

// Applies one Frame's tiles in list order. Small tiles are decoded under the lock, which is
// given up once LOCK_HOLD_PIXELS of work were done under it; large ones are decoded with the
// lock free and written in bands. Tiles past the Frame's decode budget are ignored.
void apply_frame(SharedFramebuffer& fb, std::uint64_t width, FrameTiles& tiles) {
    const std::uint64_t total = fb.pixels.size();
    std::uint64_t budget = frame_decode_budget(total);
    std::unique_lock lock(fb.mutex, std::defer_lock);
    std::uint64_t held = 0;
    auto hold = [&] {
        if (!lock.owns_lock()) {
            lock.lock();
            held = 0;
        }
    };
    for (std::uint64_t i = 0; i < tiles.count(); ++i) {
        TileView t;
        if (!tiles.next(t)) break;  // cannot happen after parse
        const std::uint64_t cost = tile_decode_pixels(total, width, t);
        if (cost > budget) continue;
        budget -= cost;
        if (cost <= LARGE_TILE_PIXELS) {
            hold();
            apply_tile(fb.pixels, width, t);
            mark_rows(fb, t.y, t.h);
            held += cost + TILE_HOLD_OVERHEAD;
            if (held >= LOCK_HOLD_PIXELS) lock.unlock();
            continue;
        }
        if (lock.owns_lock()) lock.unlock();
        const DecodedTile decoded = DecodedTile::decode(total, width, t);
        const std::uint64_t band = std::max<std::uint64_t>(1, LOCK_BAND_PIXELS / t.w);
        for (std::uint64_t r = 0; r < decoded.rows(); r += band) {
            std::lock_guard band_lock(fb.mutex);
            decoded.write_rows(fb.pixels, width, r, r + band);
        }
        hold();
        mark_rows(fb, t.y, t.h);
    }
    hold();
    ++fb.changes;
    if (fb.on_frame) fb.on_frame();
}

}  // namespace

namespace {

void receive_frames(Stream read, const std::shared_ptr<SharedFramebuffer>& fb, std::uint32_t width,
                    std::optional<secure::RecordReader> records,
                    const ClipboardReceiver& clipboard = {}) {
    std::uint64_t cap = max_server_msg_payload(fb->width, fb->height);
    // A whole clipboard fits in a record even beside a small screen's Frames.
    if (records && clipboard) cap = std::max<std::uint64_t>(cap, CLIPBOARD_TEXT_MAX + 4 + 8);
    for (;;) {
        Result<std::vector<std::uint8_t>> payload = std::vector<std::uint8_t>{};
        if (records) {
            auto opened = records->recv(read, cap);
            if (!opened) {
                print_line("VIEWER: защищённый сеанс прерван (" + opened.error().message + ").");
                break;
            }
            if (opened->end) break;
            payload->assign(opened->message.begin(), opened->message.end());
        } else {
            payload = recv_frame(read, cap);
        }
        if (!payload) break;
        std::uint32_t tag = 0;
        if (payload->size() >= 4) std::memcpy(&tag, payload->data(), 4);
        if (records && clipboard && payload->size() >= 4 && tag == TAG_CLIPBOARD_TEXT) {
            auto record = decode_host_record(*payload);
            if (!record) break;
            clipboard(std::get<ClipboardText>(std::move(record->value)).text);
            continue;
        }
        if (payload->size() < 4 || tag != 1) {
            // A later Hello changes nothing; anything else that is not a Frame ends the loop.
            if (!decode_server_msg(*payload)) break;
            continue;
        }
        FrameTiles tiles;
        if (!FrameTiles::parse(*payload, tiles)) break;
        apply_frame(*fb, width, tiles);
    }
    print_line("VIEWER: соединение закрыто.");
    std::lock_guard lock(fb->mutex);
    fb->ended = true;
}

}  // namespace

void receive_loop(Stream read, std::shared_ptr<SharedFramebuffer> fb, std::uint32_t width) {
    receive_frames(std::move(read), fb, width, std::nullopt);
}

void receive_secure_loop(Stream read, std::shared_ptr<SharedFramebuffer> fb, std::uint32_t width,
                         secure::RecordReader records) {
    receive_frames(std::move(read), fb, width, std::move(records));
}

Status start_receive_thread(Stream read, std::shared_ptr<SharedFramebuffer> fb, std::uint32_t width,
                            std::optional<secure::RecordReader> records,
                            ClipboardReceiver clipboard) {
    try {
        std::thread([read = std::move(read), fb = std::move(fb), width,
                     records = std::move(records), clipboard = std::move(clipboard)]() mutable {
            receive_frames(std::move(read), fb, width, std::move(records), clipboard);
        }).detach();
    } catch (const std::system_error&) {
        return fail(ErrorKind::Other, "failed to spawn thread");
    }
    return {};
}

}  // namespace rd
