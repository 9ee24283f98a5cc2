#include "session/input_reader.h"

#include <mutex>
#include <utility>
#include <vector>

#include "protocol/wire.h"
#include "session/spawn.h"

namespace rd {

namespace {

// After input has stopped for a reason other than the connection's end (a message that does
// not decode, or no injector), the reader keeps reading and discarding bytes, only so that it
// still notices when the viewer leaves.
Error discard_until_end(Stream& stream) {
    std::vector<std::uint8_t> sink(64 * 1024);
    for (;;) {
        if (auto w = stream.wait_for_input(); !w) return w.error();
        auto n = stream.read_some(sink.data(), sink.size());
        if (!n) return n.error();
        if (*n == 0) return Error{ErrorKind::UnexpectedEof, "failed to fill whole buffer", 0};
    }
}

void read_input(Stream stream, std::uint64_t width, std::uint64_t height, bool control,
                const InjectorFactory& create_injector, const std::shared_ptr<ReaderEnd>& end,
                const std::shared_ptr<LatestFrame>& latest) {
    Error error;
    bool input_stopped = true;  // input ended while the connection is still up
    if (auto injector = create_injector(); injector) {
        for (;;) {
            // The session's thread writes Frames on this connection all the while: the reader
            // waits for input in the way that does not wake it at each of their ACKs.
            if (auto w = stream.wait_for_input(); !w) {
                error = std::move(w.error());
                break;
            }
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
    // The session may be waiting for a frame; taking the lock once orders the store before
    // its next check of `ended`.
    { std::lock_guard lock(latest->mutex); }
    latest->changed.notify_all();
}

}  // namespace

void start_input_reader(Stream stream, std::uint64_t width, std::uint64_t height, bool control,
                        InjectorFactory create_injector, std::shared_ptr<ReaderEnd> end,
                        std::shared_ptr<LatestFrame> latest) {
    spawn_detached([stream = std::move(stream), width, height, control,
                    create = std::move(create_injector), end = std::move(end),
                    latest = std::move(latest)]() mutable {
        read_input(std::move(stream), width, height, control, create, end, latest);
    });
}

}  // namespace rd
