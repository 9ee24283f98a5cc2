#pragma once
// The console writer behind print_line and print_error_line.
//
// A console can stop taking output for as long as a person likes (a classic Windows console
// pauses while text is selected in it; a pipe nobody reads fills up). Callers never wait for
// it: each line goes into a bounded queue and one writer thread hands the lines to the sink,
// in the order they were posted, standard output and standard error alike. When the queue is
// full a line is dropped and counted, and once the console takes output again the writer says
// how many were lost before the lines that follow. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace rd {

enum class ConsoleStream : std::uint8_t { Out, Err };

// How many lines may wait for a console that does not drain before new ones are dropped.
inline constexpr std::size_t CONSOLE_QUEUE_LINES = 4096;

// The line the writer puts before the lines that follow a loss.
std::string console_lost_line(std::uint64_t lost);

class ConsoleWriter {
public:
    // Writes one line, without its line feed, to the stream; may block for as long as the
    // console does.
    using Sink = std::function<void(ConsoleStream, std::string_view)>;

    ConsoleWriter(Sink sink, std::size_t capacity);
    // Writes what is queued, then stops the writer: the sink must drain by then.
    ~ConsoleWriter();
    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    // Queues the line, or drops and counts it when the queue is full. Never waits for the sink.
    void post(ConsoleStream stream, std::string line);

    // Waits until every line posted before the call has been written (or dropped), for at most
    // `limit`; false when the console still held some back then.
    bool flush(std::chrono::milliseconds limit);

    std::uint64_t dropped() const;

private:
    struct Line {
        ConsoleStream stream;
        std::string text;
    };
    void loop();

    Sink sink_;
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable wake_;  // the writer: lines queued, or stopping
    std::condition_variable done_;  // flush: lines written
    std::deque<Line> queue_;
    std::uint64_t posted_ = 0;    // lines posted, dropped ones included
    std::uint64_t finished_ = 0;  // of them, those written, or dropped and said to be lost
    std::uint64_t dropped_ = 0, dropped_reported_ = 0;
    bool stopping_ = false;
    std::thread writer_;
};

// The platform's own write of one line and its line feed to the process's standard output or
// error, made at once and serialised between threads (console_posix.cpp, console_win32.cpp).
void write_console_line(ConsoleStream stream, std::string_view line);

}  // namespace rd
