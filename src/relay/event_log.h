#pragma once
// The relay's console lines: written by a thread of their own, and refusals summarised.
//
// EventLog: the event loop hands each line to a bounded queue and never waits for the
// console; a writer thread prints them. When the queue is full the line is dropped and
// counted, and the writer says how many were lost once it has room again. Thread-safe.
//
// Every line is made safe for a console before it is queued: code points that are not
// printable (C0 and C1 controls, bidirectional overrides and isolates, line and paragraph
// separators, invisible format characters) and bytes that are not UTF-8 are written as
// escapes, and a line is cut at MAX_LINE_BYTES, so nothing a peer sends can forge a line,
// move the cursor, reorder what a reader sees, or grow the log without bound.
//
// RefusalSummary: the first refusal from a source in an interval is printed in full; the
// rest are only counted, and one line per source at the end of the interval gives how many
// more there were, by reason ("RELAY: 10.0.0.7: за 10 с ещё отказов 41 (неверный пароль 41)"). Pure
// bookkeeping with the time passed in; not thread-safe.
#include <array>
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
#include <unordered_map>
#include <vector>

#include "relay/metrics/stats.h"

namespace rd {

// `text` with each non-printable code point as "\uXXXX" ("\xNN" below 0x80, "\UXXXXXXXX"
// beyond the BMP) and each byte that is not part of valid UTF-8 as "\xNN"; cut, with "…", at
// a code point boundary so the result is at most `max_bytes` long (escapes count as written).
std::string log_text(std::string_view text, std::size_t max_bytes);

class EventLog {
public:
    static constexpr std::size_t MAX_LINE_BYTES = 1024;

    EventLog(std::function<void(std::string_view)> print, std::size_t capacity);
    ~EventLog();  // prints what is queued, then stops the writer
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    void post(std::string line);
    std::uint64_t dropped() const;

private:
    void loop();

    std::function<void(std::string_view)> print_;
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::uint64_t dropped_ = 0, dropped_reported_ = 0;
    bool stopping_ = false;
    std::thread writer_;
};

class RefusalSummary {
public:
    using Clock = std::chrono::steady_clock;
    // Beyond `max_sources` sources in one interval, the rest are summed under one line.
    explicit RefusalSummary(std::size_t max_sources = 1024) : max_sources_(max_sources) {}

    // Counts a refusal; true when it is the source's first in this interval (print it whole).
    bool note(const std::string& source, RefusalReason reason);
    // Counts a check held back by the throttle; true when it is the source's first such.
    bool note_delay(const std::string& source);
    // Counts a host registered from the source; true for the source's first
    // REGISTRATIONS_IN_FULL in this interval (a host registers again after each session, and a
    // few hosts share an address behind NAT), the rest only counted.
    static constexpr std::uint64_t REGISTRATIONS_IN_FULL = 4;
    bool note_registration(const std::string& source);
    // The summary lines of the interval that ends now ("RELAY: ..."), and a fresh interval.
    // `interval_text` names the interval's length for the lines ("10 с").
    std::vector<std::string> flush(std::string_view interval_text);

private:
    struct Counts {
        std::array<std::uint64_t, static_cast<std::size_t>(RefusalReason::Count)> by_reason{};
        std::uint64_t seen = 0;       // refusals, printed or not
        std::uint64_t unprinted = 0;  // of them, those only counted (by_reason holds these)
        std::uint64_t delays = 0, delays_unprinted = 0;
        std::uint64_t registrations = 0, registrations_unprinted = 0;
    };
    Counts* counts(const std::string& source);
    std::size_t max_sources_;
    std::unordered_map<std::string, Counts> sources_;
    Counts others_;  // sources beyond the bound
    std::vector<std::string> order_;
};

}  // namespace rd
