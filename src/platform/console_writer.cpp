#include "platform/console_writer.h"

#include "platform/console.h"

#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

namespace rd {

std::string console_lost_line(std::uint64_t lost) {
    return "консоль не принимала вывод, пропущено строк: " + std::to_string(lost);
}

ConsoleWriter::ConsoleWriter(Sink sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity == 0 ? 1 : capacity) {
    try {
        writer_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
        // No thread to be had: post writes the lines itself, as a console without a writer.
    }
}

ConsoleWriter::~ConsoleWriter() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
}

void ConsoleWriter::post(ConsoleStream stream, std::string line) {
    if (!writer_.joinable()) {
        sink_(stream, line);
        return;
    }
    {
        std::lock_guard lock(mu_);
        ++posted_;
        if (queue_.size() >= capacity_) {
            ++dropped_;  // finished once the loss has been said
            return;
        }
        queue_.push_back(Line{stream, std::move(line)});
    }
    wake_.notify_one();
}

bool ConsoleWriter::flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const std::uint64_t target = posted_;
    return done_.wait_for(lock, limit, [&] { return finished_ >= target; });
}

std::uint64_t ConsoleWriter::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

void ConsoleWriter::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        // A loss is reported even when no line follows it.
        wake_.wait(lock,
                   [&] { return stopping_ || !queue_.empty() || dropped_ != dropped_reported_; });
        if (queue_.empty() && dropped_ == dropped_reported_) return;  // stopping, all written
        std::deque<Line> batch;
        batch.swap(queue_);
        const std::uint64_t lost = dropped_ - dropped_reported_;
        dropped_reported_ = dropped_;
        lock.unlock();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            sink_(batch[i].stream, batch[i].text);
            // Flushers learn about each line as it goes, not only at the end of a batch.
            lock.lock();
            ++finished_;
            lock.unlock();
            done_.notify_all();
        }
        // A line is dropped only while the queue is full, so every loss counted now came after
        // the whole batch: it is said in its place, before anything posted since.
        if (lost > 0) {
            sink_(ConsoleStream::Out, console_lost_line(lost));
            lock.lock();
            finished_ += lost;
            lock.unlock();
            done_.notify_all();
        }
        lock.lock();
    }
}

namespace {

// How long the end of the process waits for a console that does not drain.
constexpr std::chrono::seconds EXIT_FLUSH_LIMIT{2};

// The process's writer. It is never destroyed: a writer stuck in a console that does not
// drain must not hold up the exit, and threads may still print while the process ends.
// Lines queued at exit are written first, for at most EXIT_FLUSH_LIMIT.
ConsoleWriter& process_console() {
    static ConsoleWriter* const writer = [] {
        auto* w = new ConsoleWriter(write_console_line, CONSOLE_QUEUE_LINES);
        std::atexit([] { flush_console(EXIT_FLUSH_LIMIT); });
        return w;
    }();
    return *writer;
}

}  // namespace

void print_line(std::string_view utf8) {
    process_console().post(ConsoleStream::Out, std::string(utf8));
}

void print_error_line(std::string_view utf8) {
    process_console().post(ConsoleStream::Err, std::string(utf8));
}

bool flush_console(std::chrono::milliseconds limit) { return process_console().flush(limit); }

}  // namespace rd
