#include <time.h>

#include <cerrno>

#include "platform/clock.h"

namespace rd {

void precise_sleep(std::chrono::nanoseconds d) {
    if (d <= std::chrono::nanoseconds::zero()) return;
    timespec req{};
    req.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
    req.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
    timespec rem{};
    // Relative sleep on the monotonic clock; a signal only shortens one round.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

}  // namespace rd
