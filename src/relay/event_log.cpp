#include "relay/event_log.h"

namespace rd {

EventLog::EventLog(std::function<void(std::string_view)> print, std::size_t capacity)
    : print_(std::move(print)), capacity_(capacity) {
    writer_ = std::thread([this] { loop(); });
}

EventLog::~EventLog() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void EventLog::post(std::string line) {
    {
        std::lock_guard lock(mu_);
        if (queue_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(line));
    }
    wake_.notify_one();
}

std::uint64_t EventLog::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

void EventLog::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and everything printed
        std::deque<std::string> batch;
        batch.swap(queue_);
        const std::uint64_t lost = dropped_ - dropped_reported_;
        dropped_reported_ = dropped_;
        lock.unlock();
        if (lost > 0) print_("RELAY: журнал не успевал, пропущено строк: " + std::to_string(lost));
        for (const auto& l : batch) print_(l);
        lock.lock();
    }
}

RefusalSummary::Counts* RefusalSummary::counts(const std::string& source) {
    auto it = sources_.find(source);
    if (it != sources_.end()) return &it->second;
    if (sources_.size() >= max_sources_) return &others_;
    order_.push_back(source);
    return &sources_.emplace(source, Counts{}).first->second;
}

bool RefusalSummary::note(const std::string& source, RefusalReason reason) {
    Counts* c = counts(source);
    if (c->seen++ == 0 && c != &others_) return true;
    ++c->by_reason[static_cast<std::size_t>(reason)];
    ++c->unprinted;
    return false;
}

bool RefusalSummary::note_delay(const std::string& source) {
    Counts* c = counts(source);
    if (c->delays++ == 0 && c != &others_) return true;
    ++c->delays_unprinted;
    return false;
}

std::vector<std::string> RefusalSummary::flush(std::string_view interval_text) {
    std::vector<std::string> lines;
    auto line = [&](const std::string& who, const Counts& c) {
        if (c.unprinted == 0 && c.delays_unprinted == 0) return;
        std::uint64_t total = 0;
        std::string parts;
        for (std::size_t r = 0; r < c.by_reason.size(); ++r) {
            if (c.by_reason[r] == 0) continue;
            total += c.by_reason[r];
            parts += parts.empty() ? "" : ", ";
            parts += std::string(refusal_text(static_cast<RefusalReason>(r)).console) + " " +
                     std::to_string(c.by_reason[r]);
        }
        std::string text = "RELAY: " + who + ": за " + std::string(interval_text) + " ещё ";
        if (total > 0) text += "отказов " + std::to_string(total) + " (" + parts + ")";
        if (c.delays_unprinted > 0)
            text += std::string(total > 0 ? ", " : "") + "отложенных проверок " +
                    std::to_string(c.delays_unprinted);
        lines.push_back(std::move(text));
    };
    for (const auto& s : order_) line(s, sources_[s]);
    line("другие адреса", others_);
    sources_.clear();
    order_.clear();
    others_ = {};
    return lines;
}

}  // namespace rd
