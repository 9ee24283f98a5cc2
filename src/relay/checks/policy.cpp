#include "relay/checks/policy.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <asio/ip/address.hpp>

namespace rd {

std::string source_key(std::string_view ip) {
    std::error_code ec;
    auto a = asio::ip::make_address(std::string(ip), ec);
    if (ec) return std::string(ip);
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) return a.to_string();
    auto bytes = a.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

GuessThrottle::Clock::duration GuessThrottle::doubling(int failures, int free,
                                                       std::chrono::milliseconds first,
                                                       std::chrono::milliseconds max) {
    if (failures < free) return Clock::duration::zero();
    Clock::duration d = first;
    for (int i = free; i < failures && d < max; ++i) d *= 2;
    return std::min<Clock::duration>(d, max);
}

bool GuessThrottle::stale(const Source& s, Clock::time_point now) const {
    return s.waiting == 0 && now - s.last_seen >= policy_.forget_after;
}

bool GuessThrottle::stale(const Id& s, Clock::time_point now) const {
    return s.queue.empty() && now - s.last_used >= policy_.id_forget_after && s.next_slot <= now;
}

template <class Entry>
Entry* GuessThrottle::lookup(Table<Entry>& t, const std::string& key, Clock::time_point now,
                             bool create, std::size_t bound) {
    auto it = t.map.find(key);
    if (it != t.map.end()) {
        if (stale(it->second.entry, now)) {
            it->second.entry = Entry{};  // forgotten: starts afresh in the same place
        }
        t.by_age.splice(t.by_age.begin(), t.by_age, it->second.age);
        return &it->second.entry;
    }
    if (t.map.size() >= bound) {
        // Only a stale entry makes room; the least recently used one is the first candidate.
        // (An entry with waiting checks is never stale, and it was used when they began.)
        auto oldest = t.map.find(t.by_age.back());
        if (!stale(oldest->second.entry, now)) {
            if (stale(t.shared, now)) t.shared = Entry{};
            return &t.shared;
        }
        if (!create) return nullptr;
        t.by_age.pop_back();
        t.map.erase(oldest);
    }
    if (!create) return nullptr;
    t.by_age.push_front(key);
    auto& slot = t.map[key];
    slot.age = t.by_age.begin();
    return &slot.entry;
}

GuessThrottle::Source* GuessThrottle::source(const std::string& key, Clock::time_point now,
                                             bool create) {
    if (policy_.max_sources == 0) return nullptr;
    Source* s = lookup(sources_, key, now, create, policy_.max_sources);
    if (s && create) s->last_seen = now;
    return s;
}

GuessThrottle::Id* GuessThrottle::id(const std::string& key, Clock::time_point now, bool create) {
    if (policy_.max_ids == 0) return nullptr;
    return lookup(ids_, key, now, create, policy_.max_ids);
}

const GuessThrottle::Source* GuessThrottle::find_source(const std::string& key) const {
    auto it = sources_.map.find(key);
    if (it != sources_.map.end()) return &it->second.entry;
    // Absent from a full table: the source shares the catch-all entry.
    if (policy_.max_sources > 0 && sources_.map.size() >= policy_.max_sources)
        return &sources_.shared;
    return nullptr;
}

GuessThrottle::Clock::duration GuessThrottle::source_wait(const std::string& src,
                                                          Clock::time_point now) const {
    const Source* s = find_source(src);
    if (!s || stale(*s, now)) return Clock::duration::zero();
    const auto ready = s->last_failure + doubling(s->failures, policy_.free_failures,
                                                  policy_.first_delay, policy_.max_delay);
    return ready > now ? ready - now : Clock::duration::zero();
}

int GuessThrottle::failures_of(const std::string& src) const {
    const Source* s = find_source(src);
    return s ? std::min(s->failures, policy_.queue_rank_cap) : 0;
}

void GuessThrottle::schedule(Id& i, std::optional<Clock::time_point> at) {
    if (i.turn) turns_.erase({*i.turn, &i});
    i.turn = at;
    if (at) turns_.insert({*at, &i});
}

GuessThrottle::Turn GuessThrottle::queue_check(Ticket ticket, const std::string& src,
                                               const std::string& target, Clock::time_point now) {
    Id* i = id(target, now, true);
    if (!i) return Turn::Now;
    if (i != &ids_.shared &&
        std::find(i->trusted.begin(), i->trusted.end(), src) != i->trusted.end())
        return Turn::Now;  // knew the password before: no place in the ID's queue
    i->last_used = now;
    const auto spacing = doubling(i->failures + i->pending, policy_.id_free_failures,
                                  policy_.id_first_delay, policy_.id_max_delay);
    if (i->queue.empty() && (spacing == Clock::duration::zero() || i->next_slot <= now)) {
        i->next_slot = now + spacing;
        ++i->pending;
        return Turn::Now;
    }
    if (!begin_wait(src, now)) return Turn::Refused;
    i->queue.push_back({ticket, src, arrivals_++});
    tickets_[ticket] = Place{i, std::prev(i->queue.end())};
    ++i->pending;
    if (!i->turn) schedule(*i, std::max(i->next_slot, now));
    return Turn::Queued;
}

std::vector<GuessThrottle::Ticket> GuessThrottle::release(Clock::time_point now) {
    std::vector<Ticket> out;
    while (!turns_.empty() && turns_.begin()->first <= now) {
        Id& i = *turns_.begin()->second;
        schedule(i, std::nullopt);
        while (!i.queue.empty() && i.next_slot <= now) {
            // The source with the fewest failures first; among equals, the first to come.
            auto best = i.queue.begin();
            int best_failures = failures_of(best->source);
            for (auto w = std::next(best); w != i.queue.end(); ++w) {
                const int f = failures_of(w->source);
                if (f < best_failures || (f == best_failures && w->arrival < best->arrival)) {
                    best = w;
                    best_failures = f;
                }
            }
            out.push_back(best->ticket);
            tickets_.erase(best->ticket);
            end_wait(best->source);
            i.queue.erase(best);
            i.last_used = now;
            i.next_slot = now + doubling(i.failures + i.pending, policy_.id_free_failures,
                                         policy_.id_first_delay, policy_.id_max_delay);
        }
        if (!i.queue.empty()) schedule(i, i.next_slot);
    }
    return out;
}

std::optional<GuessThrottle::Clock::time_point> GuessThrottle::next_turn() const {
    if (turns_.empty()) return std::nullopt;
    return turns_.begin()->first;
}

void GuessThrottle::leave_queue(Ticket ticket, Clock::time_point now) {
    auto t = tickets_.find(ticket);
    if (t == tickets_.end()) return;
    Id& i = *t->second.id;
    end_wait(t->second.at->source);
    i.queue.erase(t->second.at);
    tickets_.erase(t);
    if (i.pending > 0) --i.pending;
    i.last_used = now;
    if (i.queue.empty()) schedule(i, std::nullopt);
}

void GuessThrottle::failed_check(const std::string& src, const std::string& target,
                                 Clock::time_point now) {
    if (Source* s = source(src, now, true)) {
        ++s->failures;
        s->last_failure = now;
    }
    if (Id* i = id(target, now, true)) {
        ++i->failures;
        if (i->pending > 0) --i->pending;
        i->last_failure = now;
        i->last_used = now;
    }
}

void GuessThrottle::failed_elsewhere(const std::string& src, std::int64_t failures,
                                     Clock::time_point now) {
    Source* s = source(src, now, false);
    if (failures <= (s ? s->failures : 0)) return;
    if (!s) s = source(src, now, true);
    if (!s) return;
    s->failures = static_cast<int>(std::min<std::int64_t>(failures, 1'000'000));
    s->last_failure = now;
}

void GuessThrottle::abandoned_check(const std::string& target, Clock::time_point now) {
    if (Id* i = id(target, now, false); i && i->pending > 0) --i->pending;
}

void GuessThrottle::passed_check(const std::string& src, const std::string& target,
                                 Clock::time_point now) {
    if (Id* i = id(target, now, true); i && i != &ids_.shared) {
        i->last_used = now;
        if (i->pending > 0) --i->pending;
        auto at = std::find(i->trusted.begin(), i->trusted.end(), src);
        if (at == i->trusted.end()) at = i->trusted.end() - 1;  // the oldest makes room
        std::rotate(i->trusted.begin(), at, at + 1);
        i->trusted.front() = src;
    }
    auto it = sources_.map.find(src);
    if (it == sources_.map.end() || it->second.entry.waiting > 0) return;
    sources_.by_age.erase(it->second.age);
    sources_.map.erase(it);
}

void GuessThrottle::refill(Source& s, Clock::time_point now) const {
    if (!s.bucket_used) {
        s.bucket_used = true;
        s.tokens = policy_.lookup_burst;
    } else {
        const double secs = std::chrono::duration<double>(now - s.refilled).count();
        s.tokens = std::min(policy_.lookup_burst, s.tokens + secs * policy_.lookups_per_second);
    }
    s.refilled = now;
}

GuessThrottle::Clock::duration GuessThrottle::failed_lookup(const std::string& src,
                                                            Clock::time_point now) {
    Source* s = source(src, now, true);
    if (!s) return Clock::duration::zero();
    refill(*s, now);
    if (s->tokens - 1 < -policy_.lookup_burst) return REFUSE;
    s->tokens -= 1;  // booked now, so lookups waiting at once each wait their own turn
    if (s->tokens >= 0 || policy_.lookups_per_second <= 0) return Clock::duration::zero();
    return std::chrono::ceil<Clock::duration>(
        std::chrono::duration<double>(-s->tokens / policy_.lookups_per_second));
}

void GuessThrottle::cancel_lookup(const std::string& src, Clock::time_point now) {
    if (Source* s = source(src, now, false))
        s->tokens = std::min(policy_.lookup_burst, s->tokens + 1);
}

bool GuessThrottle::begin_wait(const std::string& src, Clock::time_point now) {
    Source* s = source(src, now, true);
    if (!s) return true;
    const int allowed = s == &sources_.shared ? policy_.shared_max_waiting : policy_.max_waiting;
    if (s->waiting >= allowed) return false;
    ++s->waiting;
    return true;
}

void GuessThrottle::end_wait(const std::string& src) {
    auto it = sources_.map.find(src);
    Source& s = it != sources_.map.end() ? it->second.entry : sources_.shared;
    if (s.waiting > 0) --s.waiting;
}

ConnectionCaps::Verdict ConnectionCaps::admit(const std::string& source) {
    if (count_ >= total_) return Verdict::TotalFull;
    auto& n = by_source_[source];
    if (n >= per_source_) {
        if (n == 0) by_source_.erase(source);
        return Verdict::SourceFull;
    }
    ++n;
    ++count_;
    return Verdict::Admitted;
}

void ConnectionCaps::release(const std::string& source) {
    auto it = by_source_.find(source);
    if (it == by_source_.end()) return;
    --count_;
    if (--it->second == 0) by_source_.erase(it);
}

std::size_t ConnectionCaps::held(const std::string& source) const {
    auto it = by_source_.find(source);
    return it == by_source_.end() ? 0 : it->second;
}

}  // namespace rd
