// Publishing of captured frames into the shared LatestFrame record.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "capture/capture.h"

namespace rd {

namespace {

// Below this many bytes a padded frame is copied on the calling thread: waking the workers
// costs more than the copy itself.
constexpr std::size_t PARALLEL_COPY_MIN_BYTES = 1u << 20;
constexpr unsigned MAX_COPY_THREADS = 8;

void copy_rows(const std::uint8_t* src, std::size_t pitch, std::uint8_t* dst, std::size_t row_bytes,
               std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t y = first; y < end; ++y) {
        std::memcpy(dst + y * row_bytes, src + y * pitch, row_bytes);
    }
}

}  // namespace

// Worker threads that remove row padding in parallel. Started on the first frame that is
// big enough, kept for the life of the handler. A job is split into `parts` bands of rows;
// the publishing thread copies band 0 itself and waits for the workers' bands.
struct CaptureHandler::Pool {
    struct Job {
        const std::uint8_t* src = nullptr;
        std::size_t pitch = 0;
        std::uint8_t* dst = nullptr;
        std::size_t row_bytes = 0;
        std::uint64_t rows = 0;
        unsigned parts = 1;
    };

    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable work_done;
    Job job;
    std::uint64_t generation = 0;  // moves once per job
    unsigned pending = 0;          // worker bands of the current job not yet copied
    bool stopping = false;
    std::vector<std::thread> workers;

    explicit Pool(unsigned worker_count) {
        workers.reserve(worker_count);
        for (unsigned i = 0; i < worker_count; ++i) {
            workers.emplace_back([this, i] { run(i + 1); });
        }
    }

    ~Pool() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        work_ready.notify_all();
        for (auto& t : workers) t.join();
    }

    static void copy_band(const Job& j, unsigned part) {
        const std::uint64_t first = j.rows * part / j.parts;
        const std::uint64_t end = j.rows * (part + 1) / j.parts;
        copy_rows(j.src, j.pitch, j.dst, j.row_bytes, first, end);
    }

    void run(unsigned part) {
        std::uint64_t seen = 0;
        for (;;) {
            Job j;
            {
                std::unique_lock lock(mutex);
                work_ready.wait(lock, [&] { return stopping || generation != seen; });
                if (stopping) return;
                seen = generation;
                j = job;
            }
            copy_band(j, part);
            {
                std::lock_guard lock(mutex);
                --pending;
            }
            work_done.notify_one();
        }
    }

    void copy(const Job& j) {
        {
            std::lock_guard lock(mutex);
            job = j;
            pending = j.parts - 1;
            ++generation;
        }
        work_ready.notify_all();
        copy_band(j, 0);
        std::unique_lock lock(mutex);
        work_done.wait(lock, [&] { return pending == 0; });
    }
};

CaptureHandler::CaptureHandler(std::shared_ptr<LatestFrame> latest) : latest_(std::move(latest)) {}

CaptureHandler::~CaptureHandler() = default;

namespace {

// A free array of exactly `size` bytes from the handler's list, or a new one put in the list.
// An entry is free when the list holds its only reference: nobody else can take a new one
// then, because only the LatestFrame hands out references and it holds a frame in use.
std::shared_ptr<std::vector<std::uint8_t>> free_array(
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>>& arrays, std::size_t& next_replaced,
    std::size_t size) {
    for (auto& a : arrays) {
        if (a.use_count() == 1 && a->size() == size) {
            // Pairs with the release of the last reader's reference: its reads of the old
            // frame are done before the new frame is written.
            std::atomic_thread_fence(std::memory_order_acquire);
            return a;
        }
    }
    auto fresh = std::make_shared<std::vector<std::uint8_t>>(size);
    // A free entry of another size, or else the oldest entry, gives up its place.
    for (auto& a : arrays) {
        if (a.use_count() == 1) {
            a = fresh;
            return fresh;
        }
    }
    if (arrays.size() < FRAME_ARRAYS_KEPT) {
        arrays.push_back(fresh);
    } else {
        arrays[next_replaced] = fresh;
        next_replaced = (next_replaced + 1) % arrays.size();
    }
    return fresh;
}

}  // namespace

void publish_frame(CaptureHandler& handler, const FrameView& frame) {
    const std::size_t row_bytes = static_cast<std::size_t>(frame.width) * 4;
    const std::size_t frame_size = row_bytes * static_cast<std::size_t>(frame.height);

    // The one frame-sized copy, into an array no reader holds, before the lock is taken.
    auto array = free_array(handler.arrays_, handler.next_replaced_, frame_size);
    std::uint8_t* dst = array->data();
    if (frame_size == 0) {
        // Nothing to copy.
    } else if (frame.pitch == row_bytes) {
        std::memcpy(dst, frame.data, frame_size);
    } else {
        const unsigned threads =
            std::min(std::max(1u, std::thread::hardware_concurrency()), MAX_COPY_THREADS);
        if (frame_size >= PARALLEL_COPY_MIN_BYTES && threads > 1 && frame.height >= threads) {
            if (!handler.pool_) handler.pool_ = std::make_unique<CaptureHandler::Pool>(threads - 1);
            const auto parts = static_cast<unsigned>(handler.pool_->workers.size() + 1);
            handler.pool_->copy({frame.data, frame.pitch, dst, row_bytes, frame.height, parts});
        } else {
            copy_rows(frame.data, frame.pitch, dst, row_bytes, 0, frame.height);
        }
    }

    LatestFrame& latest = *handler.latest_;
    {
        std::lock_guard lock(latest.mutex);
        latest.pixels = std::move(array);
        latest.width = frame.width;
        latest.height = frame.height;
        ++latest.sequence;
    }
    latest.changed.notify_all();
}

FrameWatch::FrameWatch(std::shared_ptr<LatestFrame> latest, std::chrono::milliseconds fresh_wait)
    : latest_(std::move(latest)) {
    std::unique_lock lock(latest_->mutex);
    if (latest_->watchers++ != 0 || !latest_->paused) return;
    if (latest_->wake) latest_->wake();
    lock.unlock();
    latest_->changed.notify_all();  // a backend paused on `changed`
    lock.lock();
    latest_->changed.wait_for(lock, fresh_wait, [&] { return !latest_->paused; });
}

FrameWatch::~FrameWatch() {
    std::lock_guard lock(latest_->mutex);
    --latest_->watchers;
}

bool skip_unwatched(LatestFrame& latest) {
    std::lock_guard lock(latest.mutex);
    if (latest.watchers != 0) return false;
    latest.paused = true;
    return true;
}

bool wait_while_unwatched(LatestFrame& latest, const std::function<bool()>& stop) {
    std::unique_lock lock(latest.mutex);
    if (latest.watchers != 0) return false;
    latest.paused = true;
    latest.changed.wait(lock, [&] { return latest.watchers != 0 || stop(); });
    return true;
}

void end_pause(LatestFrame& latest) {
    {
        std::lock_guard lock(latest.mutex);
        if (!latest.paused) return;
        latest.paused = false;
    }
    latest.changed.notify_all();
}

void notify_frame_waiters(LatestFrame& latest) {
    { std::lock_guard lock(latest.mutex); }  // a waiter between its check and its wait
    latest.changed.notify_all();
}

std::pair<std::uint64_t, std::uint64_t> wait_screen_size(LatestFrame& latest) {
    std::unique_lock lock(latest.mutex);
    latest.changed.wait(lock, [&] { return latest.sequence != 0; });
    return {latest.width, latest.height};
}

}  // namespace rd
