#include "session/shared_encodes.h"

#include <new>
#include <optional>

#include "protocol/wire.h"

namespace rd {

Result<EncodedStepRef> make_step(Result<std::vector<Tile>> tiles) {
    if (!tiles) return fail(tiles.error());
    try {
        auto step = std::make_shared<EncodedStep>();
        ServerMsg msg{ServerMsg::Frame{std::move(*tiles)}};
        auto& frame = std::get<ServerMsg::Frame>(msg.value);
        if (!frame.tiles.empty()) step->payload = encode_payload(msg);
        step->frame = std::move(frame);
        return EncodedStepRef(std::move(step));
    } catch (const std::bad_alloc&) {
        return fail(ErrorKind::Other, "out of memory while encoding a frame");
    }
}

Result<EncodedStepRef> SharedEncodes::get(std::uint64_t from, std::uint64_t to,
                                          const std::function<Result<EncodedStepRef>()>& encode,
                                          bool& shared) {
    // Made only by the session that encodes: the sessions that take its result need no
    // result state of their own (two allocations each at every step).
    std::optional<std::promise<Result<EncodedStepRef>>> promise;
    std::shared_future<Result<EncodedStepRef>> theirs;
    {
        std::lock_guard lock(mutex_);
        for (const Entry& e : entries_) {
            if (e.from == from && e.to == to) theirs = e.result;
        }
        if (!theirs.valid()) {
            promise.emplace();
            if (entries_.size() == STEPS_KEPT) entries_.pop_front();
            entries_.push_back(Entry{from, to, promise->get_future().share()});
        }
    }
    shared = theirs.valid();
    // Another session's encode is waited for outside the table's lock.
    if (shared) return theirs.get();
    auto value = encode();
    promise->set_value(value);
    return value;
}

}  // namespace rd
