#include "relay/intake/intake.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <asio/read.hpp>

#include "relay/console_text.h"
#include "relay/forward/socket_setup.h"

namespace rd {

using asio::ip::tcp;
using relay_text::endpoint_text;
using relay_text::seconds_text;

namespace {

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

void add(RelayStats::Counter& c, std::int64_t n = 1) {
    c.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
}

}  // namespace

// A trusted balancer's connection until its PROXY header names the client. Not yet under the
// per-source caps (whose source it does not know yet); the request deadline bounds it.
struct Intake::ProxyIntake {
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

Intake::Intake(tcp::acceptor& acceptor, IntakeOptions options, ConnectionCaps& caps,
               RelayStats& stats, Hooks hooks)
    : acceptor_(acceptor),
      options_(std::move(options)),
      caps_(caps),
      stats_(stats),
      hooks_(std::move(hooks)),
      backoff_(acceptor.get_executor()) {}

void Intake::start() {
    accepting_.store(true, std::memory_order_relaxed);
    accept();
}

void Intake::accept() {
    acceptor_.async_accept([this](std::error_code ec, tcp::socket s) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            accepting_.store(false, std::memory_order_relaxed);
            if (!accept_failing_)
                hooks_.print("RELAY: ошибка приёма соединения (" + relay_socket::error_text(ec) +
                             ")");
            accept_failing_ = true;
            const bool out_of_resources =
                ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory || ec == std::errc::too_many_files_open_in_system;
            if (out_of_resources) {
                // Without a free descriptor the pending connection stays queued and accept
                // fails again at once: wait instead of spinning.
                backoff_.expires_after(options_.accept_backoff);
                backoff_.async_wait([this](std::error_code e) {
                    if (!e) accept();
                });
                return;
            }
            accept();
            return;
        }
        accept_failing_ = false;
        accepting_.store(true, std::memory_order_relaxed);
        accepted(std::move(s));
        accept();
    });
}

void Intake::accepted(tcp::socket s) {
    std::error_code ec;
    const auto ep = s.remote_endpoint(ec);
    if (ec) return;  // already gone
    add(stats_.connections_accepted);
    // The request deadline is total: it runs from the accept, across any PROXY header.
    const auto deadline = Clock::now() + options_.handshake_timeout;
    const std::string ip = ep.address().to_string();
    if (!options_.trusted_proxies.empty()) {
        const auto peer = parse_ip(ip);
        if (peer && options_.trusted_proxies.contains(*peer)) {
            auto in = std::make_shared<ProxyIntake>(std::move(s), endpoint_text(ep), ip);
            in->timer.expires_at(deadline);
            in->timer.async_wait([this, in](std::error_code e) {
                if (e || in->done) return;
                proxy_refused(*in,
                              "нет заголовка PROXY за " + seconds_text(options_.handshake_timeout));
            });
            read_proxy_header(in, PROXY_FIRST_READ);
            return;
        }
    }
    admit(std::move(s), endpoint_text(ep), source_key(ip), deadline);
}

// Reads `n` more bytes of the header; never past it, since the client's request follows.
void Intake::read_proxy_header(const std::shared_ptr<ProxyIntake>& in, std::size_t n) {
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

void Intake::proxy_refused(ProxyIntake& in, const std::string& why) {
    in.done = true;
    hooks_.refused(source_key(in.ip), RefusalReason::BadRequest,
                   "RELAY: " + in.addr + " закрыто: " + why);
    in.close();
}

// A connection whose source is known: admitted under the caps, or closed before anything is
// read, so an over-cap connection costs its descriptor for no longer than this.
void Intake::admit(tcp::socket s, std::string addr, std::string key, Clock::time_point deadline) {
    std::error_code ec;
    const auto verdict = caps_.admit(key);
    if (verdict != ConnectionCaps::Verdict::Admitted) {
        s.close(ec);
        std::string why =
            verdict == ConnectionCaps::Verdict::SourceFull
                ? "с адреса " + key + " уже " + std::to_string(caps_.held(key)) + " соединений"
                : "всего уже " + std::to_string(caps_.total()) + " соединений";
        hooks_.refused(key, RefusalReason::OverCap, "RELAY: " + addr + " закрыто: " + why);
        return;
    }
    s.set_option(tcp::no_delay(true), ec);
    relay_socket::set_keepalive(s, options_.keepalive);
    add(stats_.connections_open);
    add(stats_.connections_pending);
    hooks_.admitted(Admitted{std::move(s), std::move(addr), std::move(key), deadline});
}

}  // namespace rd
