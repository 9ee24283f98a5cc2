#include "relay/relay_server.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>

#include "platform/address.h"
#include "platform/console.h"
#include "protocol/frame.h"
#include "protocol/wire.h"
#include "relay/checks/checks.h"
#include "relay/console_text.h"
#include "relay/event_log.h"
#include "relay/forward/forward.h"
#include "relay/forward/socket_setup.h"
#include "relay/intake/intake.h"
#include "relay/intake/proxy_header.h"
#include "relay/pairs/client.h"
#include "relay/pairs/pairs.h"

namespace rd {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using relay_text::endpoint_text;
using relay_text::printable;
using relay_text::seconds_text;

// The PROXY header's version (1 or 2) when a request's 4-byte length is the start of one
// (a balancer sending it to a relay that does not expect it), else 0. Read as a length, either
// is far beyond any request, so no request is mistaken for one.
int proxy_signature(std::span<const std::uint8_t> first4) {
    static constexpr std::uint8_t V1[4] = {'P', 'R', 'O', 'X'};
    if (std::equal(first4.begin(), first4.end(), V1)) return 1;
    if (std::equal(first4.begin(), first4.end(), PROXY_V2_SIGNATURE)) return 2;
    return 0;
}

std::string proxy_hint(int version) {
    return "соединение начинается с заголовка PROXY v" + std::to_string(version) +
           ", а не с запроса: его шлёт балансировщик (HAProxy: send-proxy" +
           (version == 2 ? "-v2" : "") +
           "); если это ваш балансировщик, укажите его адрес в --trusted-proxy";
}

// "IP:port" or "[IPv6]:port"; port 0 asks the system for one.
Result<tcp::endpoint> parse_listen(std::string_view text) {
    auto bad = [&] {
        return fail(ErrorKind::InvalidInput,
                    "неверный адрес для прослушивания: " + std::string(text) + " (нужно IP:порт)");
    };
    const auto hp = parse_host_port(text, PortZero::Allowed);
    if (!hp) return bad();
    std::error_code ec;
    const auto addr = asio::ip::make_address(hp->host, ec);
    if (ec) return bad();
    return tcp::endpoint(addr, hp->port);
}

Error os_error(const std::string& what, const std::error_code& ec) {
    return Error{ErrorKind::Os, what + ": " + relay_socket::error_text(ec), ec.value()};
}

void add(RelayStats::Counter& c, std::int64_t n = 1) {
    c.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
}

constexpr std::size_t DESCRIPTOR_RESERVE = 64;

}  // namespace

// The stages joined: intake hands on admitted connections, whose request is read here and
// given to the checks, which end in a refusal or in pairs (registered hosts, pairing, the
// hand-off to forwarding). The fleet is asked through the Fleet interface; a single relay's
// is SingleNode.
struct RelayServer::Impl {
    explicit Impl(RelayOptions o)
        : options(std::move(o)),
          log([p = options.print](std::string_view l) { p ? p(l) : print_line(l); },
              options.log_queue),
          caps(options.max_per_source, options.max_connections) {}

    // State the clients' close handlers touch comes before the io_context, so it outlives the
    // handlers the io_context destroys; the stages holding clients come after it.
    RelayOptions options;
    EventLog log;
    RelayStats stats;
    ConnectionCaps caps;
    RefusalSummary summary;
    std::uint64_t next_serial = 1;

    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer summary_timer{io};
    std::unique_ptr<Forwarder> forwarder = make_forwarder(
        io, ForwardOptions{options.forward_buffer, options.queue_limit, options.forward_threads},
        stats);
    // After the io_context: destroyed before it, so none of its threads posts to a dead loop.
    std::shared_ptr<Fleet> fleet =
        options.fleet ? std::move(options.fleet) : std::make_shared<SingleNode>();
    Pairs pairs{*forwarder,
                *fleet,
                stats,
                [this](std::string l) { print(std::move(l)); },
                [this](const std::string& key) { return summary.note_registration(key); },
                options.session_grace};
    Checks checks{io,
                  options.throttle,
                  *fleet,
                  pairs,
                  stats,
                  {[this](std::string l) { print(std::move(l)); },
                   [this](const std::string& key, RefusalReason r, std::string line) {
                       refused(key, r, std::move(line));
                   },
                   [this](const std::string& key) { return summary.note_delay(key); },
                   [this] {
                       return stats.registrations_held.load(std::memory_order_relaxed) <=
                              options.max_registrations;
                   },
                   [this](const std::string& key) { return pairs.make_room_for(key); }}};
    Intake intake{acceptor,
                  {options.handshake_timeout, options.keepalive, options.trusted_proxies,
                   options.accept_backoff},
                  caps,
                  stats,
                  {[this](std::string l) { print(std::move(l)); },
                   [this](const std::string& key, RefusalReason r, std::string line) {
                       refused(key, r, std::move(line));
                   },
                   [this](Admitted a) { admitted(std::move(a)); }}};

    void print(std::string line) { log.post(std::move(line)); }

    // A refusal's line: the first from its source in the interval whole, the rest summarised.
    void refused(const std::string& key, RefusalReason r, std::string line) {
        stats.refused(r);
        if (summary.note(key, r)) print(std::move(line));
    }

    void summarise() {
        summary_timer.expires_after(options.log_interval);
        summary_timer.async_wait([this](std::error_code ec) {
            if (ec) return;
            for (auto& l : summary.flush(seconds_text(options.log_interval))) print(std::move(l));
            summarise();
        });
    }

    // Every admitted client passes here once, whichever path closed it.
    void released(Client& c) {
        caps.release(c.key);
        add(stats.connections_open, -1);
        if (c.request && c.is_host() && !c.link) add(stats.registrations_held, -1);
        if (c.pending) add(stats.connections_pending, -1);
    }

    // --- the request ---

    void admitted(Admitted a) {
        auto c = std::make_shared<Client>(std::move(a.sock), next_serial++, std::move(a.addr),
                                          std::move(a.key), [this](Client& c) { released(c); });
        c->timer.expires_at(a.deadline);
        c->timer.async_wait([this, c](std::error_code e) {
            if (e || c->phase != Client::Phase::Request) return;
            refused(c->key, RefusalReason::BadRequest,
                    "RELAY: " + c->addr + " закрыто: нет запроса за " +
                        seconds_text(options.handshake_timeout));
            c->close();
        });
        read_header(c);
    }

    void read_header(const std::shared_ptr<Client>& c) {
        asio::async_read(c->sock, asio::buffer(c->header),
                         [this, c](std::error_code ec, std::size_t) {
                             if (c->phase != Client::Phase::Request) return;
                             if (ec) {
                                 c->close();
                                 return;
                             }
                             const std::uint32_t len = frame_payload_size(c->header);
                             if (len > options.max_request) {
                                 const int proxy = proxy_signature(c->header);
                                 refused(c->key, RefusalReason::BadRequest,
                                         "RELAY: " + c->addr + " закрыто: " +
                                             (proxy ? proxy_hint(proxy)
                                                    : "запрос " + std::to_string(len) +
                                                          " байт, допустимо не больше " +
                                                          std::to_string(options.max_request)));
                                 c->close();
                                 return;
                             }
                             c->payload.resize(len);
                             asio::async_read(c->sock, asio::buffer(c->payload),
                                              [this, c](std::error_code ec, std::size_t) {
                                                  if (c->phase != Client::Phase::Request) return;
                                                  if (ec) {
                                                      c->close();
                                                      return;
                                                  }
                                                  on_request(c);
                                              });
                         });
    }

    void on_request(const std::shared_ptr<Client>& c) {
        auto req = decode_relay_request(c->payload);
        std::vector<std::uint8_t>().swap(c->payload);
        c->timer.cancel();
        if (!req) {
            refused(
                c->key, RefusalReason::BadRequest,
                "RELAY: " + c->addr + " закрыто: неверный запрос (" + req.error().message + ")");
            c->close();
            return;
        }
        c->pending = false;
        add(stats.connections_pending, -1);
        c->request = std::move(*req);
        if (c->is_host()) add(stats.registrations_held);
        c->requested = Clock::now();
        c->phase = Client::Phase::Checking;
        c->plan.emplace(c->is_host() ? CheckPlan::Kind::Host : CheckPlan::Kind::Viewer,
                        CheckPlan::Options{fleet->spans_nodes(), false});
        checks.start(c);
    }

    // --- requests from other nodes ---

    // Runs `f` on the event loop, from any thread.
    template <class F>
    void on_loop(F f) {
        asio::post(io, std::move(f));
    }

    // Another node's viewer for a host here: checked and paired as a viewer of this node,
    // under the viewer's own source key.
    void incoming(FleetIncoming in) {
        tcp::socket s(io);
        std::error_code ec;
        s.assign(in.v6 ? tcp::v6() : tcp::v4(),
                 static_cast<tcp::socket::native_handle_type>(in.handle), ec);
        if (!s.is_open()) return;
        std::string key = in.viewer_source;
        if (caps.admit(key) != ConnectionCaps::Verdict::Admitted) {
            stats.refused(RefusalReason::OverCap);
            return;
        }
        add(stats.connections_open);
        auto c = std::make_shared<Client>(
            std::move(s), next_serial++,
            printable(in.viewer_source) + " через узел " + printable(in.node), std::move(key),
            [this](Client& c) { released(c); });
        c->pending = false;
        c->link = ViewerLink{std::move(in.password_matches),
                             [reply = std::move(in.reply)](const RelayReply& r) {
                                 return reply(r.tag != RelayReply::Tag::Refused, r.reason);
                             }};
        c->request = RelayRequest{RelayRequest::Viewer{in.id, {}}};
        c->requested = Clock::now();
        c->phase = Client::Phase::Checking;
        c->plan.emplace(CheckPlan::Kind::Viewer, CheckPlan::Options{true, true});
        checks.start(c);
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
    if (options.max_registrations == 0)
        options.max_registrations = std::max<std::size_t>(1, options.max_connections * 3 / 4);
    auto impl = std::make_unique<Impl>(std::move(options));
    impl->stats.descriptors_limit.store(limit, std::memory_order_relaxed);
    impl->stats.connections_limit.store(impl->options.max_connections, std::memory_order_relaxed);
    impl->stats.registrations_limit.store(impl->options.max_registrations,
                                          std::memory_order_relaxed);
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
    Impl* p = impl.get();
    p->fleet->on_close = [p](const std::string& id, std::uint64_t gen) {
        p->on_loop([p, id, gen] { p->pairs.taken_elsewhere(id, gen); });
    };
    p->fleet->on_incoming = [p](FleetIncoming in) {
        p->on_loop([p, in = std::move(in)]() mutable { p->incoming(std::move(in)); });
    };
    p->fleet->stats = &p->stats;
    p->fleet->start();
    p->intake.start();
    p->summarise();
    return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

std::uint16_t RelayServer::port() const {
    std::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void RelayServer::run() {
    impl_->io.run();
    impl_->intake.stopped();
}

bool RelayServer::accepting() const { return impl_->intake.accepting(); }

bool RelayServer::healthy() const {
    const RelayStats& s = impl_->stats;
    auto at = [](const RelayStats::Counter& c) { return c.load(std::memory_order_relaxed); };
    return accepting() && at(s.registrations_held) < at(s.registrations_limit) &&
           at(s.connections_open) < at(s.connections_limit);
}

void RelayServer::stop() { impl_->io.stop(); }

RelayStats& RelayServer::stats() { return impl_->stats; }

}  // namespace rd
