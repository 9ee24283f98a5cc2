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
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "platform/console.h"
#include "protocol/wire.h"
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

// Compares without stopping at the first difference, so the time taken does not tell a
// guesser how much of the password was right.
bool same_password(std::string_view a, std::string_view b) {
    const std::size_t n = std::max(a.size(), b.size());
    unsigned diff = a.size() != b.size() ? 1u : 0u;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        diff |= x ^ y;
    }
    return diff == 0;
}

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

// One accepted connection, from its request until it is refused, closed, or handed to a Pair.
struct Conn {
    enum class Phase { Request, Checking, Registered, Paired, Closed };

    Conn(tcp::socket s, std::string addr, std::string ip)
        : sock(std::move(s)),
          timer(sock.get_executor()),
          addr(std::move(addr)),
          ip(std::move(ip)) {}

    tcp::socket sock;
    asio::steady_timer timer;  // the request deadline, then a wrong-password delay
    const std::string addr;    // "ip:port", for the console
    const std::string ip;      // the source address the wrong-password delay is kept for
    Phase phase = Phase::Request;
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

    void close() {
        phase = Phase::Closed;
        std::error_code ec;
        timer.cancel();
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }
};

// A host and a viewer joined: one fixed buffer per direction, each direction reads only after
// its previous bytes were written in full, so TCP's flow control reaches the sender.
struct Pair {
    Pair(std::shared_ptr<Conn> host, std::shared_ptr<Conn> viewer, std::string id,
         std::size_t buffer)
        : host(std::move(host)),
          viewer(std::move(viewer)),
          id(std::move(id)),
          to_viewer(buffer),
          to_host(buffer) {}

    std::shared_ptr<Conn> host, viewer;
    const std::string id;
    std::vector<std::uint8_t> to_viewer, to_host;
    int replies_pending = 2;
    bool closed = false;
};

}  // namespace

struct RelayServer::Impl {
    explicit Impl(RelayOptions o)
        : options(std::move(o)), acceptor(io), backoff(io), throttle(options.wrong_password) {}

    RelayOptions options;
    asio::io_context io{1};
    tcp::acceptor acceptor;
    asio::steady_timer backoff;
    bool accept_failing = false;
    std::atomic<bool> accepting{false};
    RelayStats stats;
    FailureThrottle throttle;
    // Registered hosts waiting for a viewer, by device ID. A host leaves the table when it is
    // paired, replaced, or its connection ends.
    std::unordered_map<std::string, std::shared_ptr<Conn>> hosts;
    // Live pairs; the forwarding handlers hold them too, a queued reply only weakly.
    std::unordered_set<std::shared_ptr<Pair>> pairs;

    void print(const std::string& line) {
        if (options.print)
            options.print(line);
        else
            print_line(line);
    }

    // Queues one reply frame; `done` runs once it is written or the write failed.
    void send(const std::shared_ptr<Conn>& c, const RelayReply& reply,
              std::function<void(const std::shared_ptr<Conn>&, std::error_code)> done) {
        c->outbox.push_back({reply_frame(reply), std::move(done)});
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
            stats.connections_accepted.fetch_add(1, std::memory_order_relaxed);
            on_accepted(std::move(s));
            accept();
        });
    }

    void on_accepted(tcp::socket s) {
        std::error_code ec;
        const auto ep = s.remote_endpoint(ec);
        if (ec) return;  // already gone
        s.set_option(tcp::no_delay(true), ec);
        relay_socket::set_keepalive(s, options.keepalive);
        auto c = std::make_shared<Conn>(std::move(s), endpoint_text(ep), ep.address().to_string());
        c->timer.expires_after(options.handshake_timeout);
        c->timer.async_wait([this, c](std::error_code e) {
            if (e || c->phase != Conn::Phase::Request) return;
            print("RELAY: " + c->addr + " закрыто: нет запроса за " +
                  seconds_text(options.handshake_timeout));
            c->close();
        });
        read_header(c);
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
                    print("RELAY: " + c->addr + " закрыто: запрос " + std::to_string(len) +
                          " байт, допустимо не больше " + std::to_string(options.max_request));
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
            print("RELAY: " + c->addr + " закрыто: неверный запрос (" + req.error().message + ")");
            c->close();
            return;
        }
        c->request = std::move(*req);
        c->phase = Conn::Phase::Checking;
        check(c);
    }

    // Runs the request's checks. Where a password is to be compared and the source address
    // has failed too often, waits out its delay first and then starts over, since the table
    // may have changed meanwhile.
    void check(const std::shared_ptr<Conn>& c) {
        if (c->phase != Conn::Phase::Checking) return;
        if (auto* h = std::get_if<RelayRequest::Host>(&c->request->value)) {
            auto it = hosts.find(h->id);
            if (it == hosts.end()) {
                register_host(c, *h);
                return;
            }
            if (delayed(c)) return;
            if (!same_password(h->password,
                               std::get<RelayRequest::Host>(it->second->request->value).password)) {
                throttle.record_failure(c->ip, Clock::now());
                refuse(c, h->id, REASON_ID_TAKEN);
                return;
            }
            throttle.forget(c->ip);
            auto old = it->second;
            hosts.erase(it);
            old->close();
            register_host(c, *h, true);
            return;
        }
        const auto& v = std::get<RelayRequest::Viewer>(c->request->value);
        auto it = hosts.find(v.id);
        if (it == hosts.end()) {
            refuse(c, v.id, REASON_NOT_ONLINE);
            return;
        }
        if (delayed(c)) return;
        if (!same_password(v.password,
                           std::get<RelayRequest::Host>(it->second->request->value).password)) {
            throttle.record_failure(c->ip, Clock::now());
            stats.refused(RefusalReason::WrongPassword);
            refuse(c, v.id, REASON_WRONG_PASSWORD);
            return;
        }
        throttle.forget(c->ip);
        auto host = it->second;
        hosts.erase(it);
        stats.hosts_registered.store(hosts.size(), std::memory_order_relaxed);
        pair(host, c, v.id);
    }

    // True when the check must wait for the source address's delay; it is then re-run later.
    bool delayed(const std::shared_ptr<Conn>& c) {
        const auto wait = throttle.wait_time(c->ip, Clock::now());
        if (wait == Clock::duration::zero()) return false;
        const std::string& id =
            std::visit([](const auto& r) -> const std::string& { return r.id; }, c->request->value);
        if (!throttle.begin_wait(c->ip)) {
            refuse(c, id, REASON_TOO_MANY_TRIES);
            return true;
        }
        print("RELAY: " + c->addr + ": проверка пароля отложена на " + seconds_text(wait) +
              " после неверных попыток");
        c->timer.expires_after(wait);
        c->timer.async_wait([this, c](std::error_code e) {
            throttle.end_wait(c->ip);
            if (e) return;
            check(c);
        });
        return true;
    }

    void refuse(const std::shared_ptr<Conn>& c, const std::string& id, std::string_view reason) {
        print("RELAY: отказ " + c->addr + " (ID " + printable(id) + "): " + std::string(reason));
        c->phase = Conn::Phase::Closed;
        send(c, RelayReply{RelayReply::Tag::Refused, std::string(reason)},
             [](const std::shared_ptr<Conn>& c, std::error_code) { c->close(); });
    }

    // --- registered hosts ---

    void register_host(const std::shared_ptr<Conn>& c, const RelayRequest::Host& h,
                       bool replaced = false) {
        c->phase = Conn::Phase::Registered;
        hosts[h.id] = c;
        stats.hosts_registered.store(hosts.size(), std::memory_order_relaxed);
        print("RELAY: устройство " + printable(h.id) +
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
        const auto& id = std::get<RelayRequest::Host>(c->request->value).id;
        auto it = hosts.find(id);
        if (it != hosts.end() && it->second == c) hosts.erase(it);
        stats.hosts_registered.store(hosts.size(), std::memory_order_relaxed);
        print("RELAY: устройство " + printable(id) + " " + why);
        c->close();
    }

    // --- pairs ---

    void pair(const std::shared_ptr<Conn>& host, const std::shared_ptr<Conn>& viewer,
              const std::string& id) {
        host->phase = Conn::Phase::Paired;
        viewer->phase = Conn::Phase::Paired;
        stats.viewers_paired.fetch_add(1, std::memory_order_relaxed);
        print("RELAY: зритель " + viewer->addr + " подключён к " + printable(id));
        auto p = std::make_shared<Pair>(host, viewer, id, options.forward_buffer);
        pairs.insert(p);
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
                         pump(p, *p->host, *p->viewer, p->to_viewer);
                         pump(p, *p->viewer, *p->host, p->to_host);
                     }
                 });
        }
    }

    void pump(const std::shared_ptr<Pair>& p, Conn& from, Conn& to,
              std::vector<std::uint8_t>& buf) {
        from.sock.async_read_some(
            asio::buffer(buf), [this, p, &from, &to, &buf](std::error_code ec, std::size_t n) {
                if (p->closed) return;
                if (ec) {
                    end_pair(p);
                    return;
                }
                asio::async_write(to.sock, asio::buffer(buf.data(), n),
                                  [this, p, &from, &to, &buf](std::error_code ec, std::size_t) {
                                      if (p->closed) return;
                                      if (ec) {
                                          end_pair(p);
                                          return;
                                      }
                                      pump(p, from, to, buf);
                                  });
            });
    }

    void end_pair(const std::shared_ptr<Pair>& p) {
        if (p->closed) return;
        p->closed = true;
        pairs.erase(p);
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
    auto impl = std::make_unique<Impl>(std::move(options));
    auto& a = impl->acceptor;
    const std::string where = endpoint_text(*ep);
    std::error_code ec;
    a.open(ep->protocol(), ec);
    if (ec) return fail(os_error("не удалось открыть сокет для " + where, ec));
    a.set_option(tcp::acceptor::reuse_address(relay_socket::listener_reuse_address()), ec);
    if (ec) return fail(os_error("не удалось настроить сокет для " + where, ec));
    a.bind(*ep, ec);
    if (ec) return fail(os_error("не удалось занять адрес " + where, ec));
    a.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) return fail(os_error("не удалось слушать " + where, ec));
    impl->print("RELAY: слушаю " + endpoint_text(a.local_endpoint(ec)));
    impl->accepting.store(true, std::memory_order_relaxed);
    impl->accept();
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

RelayStats& RelayServer::stats() { return impl_->stats; }

bool RelayServer::accepting() const { return impl_->accepting.load(std::memory_order_relaxed); }

void RelayServer::stop() { impl_->io.stop(); }

}  // namespace rd
