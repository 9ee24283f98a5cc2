// The bounded wait for the capture's first frame at start-up.
#include <chrono>
#include <thread>

#include "capture/capture.h"

namespace rd {

Result<std::pair<std::uint64_t, std::uint64_t>> wait_screen_size(
    LatestFrame& latest, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(latest.mutex);
            if (latest.sequence != 0) return std::pair{latest.width, latest.height};
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return fail(ErrorKind::Other, "the screen capture delivered no frame in " +
                                      std::to_string(seconds) +
                                      " s (is the screen locked or a secure desktop shown?)");
}

}  // namespace rd
