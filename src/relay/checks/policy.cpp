#include "relay/checks/policy.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <asio/ip/address.hpp>

#include "relay/intake/ip_address.h"

namespace rd {

namespace {

// Candidates looked at, from the least recently used, for an entry that can make room.
constexpr int EVICTION_SCAN = 32;

}  // namespace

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

std::string block_key(std::string_view key) {
    if (key.ends_with("/64")) key.remove_suffix(3);
    const auto a = parse_ip(key);
    if (!a) return {};
    return to_string(masked(*a, a->v6 ? 48 : 24)) + (a->v6 ? "/48" : "/24");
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

bool GuessThrottle::registrations_full(const Source& s, Clock::time_point now) const {
    if (!s.registrations_used) return true;
    const double secs = std::chrono::duration<double>(now - s.registrations_refilled).count();
    return s.registrations + secs * policy_.registrations_per_second >= policy_.registration_burst;
}

bool GuessThrottle::evictable(const Source& s, Clock::time_point now) const {
    if (stale(s, now)) return true;
    if (s.waiting > 0 || s.failures > 0) return false;
    if (!registrations_full(s, now)) return false;
    if (!s.bucket_used) return true;
    const double secs = std::chrono::duration<double>(now - s.refilled).count();
    return s.tokens + secs * policy_.lookups_per_second >= policy_.lookup_burst;
}

bool GuessThrottle::evictable(const Id& s, Clock::time_point now) const {
    if (stale(s, now)) return true;
    if (!s.queue.empty() || s.pending > 0 || s.next_slot > now) return false;
    return s.failures == 0 || now - s.last_failure >= policy_.id_evict_after;
}

template <class Entry>
bool GuessThrottle::room(const Table<Entry>& t, Clock::time_point now, std::size_t bound) const {
    if (t.map.size() < bound) return true;
    int looked = 0;
    for (auto k = t.by_age.rbegin(); k != t.by_age.rend() && looked < EVICTION_SCAN; ++k, ++looked)
        if (evictable(t.map.at(*k).entry, now)) return true;
    return false;
}

template <class Entry>
Entry* GuessThrottle::lookup(Table<Entry>& t, const std::string& key, Clock::time_point now,
                             bool create, std::size_t bound, bool* full) {
    *full = false;
    auto it = t.map.find(key);
    if (it != t.map.end()) {
        if (stale(it->second.entry, now)) {
            it->second.entry = Entry{};  // forgotten: starts afresh in the same place
        }
        t.by_age.splice(t.by_age.begin(), t.by_age, it->second.age);
        return &it->second.entry;
    }
    if (t.map.size() >= bound) {
        // Room is made only by an entry that holds nothing worth keeping; the least recently
        // used are the candidates. (An entry with waiting checks is never one.)
        auto victim = t.by_age.end();
        int looked = 0;
        for (auto k = t.by_age.end(); k != t.by_age.begin() && looked < EVICTION_SCAN; ++looked) {
            --k;
            if (evictable(t.map.at(*k).entry, now)) {
                victim = k;
                break;
            }
        }
        if (victim == t.by_age.end()) {
            *full = true;
            return nullptr;
        }
        if (!create) return nullptr;
        t.map.erase(*victim);
        t.by_age.erase(victim);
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
    bool full = false;
    Source* s = lookup(sources_, key, now, create, policy_.max_sources, &full);
    if (!s && full) {
        const std::string block = block_key(key);
        if (!block.empty() && policy_.max_prefixes > 0) {
            s = lookup(blocks_, block, now, create, policy_.max_prefixes, &full);
            if (s) s->block = true;
        }
        if (!s && (full || block.empty() || policy_.max_prefixes == 0)) {
            if (stale(sources_.shared, now)) sources_.shared = Source{};
            s = &sources_.shared;
        }
    }
    if (s && create) s->last_seen = now;
    return s;
}

GuessThrottle::Id* GuessThrottle::id(const std::string& key, Clock::time_point now, bool create) {
    if (policy_.max_ids == 0) return nullptr;
    bool full = false;
    Id* i = lookup(ids_, key, now, create, policy_.max_ids, &full);
    if (!i && full) {
        if (stale(ids_.shared, now)) ids_.shared = Id{};
        i = &ids_.shared;
    }
    return i;
}

GuessThrottle::Id* GuessThrottle::counted_id(const std::string& key, Clock::time_point now) {
    auto it = on_shared_.find(key);
    if (it == on_shared_.end()) return id(key, now, true);
    if (--it->second <= 0) on_shared_.erase(it);
    return &ids_.shared;
}

const GuessThrottle::Source* GuessThrottle::find_source(const std::string& key,
                                                        Clock::time_point now) const {
    if (policy_.max_sources == 0) return nullptr;
    auto it = sources_.map.find(key);
    if (it != sources_.map.end()) return &it->second.entry;
    if (room(sources_, now, policy_.max_sources)) return nullptr;
    const std::string block = block_key(key);
    if (!block.empty() && policy_.max_prefixes > 0) {
        auto b = blocks_.map.find(block);
        if (b != blocks_.map.end()) return &b->second.entry;
        if (room(blocks_, now, policy_.max_prefixes)) return nullptr;
    }
    return &sources_.shared;
}

GuessThrottle::Clock::duration GuessThrottle::source_wait(const std::string& src,
                                                          Clock::time_point now) const {
    const Source* s = find_source(src, now);
    // The catch-all's failures are everyone's: they hold nobody back.
    if (!s || s == &sources_.shared || stale(*s, now)) return Clock::duration::zero();
    const auto ready = s->last_failure + doubling(s->failures, policy_.free_failures,
                                                  policy_.first_delay, policy_.max_delay);
    return ready > now ? ready - now : Clock::duration::zero();
}

int GuessThrottle::failures_of(const std::string& src, Clock::time_point now) const {
    const Source* s = find_source(src, now);
    return s && s != &sources_.shared ? std::min(s->failures, policy_.queue_rank_cap) : 0;
}

void GuessThrottle::schedule(Id& i, std::optional<Clock::time_point> at) {
    if (i.turn) turns_.erase({*i.turn, &i});
    i.turn = at;
    if (at) turns_.insert({*at, &i});
}

bool GuessThrottle::allowance(const Source& s, const std::string& id) const {
    if (!s.block) return s.waiting < policy_.max_waiting;
    auto it = s.waiting_for.find(id);
    return it == s.waiting_for.end() || it->second < policy_.shared_max_waiting;
}

bool GuessThrottle::take_wait(Source& s, const std::string& id) {
    if (&s == &sources_.shared) return true;  // bounded by the connection caps alone
    if (!allowance(s, id)) return false;
    ++s.waiting;
    if (s.block) ++s.waiting_for[id];
    return true;
}

void GuessThrottle::give_wait(Source& s, const std::string& id) {
    if (&s == &sources_.shared) return;
    if (s.waiting > 0) --s.waiting;
    if (!s.block) return;
    auto it = s.waiting_for.find(id);
    if (it != s.waiting_for.end() && --it->second <= 0) s.waiting_for.erase(it);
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
        if (i == &ids_.shared) ++on_shared_[target];
        return Turn::Now;
    }
    Source* s = source(src, now, true);
    if (s && !take_wait(*s, target)) return Turn::Refused;
    if (i == &ids_.shared) ++on_shared_[target];
    std::string block = block_key(src);
    if (block.empty()) block = src;
    ++i->blocks[block].waiting;
    i->queue.push_back({ticket, src, target, arrivals_++, s, std::move(block)});
    ++i->queued_from[src];
    tickets_[ticket] = Place{i, std::prev(i->queue.end())};
    ++i->pending;
    if (!i->turn) schedule(*i, std::max(i->next_slot, now));
    return Turn::Queued;
}

void GuessThrottle::dequeue(Id& i, std::list<Id::Waiting>::iterator w, bool made) {
    if (w->counted) give_wait(*w->counted, w->id);
    if (auto it = i.queued_from.find(w->source); it != i.queued_from.end() && --it->second <= 0)
        i.queued_from.erase(it);
    if (auto b = i.blocks.find(w->block); b != i.blocks.end()) {
        if (made) ++b->second.made;
        --b->second.waiting;
    }
    tickets_.erase(w->ticket);
    i.queue.erase(w);
    // A block's turns are remembered while the ID's checks keep waiting, so its addresses
    // cannot take a first turn again by pausing; bounded by the queue, the blocks with none
    // waiting forgotten first.
    if (i.queue.empty()) {
        i.blocks.clear();
    } else if (i.blocks.size() > 2 * i.queue.size() + 64) {
        std::erase_if(i.blocks, [](const auto& b) { return b.second.waiting <= 0; });
    }
}

std::vector<GuessThrottle::Ticket> GuessThrottle::release(Clock::time_point now) {
    std::vector<Ticket> out;
    while (!turns_.empty() && turns_.begin()->first <= now) {
        Id& i = *turns_.begin()->second;
        schedule(i, std::nullopt);
        while (!i.queue.empty() && i.next_slot <= now) {
            // Fresh checks (a first check from a source that never failed) first: from the
            // block with the fewest checks made, then one passed over often enough, the
            // earliest first, then the latest to come. Else the source with the fewest
            // failures, among equals the first to come.
            struct Rank {
                bool fresh;
                int block_made;
                bool due;
                int failures;
            };
            auto rank_of = [&](const Id::Waiting& w) {
                const int f = failures_of(w.source, now);
                const auto from = i.queued_from.find(w.source);
                const bool fresh = f == 0 && from != i.queued_from.end() && from->second == 1;
                const auto b = i.blocks.find(w.block);
                return Rank{fresh, b == i.blocks.end() ? 0 : b->second.made,
                            w.overtaken >= policy_.fresh_overtakes, f};
            };
            auto best = i.queue.end();
            Rank best_rank{};
            for (auto w = i.queue.begin(); w != i.queue.end(); ++w) {
                const Rank r = rank_of(*w);
                bool better;
                if (best == i.queue.end() || r.fresh != best_rank.fresh)
                    better = best == i.queue.end() || r.fresh;
                else if (!r.fresh)
                    better = r.failures < best_rank.failures ||
                             (r.failures == best_rank.failures && w->arrival < best->arrival);
                else if (r.block_made != best_rank.block_made)
                    better = r.block_made < best_rank.block_made;
                else if (r.due != best_rank.due)
                    better = r.due;
                else
                    better = r.due ? w->arrival < best->arrival : w->arrival > best->arrival;
                if (better) {
                    best = w;
                    best_rank = r;
                }
            }
            if (best_rank.fresh)
                for (auto& w : i.queue)
                    if (w.arrival < best->arrival && rank_of(w).fresh) ++w.overtaken;
            out.push_back(best->ticket);
            dequeue(i, best, true);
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
    if (&i == &ids_.shared) {
        const std::string target = t->second.at->id;
        if (auto it = on_shared_.find(target); it != on_shared_.end() && --it->second <= 0)
            on_shared_.erase(it);
    }
    dequeue(i, t->second.at, false);
    if (i.pending > 0) --i.pending;
    i.last_used = now;
    if (i.queue.empty()) schedule(i, std::nullopt);
}

void GuessThrottle::failed_check(const std::string& src, const std::string& target,
                                 Clock::time_point now) {
    // The catch-all's failures would be everyone's: it keeps none.
    if (Source* s = source(src, now, true); s && s != &sources_.shared) {
        ++s->failures;
        s->last_failure = now;
    }
    if (Id* i = counted_id(target, now)) {
        ++i->failures;
        if (i->pending > 0) --i->pending;
        i->last_failure = now;
        i->last_used = now;
    }
}

void GuessThrottle::failed_elsewhere(const std::string& src, std::int64_t failures,
                                     Clock::time_point now) {
    const Source* known = find_source(src, now);
    if (failures <= (known ? known->failures : 0)) return;
    Source* s = source(src, now, true);
    if (!s || s == &sources_.shared) return;
    s->failures = static_cast<int>(std::min<std::int64_t>(failures, 1'000'000));
    s->last_failure = now;
}

void GuessThrottle::abandoned_check(const std::string& target, Clock::time_point now) {
    if (Id* i = on_shared_.contains(target) ? counted_id(target, now) : id(target, now, false);
        i && i->pending > 0)
        --i->pending;
}

void GuessThrottle::passed_check(const std::string& src, const std::string& target,
                                 Clock::time_point now) {
    if (Id* i = counted_id(target, now)) {
        i->last_used = now;
        // The check made gives its place back, whichever entry counted it.
        if (i->pending > 0) --i->pending;
        if (i != &ids_.shared) {
            auto at = std::find(i->trusted.begin(), i->trusted.end(), src);
            if (at == i->trusted.end()) at = i->trusted.end() - 1;  // the oldest makes room
            std::rotate(i->trusted.begin(), at, at + 1);
            i->trusted.front() = src;
        }
    }
    auto it = sources_.map.find(src);
    if (it == sources_.map.end() || it->second.entry.waiting > 0) return;
    // A source's spent registrations outlast its success, or taking over its own ID would
    // refill them.
    if (Source& e = it->second.entry; !registrations_full(e, now)) {
        const Source spent = e;
        e = Source{};
        e.last_seen = now;
        e.registrations = spent.registrations;
        e.registrations_used = true;
        e.registrations_refilled = spent.registrations_refilled;
        return;
    }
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

bool GuessThrottle::registration(const std::string& src, Clock::time_point now) {
    Source* s = source(src, now, true);
    // The catch-all entry's sources are not one source: they are not refused together.
    if (!s || s == &sources_.shared) return true;
    if (!s->registrations_used) {
        s->registrations_used = true;
        s->registrations = policy_.registration_burst;
    } else {
        const double secs = std::chrono::duration<double>(now - s->registrations_refilled).count();
        s->registrations = std::min(policy_.registration_burst,
                                    s->registrations + secs * policy_.registrations_per_second);
    }
    s->registrations_refilled = now;
    if (s->registrations < 1) return false;
    s->registrations -= 1;
    return true;
}

bool GuessThrottle::begin_wait(const std::string& src, Clock::time_point now) {
    return begin_wait(src, std::string(), now);
}

void GuessThrottle::end_wait(const std::string& src) { end_wait(src, std::string()); }

bool GuessThrottle::begin_wait(const std::string& src, const std::string& target,
                               Clock::time_point now) {
    // Counted where the first of the source's waits for this ID was, so each end meets its
    // begin even if the source has found room of its own meanwhile.
    const std::string key = src + '\n' + target;
    auto held = held_.find(key);
    Source* s = held != held_.end() ? held->second.first : source(src, now, true);
    if (!s) return true;
    if (!take_wait(*s, target)) return false;
    if (held == held_.end()) held = held_.emplace(key, std::pair<Source*, int>{s, 0}).first;
    ++held->second.second;
    return true;
}

void GuessThrottle::end_wait(const std::string& src, const std::string& target) {
    auto held = held_.find(src + '\n' + target);
    if (held == held_.end()) return;
    give_wait(*held->second.first, target);
    if (--held->second.second <= 0) held_.erase(held);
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
