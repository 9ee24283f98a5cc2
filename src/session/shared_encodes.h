#pragma once
// One encode of each step of the stream, shared by the sessions that take the same step.
//
// Sessions that serve the same LatestFrame and last sent the same captured frame (or none)
// need exactly the same Frame to reach the same next captured frame: the first of them to
// ask encodes it, the others wait for that result and send the same bytes.
//
// Threads: any number of sessions call `get` at once; one mutex guards the table, and an
// encode runs outside it.
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "protocol/messages.h"

namespace rd {

// The result of encoding one step: its tiles in the encoder's order and, when there are any,
// the payload of the Frame that carries them all.
struct EncodedStep {
    ServerMsg::Frame frame;
    std::vector<std::uint8_t> payload;
};
using EncodedStepRef = std::shared_ptr<const EncodedStep>;

// Makes an EncodedStep out of an encoder's result.
Result<EncodedStepRef> make_step(Result<std::vector<Tile>> tiles);

class SharedEncodes {
public:
    // How many recent steps are kept for sessions that come to them a little later.
    static constexpr std::size_t STEPS_KEPT = 4;

    // The step from captured frame `from` (sequence; 0: no frame, a full Frame) to `to`.
    // `encode` runs only if no other session has asked for this step; `shared` tells which.
    Result<EncodedStepRef> get(std::uint64_t from, std::uint64_t to,
                               const std::function<Result<EncodedStepRef>()>& encode, bool& shared);

private:
    struct Entry {
        std::uint64_t from, to;
        std::shared_future<Result<EncodedStepRef>> result;
    };
    std::mutex mutex_;
    std::deque<Entry> entries_;  // oldest first
};

}  // namespace rd
