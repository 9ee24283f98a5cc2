#include "relay/forward/queue_rule.h"

#include <algorithm>
#include <utility>

namespace rd {

namespace {
constexpr std::size_t PAGE = 4096;
}  // namespace

QueueBudget::QueueBudget(const QueueRule& rule, Clock::time_point now)
    : rule_(rule), start_(now), size_(rule.floor) {}

std::optional<std::size_t> QueueBudget::update(Clock::time_point now) {
    const auto elapsed = now - start_;
    if (elapsed < rule_.window) return std::nullopt;
    const double secs = std::chrono::duration<double>(elapsed).count();
    const std::size_t moved = std::exchange(delivered_, 0);
    const bool refused = std::exchange(refused_, false);
    start_ = now;
    if (moved == 0 && !refused) return std::nullopt;  // idle: nothing to learn from
    rate_ = static_cast<double>(moved) / secs;
    double want;
    if (refused) {
        // Down by half a window at most: one window in which the receiver was held up (its
        // thread not scheduled, say) does not cost the next windows a short queue.
        want = std::max(rate_ * std::chrono::duration<double>(rule_.horizon).count(),
                        static_cast<double>(size_) / 2);
    } else {
        want = 2.0 * static_cast<double>(size_);
    }
    // Whole pages, so a rate that wavers a little leaves the sockets alone.
    const double top = static_cast<double>(std::max(rule_.floor, rule_.cap));
    std::size_t next = static_cast<std::size_t>(std::clamp(want, 0.0, top));
    next =
        std::clamp((next + PAGE - 1) / PAGE * PAGE, rule_.floor, std::max(rule_.floor, rule_.cap));
    if (next == size_) return std::nullopt;
    size_ = next;
    return size_;
}

std::size_t stage_share(std::size_t bytes, std::size_t receive) {
    const std::size_t over = receive > bytes / 4 ? receive - bytes / 4 : 0;
    return std::max<std::size_t>(bytes / 2 > over ? bytes / 2 - over : 0, PAGE);
}

QueueSizes queue_sizes(std::size_t receiving, std::size_t sending, bool link, std::size_t segment,
                       bool beside_link) {
    const std::size_t receive = std::max(receiving / 4, 2 * segment);
    const std::size_t unsent = std::max<std::size_t>(sending / 4, PAGE);
    if (!link && !beside_link) return {receive, unsent};
    const std::size_t path_unsent = std::max<std::size_t>(unsent / 8, PAGE);
    if (!link) return {receive, path_unsent};
    return {std::max<std::size_t>(receive - receive / 4, PAGE), path_unsent};
}

}  // namespace rd
