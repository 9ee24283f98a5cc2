#include "relay/fleet/cluster.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/address.h"
#include "platform/net.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/wire.h"
#include "relay/console_text.h"
#include "relay/fleet/fleet_directory.h"
#include "relay/fleet/node_link.h"

namespace rd {
namespace {

using namespace std::chrono_literals;

// Bound of every blocking step of a link: connecting, each handshake message, the pairing;
// and of a link's whole set-up, however its bytes arrive.
constexpr auto LINK_TIMEOUT = 5s;
// Links being set up at once (each on a thread of its own); beyond it a new one is closed at
// once, so a stranger who reaches the link port cannot pin threads without bound.
constexpr int MAX_LINKS_IN_SETUP = 256;
// The same from one address: a node's set-ups last milliseconds, so this is far beyond what
// a node needs and keeps one stranger from holding every set-up place.
constexpr int MAX_LINK_SETUPS_PER_SOURCE = 32;
// Of those places, the ones only the fleet's own nodes (by the addresses they advertise in the
// directory) may take, so strangers filling the link port cannot keep a node from linking.
constexpr int LINK_SETUPS_FOR_MEMBERS = 32;
// How often the node reads the fleet's member addresses from the directory.
constexpr auto MEMBERS_REFRESH = 1s;

void set_io_timeout(const Stream& s, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    const int fd = static_cast<int>(s.native());
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A descriptor of its own for the server's socket; the Stream keeps (and closes) its own.
std::intptr_t hand_over(const Stream& s, bool* v6) {
    set_io_timeout(s, 0ms);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(static_cast<int>(s.native()), reinterpret_cast<sockaddr*>(&a), &len);
    *v6 = a.ss_family == AF_INET6;
    return ::fcntl(static_cast<int>(s.native()), F_DUPFD_CLOEXEC, 0);
}

class Cluster final : public Fleet {
public:
    Cluster(ClusterOptions o, std::string secret, std::optional<std::string> redis_password,
            Listener l)
        : opt_(std::move(o)),
          secret_(std::move(secret)),
          redis_password_(std::move(redis_password)),
          listener_(std::move(l)) {}

    ~Cluster() override {
        stopping_ = true;
        {
            std::lock_guard lk(deadlines_mu_);
            deadlines_cv_.notify_all();
        }
        if (watchdog_.joinable()) watchdog_.join();
        // Wakes the blocked accept.
        const std::string ip = opt_.advertise.substr(0, opt_.advertise.rfind(':'));
        (void)connect_tcp((ip == "0.0.0.0" ? std::string("127.0.0.1") : ip) + ":" +
                              std::to_string(listener_.local_port()),
                          1s);
        if (acceptor_.joinable()) acceptor_.join();
        std::unique_lock lk(mu_);
        idle_.wait(lk, [&] { return helpers_ == 0; });
        lk.unlock();
        directory_.reset();
    }

    void start() override {
        fleet::DirectoryOptions d;
        d.redis = opt_.redis;
        d.password = redis_password_;
        d.ca_file = opt_.redis_ca;
        d.node = opt_.node;
        d.advertise = opt_.advertise;
        d.print = opt_.print;
        d.on_close = [this](const std::string& id, std::uint64_t gen) {
            if (on_close) on_close(id, gen);
        };
        node_ttl_ = d.node_ttl;
        if (stats) {
            stats->fleet_member = 1;
            d.on_reachable = [s = stats](bool up) { s->redis_up = up ? 1 : 0; };
        }
        directory_ = fleet::FleetDirectory::start(std::move(d));
        started_ = true;
        watchdog_ = std::thread([this] { watch_deadlines(); });
        acceptor_ = std::thread([this] { accept_links(); });
    }

    // A node that has not reached Redis for longer than its liveness key lives is no longer
    // in the fleet's directory: others cannot find its hosts, nor it theirs.
    std::string unhealthy() const override {
        if (!started_) return {};
        if (directory_->unreachable_for() > node_ttl_) return "redis unreachable";
        return {};
    }

    void register_host(const std::string& id, const std::string& source,
                       const std::string& password, std::function<void(FleetClaim)> done) override {
        fleet::RegisterRequest req{id, source, link::password_tag(secret_, id, password)};
        auto* dir = directory_.get();
        directory_->register_host(req, [dir, req, done = std::move(done)](auto r) {
            if (!r) {
                // Unreachable: this node decides alone and writes the entry when Redis is back.
                done(FleetClaim{false, dir->hold_offline(req)});
                return;
            }
            if (r->outcome == fleet::RegisterOutcome::Refused) {
                done(FleetClaim{true, 0});
                return;
            }
            done(FleetClaim{false, r->generation});
        });
    }

    void remove_host(const std::string& id, std::uint64_t generation) override {
        directory_->remove(id, generation, [](auto) {});
    }

    void bridge(const std::string& id, const std::string& viewer_source,
                const std::string& password, std::function<void(FleetBridge)> done) override {
        directory_->find(id, [this, id, viewer_source, password,
                              done = std::move(done)](auto found) mutable {
            // The viewer is told "not online" in every case below; the log says why.
            if (const auto cause = not_online_cause(found)) {
                print("RELAY: " + printable_id(id) + " не в сети: " + *cause);
                done(FleetBridge{});
                return;
            }
            helper([this, h = *found->holder, id, viewer_source, password, done = std::move(done)] {
                done(open_bridge(h, id, viewer_source, password));
            });
        });
    }

    void lookup_failures(const std::string& source,
                         std::function<void(std::int64_t)> done) override {
        directory_->failures("lookup:" + source,
                             [done = std::move(done)](auto n) { done(n ? *n : 0); });
    }

    void count_lookup_failure(const std::string& source) override {
        directory_->count_failure("lookup:" + source, LOOKUP_WINDOW, [](auto) {});
    }

    void password_failures(const std::string& source,
                           std::function<void(std::int64_t)> done) override {
        directory_->failures("pw:" + source,
                             [done = std::move(done)](auto n) { done(n ? *n : 0); });
    }

    void count_password_failure(const std::string& source,
                                std::chrono::milliseconds quiet) override {
        directory_->count_failure(
            "pw:" + source, quiet, [](auto) {}, fleet::FailureExpiry::AfterLast);
    }

    void clear_password_failures(const std::string& source) override {
        directory_->clear_failures("pw:" + source, [](auto) {});
    }

private:
    using Clock = std::chrono::steady_clock;

    // Why a lookup leads to no other node, or none when it leads to one.
    std::optional<std::string> not_online_cause(
        const Result<fleet::FleetDirectory::Found>& found) const {
        if (!found)
            return "каталог кластера не ответил (" + found.error().message +
                   "): виден только этот узел, где такого хоста нет";
        if (!found->holder && !found->stranded_on.empty())
            return "запись ведёт на узел " + relay_text::printable(found->stranded_on) +
                   ", который больше не в кластере; она уйдёт при очистке, хост подключится "
                   "заново";
        if (!found->holder) return std::string("не зарегистрирован ни на одном узле кластера");
        if (found->holder->node == opt_.node)
            return "запись ведёт на узел с именем этого узла (" + opt_.node +
                   "), но здесь такого хоста нет: похоже, ещё один узел запущен с тем же --node";
        return std::nullopt;
    }

    static std::string printable_id(const std::string& id) {
        return "ID " + relay_text::printable(id);
    }

    void count_link_failure(RelayStats::LinkFailure f) {
        if (stats) stats->link_failed(f);
    }
    // A link's log line: the reason, with what to do when the secrets differ.
    void link_failed(const std::string& line, const Error& e, RelayStats::LinkFailure other) {
        const bool secret = link::secret_mismatch(e);
        count_link_failure(secret ? RelayStats::LinkFailure::Secret : other);
        print(line + e.message + (secret ? " — " + std::string(link::SECRET_MISMATCH_HINT) : ""));
    }

    // A link's set-up under one deadline for all its steps: once it passes, the socket is
    // shut down, which ends the blocked step. Ended (before the socket is handed over, whose
    // copy shares the shutdown) by the destructor or end().
    class SetupDeadline {
    public:
        SetupDeadline(Cluster& c, const Stream& s) : c_(c) {
            std::lock_guard lk(c_.deadlines_mu_);
            id_ = ++c_.next_deadline_;
            c_.deadlines_.emplace(
                id_, Pending{static_cast<int>(s.native()), Clock::now() + LINK_TIMEOUT});
            c_.deadlines_cv_.notify_all();
            if (c_.stats) c_.stats->node_links_setup.fetch_add(1, std::memory_order_relaxed);
        }
        ~SetupDeadline() { end(); }
        SetupDeadline(const SetupDeadline&) = delete;
        SetupDeadline& operator=(const SetupDeadline&) = delete;
        void end() {
            if (std::exchange(ended_, true)) return;
            if (c_.stats) c_.stats->node_links_setup.fetch_sub(1, std::memory_order_relaxed);
            std::lock_guard lk(c_.deadlines_mu_);
            c_.deadlines_.erase(id_);
        }

    private:
        Cluster& c_;
        std::uint64_t id_ = 0;
        bool ended_ = false;
    };

    // Asks the directory for the fleet's member addresses; they replace the ones known when
    // it answers (and stay as they were while it cannot).
    void refresh_members() {
        directory_->node_addresses([this](auto addresses) {
            if (!addresses) return;
            std::set<std::string> ips;
            for (const auto& a : *addresses) {
                const std::string ip = a.substr(0, a.rfind(':'));
                if (!ip.empty() && ip != "0.0.0.0") ips.insert(ip);
            }
            std::lock_guard lk(mu_);
            members_ = std::move(ips);
        });
    }

    void watch_deadlines() {
        std::unique_lock lk(deadlines_mu_);
        auto members_due = Clock::now();
        while (!stopping_) {
            if (Clock::now() >= members_due) {
                refresh_members();
                members_due = Clock::now() + MEMBERS_REFRESH;
            }
            auto next = std::min(Clock::now() + 1s, members_due);
            for (auto it = deadlines_.begin(); it != deadlines_.end();) {
                if (it->second.deadline <= Clock::now()) {
                    ::shutdown(it->second.fd, SHUT_RDWR);
                    it = deadlines_.erase(it);
                    continue;
                }
                next = std::min(next, it->second.deadline);
                ++it;
            }
            deadlines_cv_.wait_until(lk, next);
        }
    }

    // Runs `f` on a thread of its own; the destructor waits for every one.
    void helper(std::function<void()> f) {
        {
            std::lock_guard lk(mu_);
            ++helpers_;
        }
        std::thread([this, f = std::move(f)] {
            f();
            std::lock_guard lk(mu_);
            if (--helpers_ == 0) idle_.notify_all();
        }).detach();
    }

    FleetBridge open_bridge(const fleet::Holder& h, const std::string& id,
                            const std::string& viewer_source, const std::string& password) {
        FleetBridge out;
        out.peer = h.node;
        const std::string line =
            "RELAY: связь с узлом " + h.node + " (" + h.advertise + ") не установлена: ";
        auto refuse_link = [&](const Error& e,
                               RelayStats::LinkFailure kind = RelayStats::LinkFailure::Other) {
            link_failed(line, e, kind);
            print("RELAY: " + printable_id(id) + " не в сети: не удалась связь с узлом " + h.node +
                  ", где зарегистрирован хост");
            return FleetBridge{};
        };
        auto s = connect_tcp(h.advertise, LINK_TIMEOUT);
        if (!s) return refuse_link(s.error(), RelayStats::LinkFailure::Connect);
        SetupDeadline deadline(*this, *s);
        set_io_timeout(*s, LINK_TIMEOUT);
        (void)s->set_nodelay(true);
        auto session = link::link_connect(*s, secret_, opt_.node);
        if (!session) return refuse_link(session.error());
        if (auto st =
                send_frame(*s, link::seal_pair_request(*session, id, viewer_source, password));
            !st)
            return refuse_link(st.error());
        auto frame = recv_frame(*s, link::MAX_LINK_PAYLOAD);
        if (!frame) return refuse_link(frame.error());
        auto reply = link::open_pair_reply(*session, *frame);
        if (!reply) return refuse_link(reply.error());
        if (!reply->paired) {
            out.kind = FleetBridge::Kind::Refused;
            out.reason = reply->reason;
            return out;
        }
        out.kind = FleetBridge::Kind::Paired;
        deadline.end();
        out.handle = hand_over(*s, &out.v6);
        if (out.handle < 0)
            return refuse_link(Error{ErrorKind::Os, "нет свободного дескриптора", errno});
        return out;
    }

    void accept_links() {
        while (!stopping_) {
            auto s = listener_.accept();
            if (stopping_) return;
            if (!s) {
                std::this_thread::sleep_for(100ms);  // out of descriptors: do not spin
                continue;
            }
            std::string from = s->peer_address();
            from = from.substr(0, from.rfind(':'));
            {
                std::lock_guard lk(mu_);
                // `s` closes here when over a cap. A member of the fleet may take the places
                // kept for members, and is not held to one address's share.
                const bool member = members_.contains(from);
                if (helpers_ >= MAX_LINKS_IN_SETUP) continue;
                if (!member) {
                    if (helpers_ >= MAX_LINKS_IN_SETUP - LINK_SETUPS_FOR_MEMBERS) continue;
                    if (setups_from_[from] >= MAX_LINK_SETUPS_PER_SOURCE) continue;
                }
                ++setups_from_[from];
            }
            auto conn = std::make_shared<Stream>(std::move(*s));
            helper([this, conn, from] {
                answer_link(*conn);
                std::lock_guard lk(mu_);
                if (--setups_from_[from] <= 0) setups_from_.erase(from);
            });
        }
    }

    // The holder's side: the handshake, then one pairing request for the server to decide.
    void answer_link(Stream& s) {
        SetupDeadline deadline(*this, s);
        set_io_timeout(s, LINK_TIMEOUT);
        (void)s.set_nodelay(true);
        const std::string from = s.peer_address();
        auto session = link::link_accept(s, secret_, opt_.node);
        if (!session) {
            link_failed("RELAY: связь от " + from + " отклонена: ", session.error(),
                        RelayStats::LinkFailure::Other);
            return;
        }
        auto frame = recv_frame(s, link::MAX_PAIR_REQUEST_PAYLOAD);
        if (!frame) return;
        auto shared = std::make_shared<link::LinkSession>(std::move(*session));
        auto opened = link::open_pair_request(*shared, *frame);
        if (!opened) {
            print("RELAY: связь от узла " + shared->peer_node() +
                  " закрыта: " + opened.error().message);
            return;
        }
        FleetIncoming in;
        in.node = shared->peer_node();
        in.id = opened->request.id;
        in.viewer_source = opened->request.viewer_source;
        in.password_matches = [o = *opened](std::string_view held) {
            return o.password_matches(held);
        };
        in.reply = [shared](bool paired, std::string_view reason) {
            // A sealed reply is a reason's text and a MAC: far within a frame's bounds.
            return std::move(*make_frame(
                link::seal_pair_reply(*shared, link::PairReply{paired, std::string(reason)})));
        };
        deadline.end();
        in.handle = hand_over(s, &in.v6);
        if (in.handle < 0) return;
        if (on_incoming) {
            on_incoming(std::move(in));
        } else {
            ::close(static_cast<int>(in.handle));
        }
    }

    void print(const std::string& line) { opt_.print ? opt_.print(line) : void(); }

    ClusterOptions opt_;
    const std::string secret_;
    const std::optional<std::string> redis_password_;
    std::chrono::milliseconds node_ttl_{0};
    std::atomic<bool> started_{false};
    Listener listener_;
    std::unique_ptr<fleet::FleetDirectory> directory_;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::condition_variable idle_;
    int helpers_ = 0;
    std::unordered_map<std::string, int> setups_from_;  // links in set-up by address; under mu_
    std::set<std::string> members_;  // the fleet's nodes' link addresses, without ports; under mu_
    struct Pending {
        int fd;
        Clock::time_point deadline;
    };
    std::mutex deadlines_mu_;
    std::condition_variable deadlines_cv_;
    std::map<std::uint64_t, Pending> deadlines_;
    std::uint64_t next_deadline_ = 0;
    std::thread watchdog_;
};

}  // namespace

Result<std::unique_ptr<Fleet>> make_cluster(ClusterOptions options,
                                            const std::vector<std::string>& args) {
    auto secret = link::load_node_secret(args);
    if (!secret) return fail(secret.error());
    if (!*secret)
        return fail(ErrorKind::InvalidInput,
                    "для режима кластера нужен общий секрет узлов: --node-secret-file ПУТЬ или "
                    "переменная RELAY_NODE_SECRET");
    if (auto target = fleet::parse_redis_target(options.redis); !target)
        return fail(ErrorKind::InvalidInput,
                    "--redis \"" + options.redis + "\": " + target.error().message);
    auto redis_password = fleet::load_redis_password(options.redis_password_file);
    if (!redis_password) return fail(redis_password.error());
    const auto advertise = parse_host_port(options.advertise);
    if (!advertise)
        return fail(ErrorKind::InvalidInput,
                    "--advertise: нужно IPv4:порт, а не \"" + options.advertise + "\"");
    fleet::DirectoryOptions names;
    names.redis = options.redis;
    names.node = options.node;
    names.advertise = options.advertise;
    if (auto free = fleet::FleetDirectory::check_name_free(names); !free) return fail(free.error());
    auto l = Listener::bind(advertise->host, advertise->port);
    if (!l)
        return fail(l.error().kind, "не удалось слушать связи узлов на " + options.advertise +
                                        ": " + l.error().message);
    auto c = std::make_unique<Cluster>(std::move(options), std::move(**secret),
                                       std::move(*redis_password), std::move(*l));
    return std::unique_ptr<Fleet>(std::move(c));
}

}  // namespace rd
