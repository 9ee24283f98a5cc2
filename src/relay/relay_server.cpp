#include "relay/relay_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "platform/console.h"
#include "protocol/wire.h"
#include "relay/directory.h"
#include "relay/event_log.h"
#include "relay/forward.h"
#include "relay/socket_setup.h"

namespace rd {

std::vector<std::uint8_t> reply_frame(const RelayReply& reply) {
    std::vector<std::uint8_t> payload = encode_payload(reply);
    const auto len = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> frame(4 + payload.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(len >> (8 * i));
    std::memcpy(frame.data() + 4, payload.data(), payload.size());
    return frame;
}

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A peer's text made safe for one console line: control characters would let a peer forge
// lines or move the cursor.
std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(u < 0x20 || u == 0x7F ? '?' : c);
    }
    return out;
}

std::string endpoint_text(const tcp::endpoint& ep) {
    const auto a = ep.address();
    std::string ip = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return ip + ":" + std::to_string(ep.port());
}

// "0,5 с", "8 с": seconds rounded up to a tenth, with a decimal comma.
std::string seconds_text(Clock::duration d) {
    const auto tenths = std::chrono::ceil<std::chrono::duration<long long, std::deci>>(d).count();
    std::string s = std::to_string(tenths / 10);
    if (tenths % 10 != 0) s += "," + std::to_string(tenths % 10);
    return s + " с";
}

Result<tcp::endpoint> parse_listen(std::string_view text) {
    auto bad = [&] {
        return fail(ErrorKind::InvalidInput,
                    "неверный адрес для прослушивания: " + std::string(text) + " (нужно IP:порт)");
    };
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return bad();
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9' || port > 65535) return bad();
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return bad();
    std::error_code ec;
    const auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec) return bad();
    return tcp::endpoint(addr, static_cast<std::uint16_t>(port));
}

Error os_error(const std::string& what, const std::error_code& ec) {
    return Error{ErrorKind::Os, what + ": " + relay_socket::error_text(ec), ec.value()};
}

void add(RelayStats::Counter& c, std::int64_t n = 1) {
    c.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
}

// One accepted connection, from its request until it is refused, closed, or handed to a Pair.
struct Conn {
    enum class Phase { Request, Checking, Registered, Paired, Closed };

    Conn(tcp::socket s, std::uint64_t serial, std::string addr, std::string key,
         std::function<void(Conn&)> on_close)
        : sock(std::move(s)),
          timer(sock.get_executor()),
          serial(serial),
          addr(std::move(addr)),
          key(std::move(key)),
          on_close(std::move(on_close)) {}
    ~Conn() {
        // The socket's own destructor closes it; only the accounting is left to do.
        if (on_close) std::exchange(on_close, nullptr)(*this);
    }

    tcp::socket sock;
    asio::steady_timer timer;  // the request deadline, then a throttle delay
    const std::uint64_t serial;
    const std::string addr;               // "ip:port", for the console
    const std::string key;                // the source key the policy counts this connection under
    std::function<void(Conn&)> on_close;  // runs once, when the connection closes
    Phase phase = Phase::Request;
    bool was_pending = true;  // still counted among the connections without a request
    bool lookup_waited = false, source_waited = false, check_waited = false;
    bool turn_taken = false;  // the ID's throttle gave this check its turn
    // While the request waits (a delay, or its turn in an ID's queue): what to give back to the
    // throttle should the client leave. One watch for the client leaving serves every wait.
    std::function<void()> unbook;
    bool watched = false;
    // Cluster mode: the registration's generation in the fleet's directory (0: none), and
    // whether the fleet was asked already (a request from another node never is).
    std::uint64_t fleet_gen = 0;
    bool fleet_asked = false;
    bool fleet_counted = false;  // the source's failures on every node were read
    bool link = false;  // the connection is a link to another node, not a host's or a viewer's
    // A pairing request from another node proves the password instead of carrying it, and its
    // replies are sealed for the link; a link to another node's host takes no reply at all.
    std::function<bool(std::string_view held)> password_ok;
    std::function<std::vector<std::uint8_t>(const RelayReply&)> encode;
    Clock::time_point requested{};
    std::array<std::uint8_t, 4> header{};
    std::vector<std::uint8_t> payload;
    std::optional<RelayRequest> request;
    // Replies go out one after another; a host's Paired reply may be queued behind its
    // Accepted reply when a viewer comes at once. A completion gets its connection passed in
    // rather than holding a reference to it, so a queued reply never keeps its own connection
    // (or a Pair holding it) alive in a cycle.
    struct Outgoing {
        std::vector<std::uint8_t> frame;
        std::function<void(const std::shared_ptr<Conn>&, std::error_code)> done;
    };
    std::deque<Outgoing> outbox;

    const std::string& id() const {
        return std::visit([](const auto& r) -> const std::string& { return r.id; }, request->value);
    }

    void close() {
        phase = Phase::Closed;
        std::error_code ec;
        timer.cancel();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
        if (on_close) std::exchange(on_close, nullptr)(*this);
    }
};

// A host and a viewer joined. Once both have their Paired reply, their sockets go to the
// forwarder; the connections stay here, for the accounting, until the session ends.
struct Pair {
    Pair(std::shared_ptr<Conn> host, std::shared_ptr<Conn> viewer, std::string id)
        : host(std::move(host)), viewer(std::move(viewer)), id(std::move(id)) {}

    std::shared_ptr<Conn> host, viewer;
    const std::string id;
    int replies_pending = 2;
    bool closed = false;
};

// A trusted balancer's connection until its PROXY header names the client. Not yet under the
// per-source caps (whose source it does not know yet); the request deadline bounds it.
struct ProxyIntake {
    ProxyIntake(tcp::socket s, std::string addr, std::string ip)
        : sock(std::move(s)),
          timer(sock.get_executor()),
          addr(std::move(addr)),
          ip(std::move(ip)) {}

    tcp::socket sock;
    asio::steady_timer timer;  // the request deadline
    const std::string addr;    // the balancer's "ip:port", for the console
    const std::string ip;      // the balancer's address
    std::vector<std::uint8_t> got;
    bool done = false;

    void close() {
        std::error_code ec;
        timer.cancel();
        sock.close(ec);
    }
};

// No PROXY header is shorter than 15 bytes ("PROXY UNKNOWN\r\n"; version 2 takes 16), so the
// first read takes 12 without reaching into the request behind it.
constexpr std::size_t PROXY_FIRST_READ = 12;

// How many more bytes the header needs at least: a version 2 header says its length in its
// 16-byte fixed part; a version 1 line is read a byte at a time up to its "\r\n".
std::size_t proxy_bytes_wanted(const std::vector<std::uint8_t>& got) {
    const bool v2 = std::equal(std::begin(PROXY_V2_SIGNATURE), std::end(PROXY_V2_SIGNATURE),
                               got.begin(), got.begin() + std::min<std::size_t>(got.size(), 12));
    if (!v2) return 1;
    if (got.size() < 16) return 16 - got.size();
    const std::size_t total = 16 + (std::size_t{got[14]} << 8 | got[15]);
    return total > got.size() ? total - got.size() : 1;
}

constexpr std::size_t DESCRIPTOR_RESERVE = 64;

}  // namespace

struct RelayServer::Impl {
    explicit Impl(RelayOptions o)
        : options(std::move(o)),
          log([p = options.print](std::string_view l) { p ? p(l) : print_line(l); },
              options.log_queue),
          caps(options.max_per_source, options.max_connections),
          throttle(options.throttle),
          acceptor(io),
          backoff(io),
          summary_timer(io),
          turn_timer(io) {}

    // State the connections' close handlers touch comes before the io_context, so it outlives
    // the handlers the io_context destroys; the connections themselves come after it.
    RelayOptions options;
    EventLog log;
    RelayStats stats;
    ConnectionCaps caps;
    GuessThrottle throttle;
    LocalDirectory local_directory;
    Directory& directory = local_directory;
    RefusalSummary summary;
    std::uint64_t next_serial = 1;

    asio::io_context io{1};
    tcp::acceptor acceptor;
    asio::steady_timer backoff;
    asio::steady_timer summary_timer;
    asio::steady_timer turn_timer;  // the next turn in the IDs' queues of password checks
    std::optional<Clock::time_point> turn_armed;
    bool accept_failing = false;
    std::atomic<bool> accepting{false};  // the listener is open and its last accept succeeded
    // Registered hosts waiting for a viewer, by their connection's serial (the directory names
    // them so). A host leaves when it is paired, replaced, or its connection ends.
    std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> waiting;
    // Password checks waiting in an ID's queue for their turn, by their connection's serial.
    std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> queued;
    // Live pairs; queued replies and the forwarder hold them only weakly.
    std::unordered_set<std::shared_ptr<Pair>> pairs;
    std::unique_ptr<Forwarder> forwarder = make_forwarder(
        io, ForwardOptions{options.forward_buffer, options.queue_limit, options.forward_threads},
        stats);
    // After the io_context: destroyed first, so none of its threads posts to a dead loop.
    std::shared_ptr<Fleet> fleet = std::move(options.fleet);

    void print(std::string line) { log.post(std::move(line)); }

    // A refusal's line: the first from its source in the interval whole, the rest summarised.
    void refusal_line(const Conn& c, RefusalReason r, std::string line) {
        stats.refused(r);
        if (summary.note(c.key, r)) print(std::move(line));
    }

    void summarise() {
        summary_timer.expires_after(options.log_interval);
        summary_timer.async_wait([this](std::error_code ec) {
            if (ec) return;
            for (auto& l : summary.flush(seconds_text(options.log_interval))) print(std::move(l));
            summarise();
        });
    }

    // Queues one reply frame; `done` runs once it is written or the write failed.
    void send(const std::shared_ptr<Conn>& c, const RelayReply& reply,
              std::function<void(const std::shared_ptr<Conn>&, std::error_code)> done) {
        // An empty frame completes at once, in its turn.
        c->outbox.push_back({c->encode ? c->encode(reply) : reply_frame(reply), std::move(done)});
        if (c->outbox.size() == 1) write_next(c);
    }

    void write_next(const std::shared_ptr<Conn>& c) {
        asio::async_write(c->sock, asio::buffer(c->outbox.front().frame),
                          [this, c](std::error_code ec, std::size_t) {
                              auto done = std::move(c->outbox.front().done);
                              c->outbox.pop_front();
                              if (ec) {
                                  auto rest = std::move(c->outbox);
                                  c->outbox.clear();
                                  done(c, ec);
                                  for (auto& o : rest) o.done(c, ec);
                                  return;
                              }
                              if (!c->outbox.empty()) write_next(c);
                              done(c, ec);
                          });
    }

    // --- accepting ---

    void accept() {
        acceptor.async_accept([this](std::error_code ec, tcp::socket s) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                accepting.store(false, std::memory_order_relaxed);
                if (!accept_failing)
                    print("RELAY: ошибка приёма соединения (" + relay_socket::error_text(ec) + ")");
                accept_failing = true;
                const bool out_of_resources =
                    ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                    ec == asio::error::no_memory || ec == std::errc::too_many_files_open_in_system;
                if (out_of_resources) {
                    // Without a free descriptor the pending connection stays queued and accept
                    // fails again at once: wait instead of spinning.
                    backoff.expires_after(options.accept_backoff);
                    backoff.async_wait([this](std::error_code e) {
                        if (!e) accept();
                    });
                    return;
                }
                accept();
                return;
            }
            accept_failing = false;
            accepting.store(true, std::memory_order_relaxed);
            on_accepted(std::move(s));
            accept();
        });
    }

    void on_accepted(tcp::socket s) {
        std::error_code ec;
        const auto ep = s.remote_endpoint(ec);
        if (ec) return;  // already gone
        add(stats.connections_accepted);
        // The request deadline is total: it runs from the accept, across any PROXY header.
        const auto deadline = Clock::now() + options.handshake_timeout;
        const std::string ip = ep.address().to_string();
        if (!options.trusted_proxies.empty()) {
            const auto peer = parse_ip(ip);
            if (peer && options.trusted_proxies.contains(*peer)) {
                auto in = std::make_shared<ProxyIntake>(std::move(s), endpoint_text(ep), ip);
                in->timer.expires_at(deadline);
                in->timer.async_wait([this, in](std::error_code e) {
                    if (e || in->done) return;
                    proxy_refused(
                        *in, "нет заголовка PROXY за " + seconds_text(options.handshake_timeout));
                });
                read_proxy_header(in, PROXY_FIRST_READ);
                return;
            }
        }
        admit(std::move(s), endpoint_text(ep), source_key(ip), deadline);
    }

    // --- the PROXY header of a trusted balancer's connection ---

    // Reads `n` more bytes of the header; never past it, since the client's request follows.
    void read_proxy_header(const std::shared_ptr<ProxyIntake>& in, std::size_t n) {
        const std::size_t have = in->got.size();
        in->got.resize(have + n);
        asio::async_read(in->sock, asio::buffer(in->got.data() + have, n),
                         [this, in, have](std::error_code ec, std::size_t) {
                             if (in->done) return;
                             if (ec) {
                                 // A balancer's health check connects and closes without a byte: no
                                 // refusal.
                                 if (have == 0) {
                                     in->done = true;
                                     in->close();
                                     return;
                                 }
                                 proxy_refused(*in, "соединение закрыто посреди заголовка PROXY");
                                 return;
                             }
                             const ProxyParse r = parse_proxy_header(in->got);
                             if (r.state == ProxyParse::State::Invalid) {
                                 proxy_refused(*in, "неверный заголовок PROXY (" + r.reason + ")");
                                 return;
                             }
                             if (r.state == ProxyParse::State::NeedMore) {
                                 read_proxy_header(in, proxy_bytes_wanted(in->got));
                                 return;
                             }
                             in->done = true;
                             in->timer.cancel();
                             std::string addr = in->addr;
                             std::string key = source_key(in->ip);
                             if (r.header.source) {
                                 const IpAddress client = r.header.source->address.unmapped();
                                 const std::string text = rd::to_string(client);
                                 addr = (client.v6 ? "[" + text + "]" : text) + ":" +
                                        std::to_string(r.header.source->port);
                                 key = source_key(text);
                             }
                             admit(std::move(in->sock), std::move(addr), std::move(key),
                                   in->timer.expiry());
                         });
    }

    void proxy_refused(ProxyIntake& in, const std::string& why) {
        in.done = true;
        stats.refused(RefusalReason::BadRequest);
        if (summary.note(source_key(in.ip), RefusalReason::BadRequest))
            print("RELAY: " + in.addr + " закрыто: " + why);
        in.close();
    }

    // A connection whose source is known: admitted under the caps, then its request is read.
    void admit(tcp::socket s, std::string addr, std::string key, Clock::time_point deadline) {
        std::error_code ec;
        const auto verdict = caps.admit(key);
        if (verdict != ConnectionCaps::Verdict::Admitted) {
            // Closed before anything is read: an over-cap connection costs its descriptor for
            // no longer than this.
            s.close(ec);
            stats.refused(RefusalReason::OverCap);
            if (summary.note(key, RefusalReason::OverCap)) {
                print("RELAY: " + addr + " закрыто: " +
                      (verdict == ConnectionCaps::Verdict::SourceFull
                           ? "с адреса " + key + " уже " + std::to_string(caps.held(key)) +
                                 " соединений"
                           : "всего уже " + std::to_string(caps.total()) + " соединений"));
            }
            return;
        }
        s.set_option(tcp::no_delay(true), ec);
        relay_socket::set_keepalive(s, options.keepalive);
        add(stats.connections_open);
        add(stats.connections_pending);
        auto c = std::make_shared<Conn>(std::move(s), next_serial++, std::move(addr),
                                        std::move(key), [this](Conn& c) { released(c); });
        c->timer.expires_at(deadline);
        c->timer.async_wait([this, c](std::error_code e) {
            if (e || c->phase != Conn::Phase::Request) return;
            refusal_line(*c, RefusalReason::BadRequest,
                         "RELAY: " + c->addr + " закрыто: нет запроса за " +
                             seconds_text(options.handshake_timeout));
            c->close();
        });
        read_header(c);
    }

    // Every admitted connection passes here once, whichever path closed it.
    void released(Conn& c) {
        caps.release(c.key);
        add(stats.connections_open, -1);
        if (c.was_pending) add(stats.connections_pending, -1);
    }

    void leave_pending(Conn& c) {
        if (!c.was_pending) return;
        c.was_pending = false;
        add(stats.connections_pending, -1);
    }

    // --- the request ---

    void read_header(const std::shared_ptr<Conn>& c) {
        asio::async_read(
            c->sock, asio::buffer(c->header), [this, c](std::error_code ec, std::size_t) {
                if (c->phase != Conn::Phase::Request) return;
                if (ec) {
                    c->close();
                    return;
                }
                std::uint32_t len = 0;
                for (int i = 0; i < 4; ++i) len |= std::uint32_t{c->header[i]} << (8 * i);
                if (len > options.max_request) {
                    refusal_line(*c, RefusalReason::BadRequest,
                                 "RELAY: " + c->addr + " закрыто: запрос " + std::to_string(len) +
                                     " байт, допустимо не больше " +
                                     std::to_string(options.max_request));
                    c->close();
                    return;
                }
                c->payload.resize(len);
                asio::async_read(c->sock, asio::buffer(c->payload),
                                 [this, c](std::error_code ec, std::size_t) {
                                     if (c->phase != Conn::Phase::Request) return;
                                     if (ec) {
                                         c->close();
                                         return;
                                     }
                                     on_request(c);
                                 });
            });
    }

    void on_request(const std::shared_ptr<Conn>& c) {
        auto req = decode_relay_request(c->payload);
        std::vector<std::uint8_t>().swap(c->payload);
        c->timer.cancel();
        if (!req) {
            refusal_line(
                *c, RefusalReason::BadRequest,
                "RELAY: " + c->addr + " закрыто: неверный запрос (" + req.error().message + ")");
            c->close();
            return;
        }
        leave_pending(*c);
        c->request = std::move(*req);
        c->requested = Clock::now();
        c->phase = Conn::Phase::Checking;
        check(c);
    }

    // Runs the request's checks. A check the throttle holds back waits first, then runs
    // against the directory as it is by then.
    void check(const std::shared_ptr<Conn>& c) {
        if (c->phase != Conn::Phase::Checking) return;
        const auto now = Clock::now();
        if (auto* h = std::get_if<RelayRequest::Host>(&c->request->value)) {
            if (fleet && !c->fleet_asked) {
                claim_in_fleet(c, *h);
                return;
            }
            if (!directory.lookup(h->id)) {
                release_turn(*c, h->id, now);  // the holder went while the check waited
                Registration reg{h->password, c->key, c->serial};
                directory.claim(h->id, reg, nullptr);
                register_host(c, false);
                return;
            }
            if (fleet_count_pending(c) || delayed(c, h->id)) return;
            std::uint64_t replaced = 0;
            const Takeover t =
                directory.claim(h->id, Registration{h->password, c->key, c->serial}, &replaced);
            if (t == Takeover::Refuse) {
                failed(*c, h->id, now);
                refuse(c, RefusalReason::IdTaken, REASON_ID_TAKEN);
                return;
            }
            passed(*c, h->id, now);
            if (t == Takeover::Replace) {
                if (auto it = waiting.find(replaced); it != waiting.end()) {
                    auto old = it->second;
                    leave_waiting(*old);
                    old->close();
                }
            }
            register_host(c, t == Takeover::Replace);
            return;
        }
        const auto& v = std::get<RelayRequest::Viewer>(c->request->value);
        auto held = directory.lookup(v.id);
        if (!held && fleet && !c->fleet_asked) {
            bridge_in_fleet(c, v);
            return;
        }
        if (!held) {
            release_turn(*c, v.id, now);
            if (!c->lookup_waited) {
                c->lookup_waited = true;
                const auto wait = throttle.failed_lookup(c->key, now);
                if (wait == GuessThrottle::REFUSE) {
                    refuse(c, RefusalReason::TooManyTries, REASON_TOO_MANY_TRIES);
                    return;
                }
                auto unbook = [this, key = c->key] { throttle.cancel_lookup(key, Clock::now()); };
                if (hold_back(c, wait, unbook)) return;
            }
            if (fleet) fleet->count_lookup_failure(c->key);
            refuse(c, RefusalReason::NotOnline, REASON_NOT_ONLINE);
            return;
        }
        if (fleet_count_pending(c) || delayed(c, v.id)) return;
        if (!(c->password_ok ? c->password_ok(held->password)
                             : same_password(v.password, held->password))) {
            failed(*c, v.id, now);
            refuse(c, RefusalReason::WrongPassword, REASON_WRONG_PASSWORD);
            return;
        }
        passed(*c, v.id, now);
        auto it = waiting.find(held->holder);
        if (it == waiting.end()) {  // cannot happen: a registration's holder is waiting
            refuse(c, RefusalReason::NotOnline, REASON_NOT_ONLINE);
            return;
        }
        auto host = it->second;
        leave_waiting(*host);
        pair(host, c, v.id);
    }

    // A check given its turn that is not made: the ID's throttle stops counting it.
    void release_turn(Conn& c, const std::string& id, Clock::time_point now) {
        if (!std::exchange(c.turn_taken, false)) return;
        throttle.abandoned_check(id, now);
    }

    // A password check's outcome, for this node's throttle and the fleet's count.
    void failed(const Conn& c, const std::string& id, Clock::time_point now) {
        throttle.failed_check(c.key, id, now);
        if (fleet) fleet->count_password_failure(c.key, options.throttle.forget_after);
    }
    void passed(const Conn& c, const std::string& id, Clock::time_point now) {
        throttle.passed_check(c.key, id, now);
        if (fleet) fleet->clear_password_failures(c.key);
    }

    // Cluster mode: before its first password check, the source's wrong passwords on every
    // node are read (the check waits for the answer, the loop does not), so the delay this
    // node gives it counts them all. Redis unreachable: the answer is 0, and this node's own
    // count stands. True while the answer is awaited; the check then runs again.
    bool fleet_count_pending(const std::shared_ptr<Conn>& c) {
        if (!fleet || c->fleet_counted) return false;
        c->fleet_counted = true;
        fleet->password_failures(c->key, [this, c](std::int64_t n) {
            on_loop([this, c, n] {
                if (c->phase != Conn::Phase::Checking) return;
                throttle.failed_elsewhere(c->key, n, Clock::now());
                check(c);
            });
        });
        return true;
    }

    // True when the password check of `id` must first wait; it then runs again later. It
    // waits for its source's own delay first, then for its turn in the ID's queue.
    bool delayed(const std::shared_ptr<Conn>& c, const std::string& id) {
        if (c->check_waited) return false;
        if (!c->source_waited) {
            c->source_waited = true;
            if (hold_back(c, throttle.source_wait(c->key, Clock::now()), [] {})) return true;
        }
        c->check_waited = true;
        const auto now = Clock::now();
        switch (throttle.queue_check(c->serial, c->key, id, now)) {
            case GuessThrottle::Turn::Now:
                c->turn_taken = true;
                return false;
            case GuessThrottle::Turn::Refused:
                refuse(c, RefusalReason::TooManyTries, REASON_TOO_MANY_TRIES);
                return true;
            case GuessThrottle::Turn::Queued:
                break;
        }
        add(stats.throttled_checks);
        if (summary.note_delay(c->key))
            print("RELAY: " + c->addr + ": проверка отложена на " +
                  seconds_text(throttle.next_turn().value_or(now) - now) +
                  " после неудачных попыток");
        queued[c->serial] = c;
        arm_turns();
        watch_waiting(c, [this, serial = c->serial] {
            throttle.leave_queue(serial, Clock::now());
            queued.erase(serial);
            arm_turns();
        });
        return true;
    }

    // Keeps the turn timer set for the earliest turn in the IDs' queues.
    void arm_turns() {
        const auto next = throttle.next_turn();
        if (next == turn_armed) return;
        turn_armed = next;
        if (!next) {
            turn_timer.cancel();
            return;
        }
        turn_timer.expires_at(*next);
        turn_timer.async_wait([this](std::error_code e) {
            if (e) return;
            turn_armed.reset();
            const auto now = Clock::now();
            for (const auto ticket : throttle.release(now)) {
                auto it = queued.find(ticket);
                if (it == queued.end()) continue;
                auto c = std::move(it->second);
                queued.erase(it);
                c->unbook = nullptr;
                if (c->phase != Conn::Phase::Checking) {
                    throttle.abandoned_check(c->id(), now);  // closed meanwhile
                    continue;
                }
                c->turn_taken = true;
                check(c);
            }
            arm_turns();
        });
    }

    // Holds the connection's request back for `wait` (nothing when zero), then checks again.
    // A source whose allowance of waiting checks is used up is refused at once.
    // `unbook` gives back what the throttle booked for a check that will not be made.
    bool hold_back(const std::shared_ptr<Conn>& c, Clock::duration wait,
                   std::function<void()> unbook) {
        if (wait == Clock::duration::zero()) return false;
        if (!throttle.begin_wait(c->key, Clock::now())) {
            unbook();
            refuse(c, RefusalReason::TooManyTries, REASON_TOO_MANY_TRIES);
            return true;
        }
        add(stats.throttled_checks);
        if (summary.note_delay(c->key))
            print("RELAY: " + c->addr + ": проверка отложена на " + seconds_text(wait) +
                  " после неудачных попыток");
        c->timer.expires_after(wait);
        c->timer.async_wait([this, c](std::error_code e) {
            throttle.end_wait(c->key);
            if (e) return;
            c->unbook = nullptr;
            check(c);
        });
        // A client that leaves while its check waits gives its descriptor back at once.
        watch_waiting(c, std::move(unbook));
        return true;
    }

    // The client sends nothing more before its reply: its socket turning readable means it
    // closed or failed (a stray byte ends it too). Nothing is consumed until then.
    void watch_waiting(const std::shared_ptr<Conn>& c, std::function<void()> unbook) {
        c->unbook = std::move(unbook);
        if (std::exchange(c->watched, true)) return;  // the watch already runs
        wait_for_leaving(c);
    }

    void wait_for_leaving(const std::shared_ptr<Conn>& c) {
        c->sock.async_wait(tcp::socket::wait_read, [this, c](std::error_code e) {
            if (e || c->phase != Conn::Phase::Checking) return;
            std::uint8_t byte = 0;
            std::error_code ec;
            c->sock.non_blocking(true, ec);
            if (!ec) c->sock.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                c->sock.non_blocking(false, ec);
                wait_for_leaving(c);
                return;
            }
            if (auto unbook = std::exchange(c->unbook, nullptr)) unbook();
            c->close();
        });
    }

    void refuse(const std::shared_ptr<Conn>& c, RefusalReason r, std::string_view reason) {
        refusal_line(
            *c, r,
            "RELAY: отказ " + c->addr + " (ID " + printable(c->id()) + "): " + std::string(reason));
        c->phase = Conn::Phase::Closed;
        send(c, RelayReply{RelayReply::Tag::Refused, std::string(reason)},
             [](const std::shared_ptr<Conn>& c, std::error_code) { c->close(); });
    }

    // --- cluster mode ---

    // Runs `f` on the event loop, from any thread.
    template <class F>
    void on_loop(F f) {
        asio::post(io, std::move(f));
    }

    // The fleet decides whether the host may take the ID (another node may hold it); the
    // local checks follow as for a single relay.
    void claim_in_fleet(const std::shared_ptr<Conn>& c, const RelayRequest::Host& h) {
        c->fleet_asked = true;
        // The callback holds the connection: nothing else does while the fleet decides.
        auto decided = [this, c, id = h.id](FleetClaim r) {
            if (c->phase != Conn::Phase::Checking) {
                if (!r.refused) fleet->remove_host(id, r.generation);
                return;
            }
            if (r.refused) {
                failed(*c, id, Clock::now());
                refuse(c, RefusalReason::IdTaken, REASON_ID_TAKEN);
                return;
            }
            c->fleet_gen = r.generation;
            check(c);
        };
        fleet->register_host(h.id, c->key, h.password, [this, decided](FleetClaim r) {
            on_loop([decided, r] { decided(r); });
        });
    }

    // No host here holds the ID: the fleet asks the node that does.
    void bridge_in_fleet(const std::shared_ptr<Conn>& c, const RelayRequest::Viewer& v) {
        c->fleet_asked = true;
        // A source's failed lookups on all nodes together: its allowance of one node's lookup
        // bucket per window, so asking many nodes finds online IDs no faster than asking one.
        const auto allowance = static_cast<std::int64_t>(
            options.throttle.lookup_burst +
            options.throttle.lookups_per_second *
                std::chrono::duration<double>(Fleet::LOOKUP_WINDOW).count());
        fleet->lookup_failures(c->key, [this, c, allowance](std::int64_t failed) {
            on_loop([this, c, allowance, failed] {
                if (c->phase != Conn::Phase::Checking) return;
                if (failed >= allowance) {
                    refuse(c, RefusalReason::TooManyTries, REASON_TOO_MANY_TRIES);
                    return;
                }
                bridge_after_count(c);
            });
        });
    }

    void bridge_after_count(const std::shared_ptr<Conn>& c) {
        const auto& v = std::get<RelayRequest::Viewer>(c->request->value);
        fleet->bridge(v.id, c->key, v.password, [this, c](FleetBridge b) {
            on_loop([this, c, b = std::move(b)]() mutable { bridged(c, std::move(b)); });
        });
    }

    tcp::socket adopt(std::intptr_t handle, bool v6) {
        tcp::socket s(io);
        std::error_code ec;
        s.assign(v6 ? tcp::v6() : tcp::v4(), static_cast<tcp::socket::native_handle_type>(handle),
                 ec);
        return s;
    }

    void bridged(const std::shared_ptr<Conn>& c, FleetBridge b) {
        tcp::socket link =
            b.kind == FleetBridge::Kind::Paired ? adopt(b.handle, b.v6) : tcp::socket(io);
        if (c->phase != Conn::Phase::Checking) return;  // `link`, if any, closes here
        if (b.kind == FleetBridge::Kind::NotOnline) {
            check(c);  // the local answer: not online, by the lookup throttle
            return;
        }
        const auto& v = std::get<RelayRequest::Viewer>(c->request->value);
        if (b.kind == FleetBridge::Kind::Refused) {
            const RefusalReason r = b.reason == REASON_WRONG_PASSWORD ? RefusalReason::WrongPassword
                                    : b.reason == REASON_TOO_MANY_TRIES
                                        ? RefusalReason::TooManyTries
                                        : RefusalReason::NotOnline;
            refuse(c, r, b.reason);
            return;
        }
        // The holder paired its host with the link: the link stands for the host here.
        auto host = std::make_shared<Conn>(std::move(link), next_serial++, "узел " + b.peer,
                                           std::string(), nullptr);
        host->request = RelayRequest{RelayRequest::Host{v.id, {}, {}, {}, {}}};
        host->encode = [](const RelayReply&) { return std::vector<std::uint8_t>(); };
        host->was_pending = false;
        host->link = true;
        print("RELAY: зритель " + c->addr + ": устройство " + printable(v.id) + " на узле " +
              printable(b.peer));
        pair(host, c, v.id);
    }

    // Another node's viewer for a host here: checked and paired as a viewer of this node,
    // under the viewer's own source key.
    void incoming(FleetIncoming in) {
        tcp::socket s = adopt(in.handle, in.v6);
        if (!s.is_open()) return;
        std::string key = in.viewer_source;
        if (caps.admit(key) != ConnectionCaps::Verdict::Admitted) {
            stats.refused(RefusalReason::OverCap);
            return;
        }
        add(stats.connections_open);
        auto c = std::make_shared<Conn>(
            std::move(s), next_serial++,
            printable(in.viewer_source) + " через узел " + printable(in.node), std::move(key),
            [this](Conn& c) { released(c); });
        c->was_pending = false;
        c->fleet_asked = true;  // one hop only
        c->link = true;
        c->password_ok = std::move(in.password_matches);
        c->encode = [reply = std::move(in.reply)](const RelayReply& r) {
            return reply(r.tag != RelayReply::Tag::Refused, r.reason);
        };
        c->request = RelayRequest{RelayRequest::Viewer{in.id, {}}};
        c->requested = Clock::now();
        c->phase = Conn::Phase::Checking;
        check(c);
    }

    // Another node took over a registration of this one: its holder here closes.
    void taken_elsewhere(const std::string& id, std::uint64_t generation) {
        for (auto& [serial, c] : waiting) {
            if (c->fleet_gen == generation && c->id() == id) {
                auto holder = c;  // drop_host erases the entry `c` refers to
                drop_host(holder, "закрыто: зарегистрировано на другом узле");
                return;
            }
        }
    }

    // --- registered hosts ---

    void register_host(const std::shared_ptr<Conn>& c, bool replaced) {
        c->phase = Conn::Phase::Registered;
        waiting[c->serial] = c;
        add(stats.hosts_registered);
        const std::string id = printable(c->id());
        print("RELAY: устройство " + id +
              (replaced ? " зарегистрировано заново (" : " зарегистрировано (") + c->addr +
              (replaced ? "), прежнее соединение закрыто" : ")"));
        send(c, RelayReply{RelayReply::Tag::Accepted, {}},
             [this](const std::shared_ptr<Conn>& c, std::error_code ec) {
                 if (c->phase != Conn::Phase::Registered) return;
                 if (ec) {
                     drop_host(c, "отключилось");
                     return;
                 }
                 watch_host(c);
             });
    }

    // The host's registration ends (paired, replaced or gone): out of the table and the
    // directory, if it still holds its ID there.
    void leave_waiting(Conn& c) {
        if (waiting.erase(c.serial) == 0) return;
        directory.remove(c.id(), c.serial);
        if (fleet && c.fleet_gen != 0) fleet->remove_host(c.id(), c.fleet_gen);
        add(stats.hosts_registered, -1);
    }

    // A waiting host sends nothing until it is paired, so the socket becoming readable means
    // it closed or failed (keepalive reports a vanished peer the same way). No byte is consumed
    // by the wait, and no buffer is held for it. The wait is left pending when the host is
    // paired (cancelling would also cancel a reply being written); it then ends harmlessly.
    void watch_host(const std::shared_ptr<Conn>& c) {
        c->sock.async_wait(tcp::socket::wait_read, [this, c](std::error_code ec) {
            if (c->phase != Conn::Phase::Registered) return;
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

    void drop_host(const std::shared_ptr<Conn>& c, const std::string& why) {
        leave_waiting(*c);
        print("RELAY: устройство " + printable(c->id()) + " " + why);
        c->close();
    }

    // --- pairs ---

    void pair(const std::shared_ptr<Conn>& host, const std::shared_ptr<Conn>& viewer,
              const std::string& id) {
        host->phase = Conn::Phase::Paired;
        viewer->phase = Conn::Phase::Paired;
        print("RELAY: зритель " + viewer->addr + " подключён к " + printable(id));
        auto p = std::make_shared<Pair>(host, viewer, id);
        pairs.insert(p);
        add(stats.sessions_active);
        add(stats.viewers_paired);
        // Both replies go out before any forwarded byte: the host starts its session on its
        // Paired reply, and the viewer's next frame is the host's Hello.
        for (const auto& c : {host, viewer}) {
            send(c, RelayReply{RelayReply::Tag::Paired, {}},
                 [this, weak = std::weak_ptr<Pair>(p)](const std::shared_ptr<Conn>&,
                                                       std::error_code ec) {
                     auto p = weak.lock();
                     if (!p || p->closed) return;
                     if (ec) {
                         end_pair(p);
                         return;
                     }
                     if (--p->replies_pending == 0) {
                         forwarder->start(
                             std::move(p->host->sock), std::move(p->viewer->sock),
                             [this, weak] {
                                 if (auto p = weak.lock()) end_pair(p);
                             },
                             ForwardLegs{p->host->link, p->viewer->link});
                     }
                 });
        }
        stats.observe_pairing(
            std::chrono::duration<double>(Clock::now() - viewer->requested).count());
    }

    void end_pair(const std::shared_ptr<Pair>& p) {
        if (p->closed) return;
        p->closed = true;
        pairs.erase(p);
        add(stats.sessions_active, -1);
        p->host->close();
        p->viewer->close();
        print("RELAY: сеанс " + printable(p->id) + " завершён");
    }
};

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayServer::~RelayServer() = default;

Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayOptions options) {
    auto ep = parse_listen(options.listen);
    if (!ep) return fail(ep.error());
    if (auto s = init_sockets(); !s) return fail(s.error());
    const std::uint64_t limit = relay_socket::descriptor_limit();
    if (options.max_connections == 0) {
        // Headroom below the limit keeps accepting (and closing over-cap connections) and the
        // console working when every allowed connection is held.
        options.max_connections = limit == 0 ? 1'000'000
                                  : limit > 2 * DESCRIPTOR_RESERVE
                                      ? static_cast<std::size_t>(limit - DESCRIPTOR_RESERVE)
                                      : static_cast<std::size_t>(limit / 2);
    }
    if (options.max_per_source == 0) options.max_per_source = options.max_connections;  // no cap
    auto impl = std::make_unique<Impl>(std::move(options));
    impl->stats.descriptors_limit.store(limit, std::memory_order_relaxed);
    auto& a = impl->acceptor;
    const std::string where = endpoint_text(*ep);
    std::error_code ec;
    a.open(ep->protocol(), ec);
    if (ec) return fail(os_error("не удалось открыть сокет для " + where, ec));
    ec = relay_socket::prepare_listener(a, *ep);
    if (ec) return fail(os_error("не удалось настроить сокет для " + where, ec));
    a.bind(*ep, ec);
    if (ec) return fail(os_error("не удалось занять адрес " + where, ec));
    a.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) return fail(os_error("не удалось слушать " + where, ec));
    impl->print("RELAY: слушаю " + endpoint_text(a.local_endpoint(ec)));
    impl->print(
        "RELAY: " + (limit > 0 ? "предел дескрипторов " + std::to_string(limit) + ", " : "") +
        "соединений не больше " + std::to_string(impl->options.max_connections) +
        ", с одного адреса не больше " + std::to_string(impl->options.max_per_source));
    if (impl->fleet) {
        Impl* p = impl.get();
        p->fleet->on_close = [p](const std::string& id, std::uint64_t gen) {
            p->on_loop([p, id, gen] { p->taken_elsewhere(id, gen); });
        };
        p->fleet->on_incoming = [p](FleetIncoming in) {
            p->on_loop([p, in = std::move(in)]() mutable { p->incoming(std::move(in)); });
        };
        p->fleet->start();
    }
    impl->accepting.store(true, std::memory_order_relaxed);
    impl->accept();
    impl->summarise();
    return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

std::uint16_t RelayServer::port() const {
    std::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void RelayServer::run() {
    impl_->io.run();
    impl_->accepting.store(false, std::memory_order_relaxed);
}

bool RelayServer::accepting() const { return impl_->accepting.load(std::memory_order_relaxed); }

void RelayServer::stop() { impl_->io.stop(); }

RelayStats& RelayServer::stats() { return impl_->stats; }

}  // namespace rd
