#include "relay/pairs/pairs.h"

#include "relay/checks/policy.h"

#include <chrono>
#include <utility>

#include "relay/console_text.h"

namespace rd {

using asio::ip::tcp;
using relay_text::printable;

namespace {
void add(RelayStats::Counter& c, std::int64_t n = 1) {
    c.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
}
}  // namespace

// A viewer joined to its host. Once every Paired reply is out, the sockets go to the
// forwarder; the clients stay here, for the accounting, until the session ends.
struct Pairs::Pair {
    Pair(std::shared_ptr<Client> host, tcp::socket host_link, std::shared_ptr<Client> viewer)
        : host(std::move(host)), host_link(std::move(host_link)), viewer(std::move(viewer)) {}

    std::shared_ptr<Client> host;  // none when the host is on another node,
    tcp::socket host_link;         // whose link then stands for it (and takes no reply)
    std::shared_ptr<Client> viewer;
    int replies_pending = 0;
    bool closed = false;
};

Pairs::Pairs(Forwarder& forwarder, Fleet& fleet, RelayStats& stats,
             std::function<void(std::string)> print,
             std::function<bool(const std::string&)> note_registration,
             std::chrono::milliseconds session_grace)
    : forwarder_(forwarder),
      fleet_(fleet),
      stats_(stats),
      print_(std::move(print)),
      note_registration_(std::move(note_registration)),
      session_grace_(session_grace) {}

std::optional<Registration> Pairs::waiting(const std::string& id) const {
    auto r = directory_.lookup(id);
    if (r && !waiting_.contains(r->holder)) return std::nullopt;
    return r;
}

Pairs::Claim Pairs::claim(const Client& host) {
    const auto& h = std::get<RelayRequest::Host>(host.request->value);
    Claim out;
    out.takeover = directory_.claim(
        h.id, Registration{h.password, host.key, host.serial, host.fleet_gen}, &out.replaced);
    return out;
}

void Pairs::register_host(const std::shared_ptr<Client>& c, const Claim& claim) {
    const bool replaced = claim.takeover == Takeover::Replace;
    if (replaced) {
        if (auto it = waiting_.find(claim.replaced); it != waiting_.end()) {
            auto old = it->second;
            leave_waiting(*old);
            old->close();
        }
    }
    c->phase = Client::Phase::Registered;
    waiting_[c->serial] = c;
    by_block_[block_key(c->key)][c->serial] = c;
    add(stats_.hosts_registered);
    // A takeover closes another connection: always said. New registrations from a source
    // beyond its first in the interval are only counted for the summary.
    if (replaced || !note_registration_ || note_registration_(c->key))
        print_("RELAY: устройство " + printable(c->id()) +
               (replaced ? " зарегистрировано заново (" : " зарегистрировано (") + c->addr +
               (replaced ? "), прежнее соединение закрыто" : ")"));
    send_reply(c, RelayReply{RelayReply::Tag::Accepted, {}},
               [this](const std::shared_ptr<Client>& c, std::error_code ec) {
                   if (c->phase != Client::Phase::Registered) return;
                   if (ec) {
                       drop_host(c, "отключилось");
                       return;
                   }
                   watch_host(c);
               });
}

// The host stops waiting (paired, replaced or gone): out of the table and, unless it keeps
// its claim for its session, out of the directory, if it still holds its ID there.
void Pairs::leave_waiting(Client& c, bool keep_claim) {
    if (waiting_.erase(c.serial) == 0) return;
    if (auto b = by_block_.find(block_key(c.key)); b != by_block_.end()) {
        b->second.erase(c.serial);
        if (b->second.empty()) by_block_.erase(b);
    }
    add(stats_.hosts_registered, -1);
    if (keep_claim) return;
    directory_.remove(c.id(), c.serial);
    if (c.fleet_gen != 0) fleet_.remove_host(c.id(), c.fleet_gen);
}

// A session ended: its host's claim lasts for the grace, so only the owner's own host (by the
// takeover rule) registers the ID meanwhile, and the claim then goes unless it was taken over.
void Pairs::keep_claim_for_grace(Client& host) {
    const auto held = directory_.lookup(host.id());
    if (!held || held->holder != host.serial) return;
    auto timer = std::make_unique<asio::steady_timer>(host.sock.get_executor(), session_grace_);
    timer->async_wait([this, serial = host.serial, id = host.id(),
                       gen = host.fleet_gen](std::error_code ec) {
        if (ec) return;
        graces_.erase(serial);  // destroys the timer running this handler: nothing after uses it
        if (directory_.remove(id, serial) && gen != 0) fleet_.remove_host(id, gen);
    });
    graces_[host.serial] = std::move(timer);
}

// No byte is consumed by the wait, and no buffer is held for it. The wait is left pending when
// the host is paired (cancelling would also cancel a reply being written); it then ends
// harmlessly.
void Pairs::watch_host(const std::shared_ptr<Client>& c) {
    c->sock.async_wait(tcp::socket::wait_read, [this, c](std::error_code ec) {
        if (c->phase != Client::Phase::Registered) return;
        if (!ec) {
            std::uint8_t byte = 0;
            c->sock.non_blocking(true, ec);
            std::size_t n = ec ? 0 : c->sock.receive(asio::buffer(&byte, 1), 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                c->sock.non_blocking(false, ec);
                watch_host(c);
                return;
            }
            if (!ec && n > 0) {
                drop_host(c, "закрыто: данные до подключения зрителя");
                return;
            }
        }
        drop_host(c, "отключилось");
    });
}

void Pairs::drop_host(const std::shared_ptr<Client>& c, const std::string& why) {
    leave_waiting(*c);
    print_("RELAY: устройство " + printable(c->id()) + " " + why);
    c->close();
}

bool Pairs::make_room_for(const std::string& source_key) {
    const auto mine = by_block_.find(block_key(source_key));
    const std::size_t have = mine == by_block_.end() ? 0 : mine->second.size();
    auto most = by_block_.end();
    for (auto it = by_block_.begin(); it != by_block_.end(); ++it)
        if (most == by_block_.end() || it->second.size() > most->second.size()) most = it;
    if (most == by_block_.end() || most->second.size() <= have + 1) return false;
    const auto oldest = most->second.begin()->second;  // leave_waiting erases the entry
    leave_waiting(*oldest);
    // Said like a registration: the first few from a source in full, the rest counted.
    if (!note_registration_ || note_registration_(oldest->key))
        print_("RELAY: устройство " + printable(oldest->id()) + " (" + oldest->addr +
               ") отключено: место отдано хосту из другой сети");
    oldest->close();
    return true;
}

void Pairs::taken_elsewhere(const std::string& id, std::uint64_t generation) {
    for (auto& [serial, c] : waiting_) {
        if (c->fleet_gen == generation && c->id() == id) {
            auto holder = c;  // drop_host erases the entry `c` refers to
            drop_host(holder, "закрыто: зарегистрировано на другом узле");
            return;
        }
    }
    // A host in its session, or in the grace after it: its claim here goes.
    if (const auto held = directory_.lookup(id); held && held->fleet_gen == generation)
        directory_.remove(id, held->holder);
}

bool Pairs::pair(const std::shared_ptr<Client>& viewer, std::uint64_t holder) {
    auto it = waiting_.find(holder);
    if (it == waiting_.end()) return false;
    auto host = it->second;
    leave_waiting(*host, true);
    host->phase = Client::Phase::Paired;
    start_pair(
        std::make_shared<Pair>(std::move(host), tcp::socket(viewer->sock.get_executor()), viewer));
    return true;
}

void Pairs::pair_with_link(const std::shared_ptr<Client>& viewer, tcp::socket link) {
    start_pair(std::make_shared<Pair>(nullptr, std::move(link), viewer));
}

void Pairs::start_pair(const std::shared_ptr<Pair>& p) {
    p->viewer->phase = Client::Phase::Paired;
    print_("RELAY: зритель " + p->viewer->addr + " подключён к " + printable(p->viewer->id()));
    pairs_.insert(p);
    count_session(*p, 1);
    // Both replies go out before any forwarded byte: the host starts its session on its
    // Paired reply, and the viewer's next frame is the host's Hello.
    auto sent = [this, weak = std::weak_ptr<Pair>(p)](const std::shared_ptr<Client>&,
                                                      std::error_code ec) {
        auto p = weak.lock();
        if (!p || p->closed) return;
        if (ec) {
            end_pair(p);
            return;
        }
        if (--p->replies_pending > 0) return;
        const ForwardLegs legs{!p->host, p->viewer->link.has_value()};
        forwarder_.start(
            p->host ? std::move(p->host->sock) : std::move(p->host_link),
            std::move(p->viewer->sock),
            [this, weak] {
                if (auto p = weak.lock()) end_pair(p);
            },
            legs);
    };
    p->replies_pending = p->host ? 2 : 1;
    if (p->host) send_reply(p->host, RelayReply{RelayReply::Tag::Paired, {}}, sent);
    send_reply(p->viewer, RelayReply{RelayReply::Tag::Paired, {}}, sent);
    // Paired on the node holding the host: a viewer bridged to another node is counted there.
    if (p->host)
        stats_.observe_pairing(
            std::chrono::duration<double>(Client::Clock::now() - p->viewer->requested).count());
}

// A session across two nodes counts once in the fleet's sessions, on the node holding the
// host; each node counts the link it runs over.
void Pairs::count_session(const Pair& p, int delta) {
    const bool host_here = p.host != nullptr;
    const bool over_link = !host_here || p.viewer->link.has_value();
    if (host_here) {
        add(stats_.sessions_active, delta);
        if (delta > 0) add(stats_.viewers_paired);
    } else {
        add(stats_.sessions_bridged, delta);
    }
    if (over_link) add(stats_.node_links_session, delta);
}

void Pairs::end_pair(const std::shared_ptr<Pair>& p) {
    if (p->closed) return;
    p->closed = true;
    pairs_.erase(p);
    count_session(*p, -1);
    if (p->host) {
        keep_claim_for_grace(*p->host);
        p->host->close();
    }
    std::error_code ec;
    p->host_link.close(ec);
    p->viewer->close();
    print_("RELAY: сеанс " + printable(p->viewer->id()) + " завершён");
}

}  // namespace rd
