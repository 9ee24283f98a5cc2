// The streaming session loop and its input reader thread.
#include "session/session.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec/tile.h"
#include "platform/clock.h"
#include "protocol/wire.h"
#include "session/spawn.h"

namespace rd {

namespace {

// Set once by the input reader when the viewer's side of the connection has ended (end of the
// stream or a socket error), read by the session loop at every poll. `error` is written before
// `ended` is stored and never after, so the loop may read it once it sees `ended`.
struct ReaderEnd {
    std::atomic<bool> ended{false};
    Error error;
};

using InjectorFactory = std::function<Result<std::unique_ptr<InputInjector>>()>;

// After input has stopped for a reason other than the connection's end (a message that does
// not decode, or no injector), the reader keeps reading and discarding bytes, only so that it
// still notices when the viewer leaves.
Error discard_until_end(Stream& stream) {
    std::vector<std::uint8_t> sink(64 * 1024);
    for (;;) {
        auto n = stream.read_some(sink.data(), sink.size());
        if (!n) return n.error();
        if (*n == 0) return Error{ErrorKind::UnexpectedEof, "failed to fill whole buffer", 0};
    }
}

void read_input(Stream stream, std::uint64_t width, std::uint64_t height, bool control,
                const InjectorFactory& create_injector, const std::shared_ptr<ReaderEnd>& end) {
    Error error;
    bool input_stopped = true;  // input ended while the connection is still up
    if (auto injector = create_injector(); injector) {
        for (;;) {
            auto msg = recv_client_msg(stream);
            if (!msg) {
                error = std::move(msg.error());
                break;
            }
            // A failed injection is ignored; the next message is read.
            if (control) (void)(*injector)->inject_event(msg->input, width, height);
        }
        // A malformed message ends the viewer's control but not the session: frames go on.
        input_stopped = error.kind == ErrorKind::InvalidData;
        // The injector is released here, which lets go of any button it still holds.
    }
    if (input_stopped) error = discard_until_end(stream);
    end->error = std::move(error);
    end->ended.store(true, std::memory_order_release);
}

std::string size_text(std::uint64_t w, std::uint64_t h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

}  // namespace

SessionDeps default_session_deps() {
    return SessionDeps{[] { return create_injector(); },
                       [](std::chrono::nanoseconds d) { precise_sleep(d); }};
}

Error run_session(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms) {
    return run_session(std::move(stream), std::move(latest), perms, default_session_deps());
}

Error run_session(Stream stream, std::shared_ptr<LatestFrame> latest, Perms perms,
                  const SessionDeps& deps) {
    // Small writes (the frame header, small frames) leave at once.
    if (auto s = stream.set_nodelay(true); !s) return s.error();
    // Best effort: without keepalive only a closed connection is noticed, not a vanished one.
    (void)stream.set_keepalive(SESSION_KEEPALIVE);
    auto writer = stream.duplicate();
    if (!writer) return writer.error();

    std::uint64_t width = 0;
    std::uint64_t height = 0;
    {
        std::lock_guard lock(latest->mutex);
        width = latest->width;
        height = latest->height;
    }

    ServerMsg hello{ServerMsg::Hello{static_cast<std::uint32_t>(width),
                                     static_cast<std::uint32_t>(height), perms}};
    if (auto s = send_msg(*writer, hello); !s) return s.error();

    auto end = std::make_shared<ReaderEnd>();
    spawn_detached([stream = std::move(stream), width, height, control = perms.control,
                    create = deps.create_injector, end]() mutable {
        read_input(std::move(stream), width, height, control, create, end);
    });

    const std::uint64_t expected_length = width * height * 4;
    std::uint64_t last_sequence = 0;
    // `current` receives each snapshot; after encoding it is swapped with `previous`, so the
    // two buffers are reused for the whole session.
    std::vector<std::uint8_t> previous;
    std::vector<std::uint8_t> current;
    bool have_previous = false;

    for (;;) {
        if (end->ended.load(std::memory_order_acquire)) return end->error;

        bool fresh = false;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> new_size;
        std::uint64_t sequence = 0;
        {
            std::lock_guard lock(latest->mutex);
            // An unchanged sequence means an unchanged frame: nothing to copy.
            if (latest->sequence != last_sequence) {
                if (latest->width != width || latest->height != height) {
                    new_size.emplace(latest->width, latest->height);
                } else if (latest->pixels.size() == expected_length) {
                    current.assign(latest->pixels.begin(), latest->pixels.end());
                    sequence = latest->sequence;
                    fresh = true;
                }
            }
        }
        // The viewer's screen has the session's size; a new size needs a new session.
        if (new_size) {
            return Error{ErrorKind::Other,
                         "screen size changed from " + size_text(width, height) + " to " +
                             size_text(new_size->first, new_size->second),
                         0};
        }

        if (fresh) {
            auto tiles = encode_frame(have_previous ? std::optional<std::span<const std::uint8_t>>(
                                                          previous)
                                                    : std::nullopt,
                                      current, width, height);
            if (!tiles) return tiles.error();
            if (!tiles->empty()) {
                ServerMsg frame{ServerMsg::Frame{std::move(*tiles)}};
                if (auto s = send_msg(*writer, frame); !s) return s.error();
            }
            // An identical frame sends nothing but still becomes the previous frame.
            std::swap(previous, current);
            have_previous = true;
            last_sequence = sequence;
        }

        deps.sleep(FRAME_INTERVAL);
    }
}

}  // namespace rd
