#include "relay/event_log.h"

namespace rd {

namespace {

// Code points a console shows as nothing, or acts on: controls, format characters that
// reorder or hide text, separators that end a line.
bool printable_code_point(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == 0xAD || c == 0x061C || c == 0x180E) return false;
    if (c >= 0x200B && c <= 0x200F) return false;  // zero widths, LRM, RLM
    if (c >= 0x2028 && c <= 0x202E) return false;  // separators, embeddings, overrides
    if (c >= 0x2060 && c <= 0x206F) return false;  // joiners, isolates, deprecated formats
    if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c >= 0xFFFE && c <= 0xFFFF) return false;
    if (c >= 0xE0000 && c <= 0xE0FFF) return false;  // tags, variation selectors
    if ((c & 0xFFFE) == 0xFFFE) return false;        // noncharacters of every plane
    return true;
}

// The code point at the start of `s` and its length in bytes; length 0 for a byte that does
// not start valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::pair<char32_t, std::size_t> decode(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n == 0 || b0 > 0xF4 || s.size() < n) return {0, 0};
    char32_t c = b0 & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        c = c << 6 | (b & 0x3F);
    }
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
    return {c, n};
}

std::string hex(unsigned value, int digits) {
    static constexpr char H[] = "0123456789ABCDEF";
    std::string out(std::size_t(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) out[std::size_t(i)] = H[value & 0xF];
    return out;
}

}  // namespace

std::string log_text(std::string_view text, std::size_t max_bytes) {
    static constexpr std::string_view CUT = "…";
    std::string out;
    std::size_t cut_at = std::string::npos;
    out.reserve(std::min(text.size(), max_bytes) + 8);
    while (!text.empty()) {
        const auto [c, n] = decode(text);
        std::string piece;
        if (n == 0)
            piece = "\\x" + hex(static_cast<unsigned char>(text[0]), 2);
        else if (!printable_code_point(c))
            piece = c < 0x80      ? "\\x" + hex(c, 2)
                    : c <= 0xFFFF ? "\\u" + hex(c, 4)
                                  : "\\U" + hex(c, 8);
        else
            piece.assign(text.substr(0, n));
        text.remove_prefix(n == 0 ? 1 : n);
        // The last boundary that leaves room for the mark, should the rest not fit.
        if (cut_at == std::string::npos &&
            out.size() + piece.size() > max_bytes - std::min(max_bytes, CUT.size()))
            cut_at = out.size();
        out += piece;
        if (out.size() > max_bytes) {
            out.resize(cut_at);
            if (out.size() + CUT.size() <= max_bytes) out += CUT;
            return out;
        }
    }
    return out;
}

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
    line = log_text(line, MAX_LINE_BYTES);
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

bool RefusalSummary::note_registration(const std::string& source) {
    Counts* c = counts(source);
    if (c->registrations++ < REGISTRATIONS_IN_FULL && c != &others_) return true;
    ++c->registrations_unprinted;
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
        if (c.unprinted == 0 && c.delays_unprinted == 0 && c.registrations_unprinted == 0) return;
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
        if (c.registrations_unprinted > 0)
            text += std::string(total > 0 || c.delays_unprinted > 0 ? ", " : "") + "регистраций " +
                    std::to_string(c.registrations_unprinted);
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
