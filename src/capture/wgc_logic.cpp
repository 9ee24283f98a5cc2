#include "capture/wgc_logic.h"

#include <exception>
#include <string>

namespace rd::capture {

WgcFrameHandler::WgcFrameHandler(std::shared_ptr<LatestFrame> latest, PoolSize pool_size)
    : handler_(std::move(latest)), last_size_(pool_size) {}

void WgcFrameHandler::on_frame_arrived(FrameSteps& steps) noexcept {
    std::lock_guard lock(mutex_);
    if (stopped_.load()) return;
    std::string failure;
    try {
        handle_frame(steps);
        return;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    steps.finish_frame();
    stop(steps, Error{ErrorKind::Other, "handling a captured frame failed: " + failure, 0});
}

void WgcFrameHandler::handle_frame(FrameSteps& steps) {
    auto content = steps.next_frame();
    if (!content) return stop(steps, content.error());
    if (!*content) return;  // the event raced another and found the pool empty
    if (**content != last_size_) {
        // The frame that reveals the new size is still delivered, at its texture's size.
        if (auto s = steps.recreate_pool(**content); !s) {
            steps.finish_frame();
            return stop(steps, s.error());
        }
        last_size_ = **content;
    }
    // Nobody watches: the frame goes back to the pool unread, with no copy made of it.
    if (skip_unwatched(*handler_.latest())) return steps.finish_frame();
    auto view = steps.map_frame();
    if (!view) {
        steps.finish_frame();
        return stop(steps, view.error());
    }
    publish_frame(handler_, *view);
    steps.finish_frame();
    end_pause(*handler_.latest());
}

void WgcFrameHandler::on_closed(FrameSteps& steps) noexcept {
    std::lock_guard lock(mutex_);
    if (stopped_.load()) return;
    stop(steps, Error{ErrorKind::Other, "the captured monitor is no longer available", 0});
}

void WgcFrameHandler::shut_down() {
    std::lock_guard lock(mutex_);
    stopped_.store(true);
}

void WgcFrameHandler::stop(FrameSteps& steps, Error error) {
    error_ = std::move(error);
    stopped_.store(true);
    steps.post_quit();
}

std::optional<Error> WgcFrameHandler::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace rd::capture
