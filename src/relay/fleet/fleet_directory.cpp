#include "relay/fleet/fleet_directory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/net.h"

namespace rd::fleet {

namespace {

using Clock = std::chrono::steady_clock;

// KEYS[1] rd:host:{id}; ARGV node, gen, src, tag, id.
constexpr const char* REGISTER_SCRIPT = R"lua(
local cur = redis.call('HMGET', KEYS[1], 'node', 'gen', 'src', 'tag')
local outcome = 'new'
if cur[1] then
  if redis.call('EXISTS', 'rd:node:' .. cur[1]) == 1 then
    if cur[3] ~= ARGV[3] or cur[4] ~= ARGV[4] then
      return {'refused', cur[1], cur[2]}
    end
    outcome = 'replaced'
  end
  redis.call('SREM', 'rd:nodehosts:' .. cur[1], ARGV[5])
end
redis.call('HSET', KEYS[1], 'node', ARGV[1], 'gen', ARGV[2], 'src', ARGV[3], 'tag', ARGV[4],
           'off', '0')
redis.call('SADD', 'rd:nodehosts:' .. ARGV[1], ARGV[5])
if outcome == 'replaced' and cur[1] ~= ARGV[1] then
  redis.call('PUBLISH', 'rd:close:' .. cur[1], ARGV[5] .. ' ' .. cur[2])
end
if outcome == 'new' then return {'new', '', '0'} end
return {outcome, cur[1], cur[2]}
)lua";

// KEYS[1] rd:host:{id}. The holder, its generation and its link address; without the address
// when the holder's node is gone (its entry not swept yet); false when there is no entry.
constexpr const char* LOOKUP_SCRIPT = R"lua(
local cur = redis.call('HMGET', KEYS[1], 'node', 'gen')
if not cur[1] then return false end
local addr = redis.call('GET', 'rd:node:' .. cur[1])
if not addr then return {cur[1], cur[2]} end
return {cur[1], cur[2], addr}
)lua";

// KEYS[1] rd:host:{id}; ARGV node, gen, id.
constexpr const char* REMOVE_SCRIPT = R"lua(
local cur = redis.call('HMGET', KEYS[1], 'node', 'gen')
if cur[1] == ARGV[1] and cur[2] == ARGV[2] then
  redis.call('DEL', KEYS[1])
  redis.call('SREM', 'rd:nodehosts:' .. ARGV[1], ARGV[3])
  return 1
end
return 0
)lua";

// ARGV node, advertise, ttl in ms. Refreshes the liveness key (1 when it still existed, 0
// when it had gone: expired, flushed, or a restarted Redis) and deletes the entries of
// nodes whose key has expired. Also returns the address the key held before, so a node can
// tell that another one writes under its name.
constexpr const char* REFRESH_SCRIPT = R"lua(
local before = redis.call('GET', 'rd:node:' .. ARGV[1])
local existed = before ~= false
redis.call('SET', 'rd:node:' .. ARGV[1], ARGV[2], 'PX', ARGV[3])
redis.call('SADD', 'rd:nodes', ARGV[1])
local swept = 0
for _, n in ipairs(redis.call('SMEMBERS', 'rd:nodes')) do
  if redis.call('EXISTS', 'rd:node:' .. n) == 0 then
    for _, id in ipairs(redis.call('SMEMBERS', 'rd:nodehosts:' .. n)) do
      if redis.call('HGET', 'rd:host:' .. id, 'node') == n then
        redis.call('DEL', 'rd:host:' .. id)
        swept = swept + 1
      end
    end
    redis.call('DEL', 'rd:nodehosts:' .. n)
    redis.call('SREM', 'rd:nodes', n)
  end
end
return {existed and 1 or 0, swept, before or ''}
)lua";

// ARGV node, advertise, ttl in ms, then id, gen, src, tag, off for each registration the node
// holds ("1" in off: made while Redis was away). Sets the node's liveness key in the same
// script, since entries count only while it exists: a flush between a separate refresh and
// this script would leave entries that lead viewers to a node no longer in the fleet until
// the next refresh. Writes them back, except those another live node holds now
// (returned as id, gen pairs), and deletes the node's entries that it no longer holds. An
// entry another node made while Redis was away gives way to one made before the outage,
// unless it is the same machine's (same source and password): a host that kept its
// connection keeps its ID, and the other node is told to close its holder.
constexpr const char* RESTORE_SCRIPT = R"lua(
local node = ARGV[1]
redis.call('SET', 'rd:node:' .. node, ARGV[2], 'PX', ARGV[3])
redis.call('SADD', 'rd:nodes', node)
local lost, keep = {}, {}
for i = 4, #ARGV, 5 do
  local id = ARGV[i]
  local k = 'rd:host:' .. id
  local cur = redis.call('HMGET', k, 'node', 'gen', 'src', 'tag', 'off')
  local holder = cur[1]
  local write = true
  if holder and holder ~= node and redis.call('EXISTS', 'rd:node:' .. holder) == 1 then
    local same_owner = cur[3] == ARGV[i + 2] and cur[4] == ARGV[i + 3]
    if cur[5] == '1' and ARGV[i + 4] == '0' and not same_owner then
      redis.call('PUBLISH', 'rd:close:' .. holder, id .. ' ' .. cur[2])
    else
      write = false
      table.insert(lost, id)
      table.insert(lost, ARGV[i + 1])
    end
  end
  if write then
    if holder and holder ~= node then redis.call('SREM', 'rd:nodehosts:' .. holder, id) end
    redis.call('HSET', k, 'node', node, 'gen', ARGV[i + 1], 'src', ARGV[i + 2], 'tag', ARGV[i + 3],
               'off', ARGV[i + 4])
    redis.call('SADD', 'rd:nodehosts:' .. node, id)
    keep[id] = true
  end
end
for _, id in ipairs(redis.call('SMEMBERS', 'rd:nodehosts:' .. node)) do
  if not keep[id] then
    if redis.call('HGET', 'rd:host:' .. id, 'node') == node then redis.call('DEL', 'rd:host:' .. id) end
    redis.call('SREM', 'rd:nodehosts:' .. node, id)
  end
end
return lost
)lua";

// KEYS[1] rd:fail:{key}; ARGV window in ms, and "1" when the window runs from the last failure.
constexpr const char* COUNT_SCRIPT = R"lua(
local n = redis.call('INCR', KEYS[1])
if n == 1 or ARGV[2] == '1' or redis.call('PTTL', KEYS[1]) < 0 then
  redis.call('PEXPIRE', KEYS[1], ARGV[1])
end
return n
)lua";

// ARGV node. A clean shutdown: the node's key and entries go at once.
constexpr const char* LEAVE_SCRIPT = R"lua(
for _, id in ipairs(redis.call('SMEMBERS', 'rd:nodehosts:' .. ARGV[1])) do
  if redis.call('HGET', 'rd:host:' .. id, 'node') == ARGV[1] then redis.call('DEL', 'rd:host:' .. id) end
end
redis.call('DEL', 'rd:nodehosts:' .. ARGV[1], 'rd:node:' .. ARGV[1])
redis.call('SREM', 'rd:nodes', ARGV[1])
return 1
)lua";

struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;
struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

std::string str(const redisReply* r) {
    if (r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
              r->type == REDIS_REPLY_ERROR))
        return std::string(r->str, r->len);
    return {};
}
std::uint64_t to_u64(const std::string& s) {
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + std::uint64_t(c - '0');
    }
    return v;
}

timeval to_timeval(std::chrono::milliseconds ms) {
    return timeval{long(ms.count() / 1000), long(ms.count() % 1000 * 1000)};
}

Error unreachable() { return Error{ErrorKind::Other, std::string(REDIS_UNREACHABLE), 0}; }

// hiredis and OpenSSL write with write(2): a connection that Redis has closed must give this
// thread EPIPE, not end the process with SIGPIPE. Threads started from here inherit it.
void block_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The text of OpenSSL's latest error on this thread, or `fallback`.
std::string ssl_error(const char* fallback) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Client context for "rediss://": TLS 1.2 or later, the peer verified against `ca_file`
// (the system's store when empty).
Result<SslCtx> make_ssl_ctx(const std::string& ca_file) {
    SslCtx ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail(ErrorKind::Other, "TLS: " + ssl_error("SSL_CTX_new"));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    const int loaded = ca_file.empty()
                           ? SSL_CTX_set_default_verify_paths(ctx.get())
                           : SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr);
    if (loaded != 1)
        return fail(ErrorKind::InvalidInput,
                    "TLS: не загрузить сертификаты УЦ " +
                        (ca_file.empty() ? std::string("системы") : ca_file) + ": " +
                        ssl_error("load_verify_locations"));
    // A record that is not application data (a session ticket) must not hold the pump in
    // SSL_read while hiredis has a command to send.
    SSL_CTX_clear_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    return ctx;
}

// A TLS connection to Redis seen by hiredis as a plain socket: hiredis holds one end of a
// socket pair, and a thread of the tunnel moves bytes between the other end and TLS. The
// tunnel ends when either side closes or fails.
class TlsTunnel {
public:
    static Result<std::unique_ptr<TlsTunnel>> open(SSL_CTX* ctx, const HostPort& where,
                                                   std::chrono::milliseconds timeout,
                                                   int* hiredis_end) {
        auto s = connect_tcp(where.host + ":" + std::to_string(where.port), timeout);
        if (!s) return fail(s.error());
        auto t = std::unique_ptr<TlsTunnel>(new TlsTunnel);
        t->tcp_ = ::fcntl(static_cast<int>(s->native()), F_DUPFD_CLOEXEC, 0);
        if (t->tcp_ < 0) return fail(ErrorKind::Other, "dup");
        const timeval tv{long(timeout.count() / 1000), long(timeout.count() % 1000 * 1000)};
        ::setsockopt(t->tcp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(t->tcp_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        t->ssl_ = SSL_new(ctx);
        if (!t->ssl_) return fail(ErrorKind::Other, "TLS: " + ssl_error("SSL_new"));
        SSL_set_fd(t->ssl_, t->tcp_);
        // The certificate must name the host of the address: an IP address as one of its IP
        // addresses, a name as one of its DNS names (and for SNI).
        in6_addr ip{};
        const bool literal = ::inet_pton(AF_INET, where.host.c_str(), &ip) == 1 ||
                             ::inet_pton(AF_INET6, where.host.c_str(), &ip) == 1;
        X509_VERIFY_PARAM* param = SSL_get0_param(t->ssl_);
        if (literal) {
            X509_VERIFY_PARAM_set1_ip_asc(param, where.host.c_str());
        } else {
            SSL_set_tlsext_host_name(t->ssl_, where.host.c_str());
            SSL_set1_host(t->ssl_, where.host.c_str());
        }
        if (SSL_connect(t->ssl_) != 1) {
            const long verify = SSL_get_verify_result(t->ssl_);
            if (verify != X509_V_OK)
                return fail(ErrorKind::Other, std::string("TLS: сертификат Redis не принят: ") +
                                                  X509_verify_cert_error_string(verify));
            return fail(ErrorKind::Other,
                        "TLS: " + ssl_error("соединение закрыто во время рукопожатия"));
        }
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return fail(ErrorKind::Other, "socketpair");
        t->local_ = pair[1];
        *hiredis_end = pair[0];
        t->pump_ = std::thread([p = t.get()] { p->pump(); });
        return t;
    }

    ~TlsTunnel() {
        // Ends a pump blocked on either side.
        if (tcp_ >= 0) ::shutdown(tcp_, SHUT_RDWR);
        if (local_ >= 0) ::shutdown(local_, SHUT_RDWR);
        if (pump_.joinable()) pump_.join();
        if (ssl_) SSL_free(ssl_);
        if (tcp_ >= 0) ::close(tcp_);
        if (local_ >= 0) ::close(local_);
    }

private:
    TlsTunnel() = default;

    void pump() {
        block_sigpipe();
        char buf[16384];
        while (true) {
            if (SSL_pending(ssl_) == 0) {
                pollfd fds[2] = {{tcp_, POLLIN, 0}, {local_, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                if (fds[1].revents) {
                    const ssize_t n = ::recv(local_, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    if (SSL_write(ssl_, buf, int(n)) <= 0) break;
                    continue;
                }
                if (!fds[0].revents) continue;
            }
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) {
                const int e = SSL_get_error(ssl_, n);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                break;
            }
            if (!send_all(buf, std::size_t(n))) break;
        }
        ERR_clear_error();
        ::shutdown(local_, SHUT_RDWR);  // hiredis sees the connection end
    }

    bool send_all(const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t k = ::send(local_, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= std::size_t(k);
        }
        return true;
    }

    int tcp_ = -1, local_ = -1;
    SSL* ssl_ = nullptr;
    std::thread pump_;
};

// A connection to Redis: hiredis's context, and the tunnel under it when it is TLS.
class Connection {
public:
    Connection() = default;
    Connection(redisContext* c, std::unique_ptr<TlsTunnel> t) : ctx_(c), tunnel_(std::move(t)) {}
    Connection(Connection&&) = default;
    Connection& operator=(Connection&& o) noexcept {
        reset();
        ctx_ = std::move(o.ctx_);
        tunnel_ = std::move(o.tunnel_);
        return *this;
    }
    ~Connection() { reset(); }
    // hiredis's end closes first, so the tunnel's pump sees it and ends.
    void reset() {
        ctx_.reset();
        tunnel_.reset();
    }
    redisContext* get() const { return ctx_.get(); }
    redisContext* operator->() const { return ctx_.get(); }
    explicit operator bool() const { return bool(ctx_); }

private:
    Context ctx_;
    std::unique_ptr<TlsTunnel> tunnel_;
};

}  // namespace

struct FleetDirectory::Impl {
    DirectoryOptions opt;

    struct Held {
        std::uint64_t generation;
        std::string source, tag;
        bool offline = false;  // accepted while Redis was away, by this node alone
    };

    // Commands run on `worker`, in order; a job gets the connection, or null while Redis
    // is unreachable.
    using Job = std::function<void(redisContext*)>;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    std::map<std::string, Held> held;  // this node's registrations (guarded by mu)
    bool stopping = false, abandoned = false, restore_wanted = false;
    std::atomic<bool> up{false};
    std::atomic<std::uint64_t> next_gen{0};
    Connection ctx;  // worker thread only
    bool said_down = false;
    // Since when Redis has been unreachable, in steady-clock ticks; meaningful while !up.
    std::atomic<Clock::rep> down_since{Clock::now().time_since_epoch().count()};

    std::mutex sub_mu;
    redisContext* sub_ctx = nullptr;  // the subscriber's connection, for shutdown

    std::thread worker, subscriber;

    void print(std::string_view line) { opt.print ? opt.print(line) : print_line(line); }

    SslCtx ssl_ctx;             // for "rediss://", made at the start
    std::string ssl_ctx_error;  // why there is none

    void init_tls() {
        auto target = parse_redis_target(opt.redis);
        if (!target || !target->tls) return;
        if (auto c = make_ssl_ctx(opt.ca_file))
            ssl_ctx = std::move(*c);
        else
            ssl_ctx_error = c.error().message;
    }

    // Used by both threads; `error` gets the reason of a failure: the connection's, or the
    // error reply Redis gave to AUTH, SELECT or PING.
    Connection connect(std::string& error) const {
        auto target = parse_redis_target(opt.redis);
        if (!target) {
            error = target.error().message;
            return {};
        }
        Connection c;
        if (target->tls) {
            if (!ssl_ctx) {
                error = ssl_ctx_error;
                return {};
            }
            int fd = -1;
            auto tunnel = TlsTunnel::open(ssl_ctx.get(), target->where, opt.io_timeout, &fd);
            if (!tunnel) {
                error = tunnel.error().message;
                return {};
            }
            c = Connection(redisConnectFd(fd), std::move(*tunnel));
        } else {
            c = Connection(redisConnectWithTimeout(target->where.host.c_str(), target->where.port,
                                                   to_timeval(opt.io_timeout)),
                           nullptr);
        }
        if (!c || c->err) {
            error = c ? c->errstr : "out of memory";
            return {};
        }
        redisSetTimeout(c.get(), to_timeval(opt.io_timeout));
        // Redis says what it refuses (protected mode, a wrong password) as an error reply:
        // that text, not the closed connection after it, is the reason.
        auto say = [&](std::vector<std::string> argv) {
            std::vector<const char*> p;
            std::vector<std::size_t> n;
            for (const auto& a : argv) p.push_back(a.data()), n.push_back(a.size());
            Reply r(static_cast<redisReply*>(
                redisCommandArgv(c.get(), int(argv.size()), p.data(), n.data())));
            if (!r) {
                error = c->errstr;
                return false;
            }
            if (r->type == REDIS_REPLY_ERROR) {
                error = str(r.get());
                return false;
            }
            return true;
        };
        if (opt.password) {
            std::vector<std::string> auth = {"AUTH"};
            if (!target->user.empty()) auth.push_back(target->user);
            auth.push_back(*opt.password);
            if (!say(auth)) return {};
        }
        if (target->db != 0 && !say({"SELECT", std::to_string(target->db)})) return {};
        if (!say({"PING"})) return {};
        return c;
    }
    std::string last_error;  // worker thread only

    Reply command(const std::vector<std::string>& argv) {
        std::vector<const char*> p;
        std::vector<std::size_t> n;
        for (const auto& a : argv) p.push_back(a.data()), n.push_back(a.size());
        auto* r = static_cast<redisReply*>(
            redisCommandArgv(ctx.get(), int(argv.size()), p.data(), n.data()));
        if (!r) {
            last_error = ctx->errstr;
            went_down();
            return nullptr;
        }
        return Reply(r);
    }

    // Scripts go by their SHA1 once Redis has them (loaded on connecting), so a command
    // carries its arguments only; a Redis that lost them (restarted, SCRIPT FLUSH) gets the
    // text again.
    std::map<const char*, std::string> shas;  // worker thread only

    void load_scripts() {
        shas.clear();
        for (const char* script : {REGISTER_SCRIPT, LOOKUP_SCRIPT, REMOVE_SCRIPT, REFRESH_SCRIPT,
                                   RESTORE_SCRIPT, COUNT_SCRIPT, LEAVE_SCRIPT}) {
            auto r = command({"SCRIPT", "LOAD", script});
            if (!r) return;
            if (r->type == REDIS_REPLY_STRING) shas[script] = str(r.get());
        }
    }

    Reply eval(const char* script, std::vector<std::string> keys, std::vector<std::string> args) {
        std::vector<std::string> argv = {"EVALSHA", "", std::to_string(keys.size())};
        argv.insert(argv.end(), keys.begin(), keys.end());
        argv.insert(argv.end(), args.begin(), args.end());
        if (auto it = shas.find(script); it != shas.end()) {
            argv[1] = it->second;
            Reply r = command(argv);
            if (!r || r->type != REDIS_REPLY_ERROR || !str(r.get()).starts_with("NOSCRIPT"))
                return r;
        }
        argv[0] = "EVAL";
        argv[1] = script;
        return command(argv);
    }

    void set_up(bool now) {
        if (up.exchange(now) != now && opt.on_reachable) opt.on_reachable(now);
    }

    void went_down() {
        ctx.reset();
        if (up) {
            // The time first: a reader that sees !up must not read an older outage's.
            down_since = Clock::now().time_since_epoch().count();
        }
        set_up(false);
        if (!said_down) {
            said_down = true;
            print("RELAY: Redis " + opt.redis + " недоступен (" + last_error +
                  "): узел обслуживает только своих хостов");
        }
    }

    // Connects when not connected; on return restores this node's entries.
    void ensure_connected() {
        if (ctx) return;
        ctx = connect(last_error);
        if (!ctx) return went_down();
        load_scripts();
        if (!ctx) return;
        set_up(true);
        const bool was_down = said_down;
        said_down = false;
        const std::size_t n = restore();
        if (!ctx) return;
        if (was_down)
            print("RELAY: Redis " + opt.redis +
                  " снова доступен, записи узла восстановлены: " + std::to_string(n));
    }

    // Liveness key refreshed; when it had gone, the entries are written again.
    void refresh() {
        auto r = eval(REFRESH_SCRIPT, {},
                      {opt.node, opt.advertise, std::to_string(opt.node_ttl.count())});
        if (!r) return;
        const bool well_formed = r->type == REDIS_REPLY_ARRAY && r->elements == 3;
        const bool existed = well_formed && r->element[0]->integer == 1;
        if (well_formed) note_name_clash(str(r->element[2]));
        if (!existed) {
            const std::size_t n = restore();
            if (ctx && n > 0)
                print("RELAY: записи узла в Redis пропали, восстановлены: " + std::to_string(n));
        }
    }

    // Another live node refreshing this node's key with its own address uses the same name:
    // the directory then leads viewers to whichever wrote last. Said once per clash.
    bool said_clash = false;  // worker thread only
    void note_name_clash(const std::string& before) {
        if (before.empty() || before == opt.advertise) {
            said_clash = false;
            return;
        }
        if (std::exchange(said_clash, true)) return;
        print("RELAY: " + duplicate_node_text(opt.node, before));
    }

    std::size_t restore() {
        std::vector<std::string> args = {opt.node, opt.advertise,
                                         std::to_string(opt.node_ttl.count())};
        {
            std::lock_guard lk(mu);
            for (const auto& [id, h] : held)
                args.insert(args.end(), {id, std::to_string(h.generation), h.source, h.tag,
                                         h.offline ? "1" : "0"});
        }
        // The script sets this node's liveness key with its entries; the entries of nodes that
        // are gone are swept by the refreshes.
        auto r = eval(RESTORE_SCRIPT, {}, args);
        if (!r) return 0;
        std::vector<std::pair<std::string, std::uint64_t>> lost;
        if (r->type == REDIS_REPLY_ARRAY)
            for (std::size_t i = 0; i + 1 < r->elements; i += 2)
                lost.emplace_back(str(r->element[i]), to_u64(str(r->element[i + 1])));
        {
            std::lock_guard lk(mu);
            for (const auto& [id, gen] : lost) {
                auto it = held.find(id);
                if (it != held.end() && it->second.generation == gen) held.erase(it);
            }
        }
        for (const auto& [id, gen] : lost)
            if (opt.on_close) opt.on_close(id, gen);
        return (args.size() - 3) / 5 - lost.size();
    }

    void worker_loop() {
        auto next_refresh = Clock::now();
        auto next_retry = Clock::now();
        std::unique_lock lk(mu);
        while (true) {
            const auto wake = ctx ? next_refresh : std::min(next_refresh, next_retry);
            cv.wait_until(lk, wake, [&] { return stopping || !jobs.empty() || restore_wanted; });
            if (stopping) break;
            std::deque<Job> batch;
            batch.swap(jobs);
            const bool want_restore = std::exchange(restore_wanted, false);
            lk.unlock();

            if (!ctx && Clock::now() >= next_retry) {
                ensure_connected();
                next_retry = Clock::now() + opt.retry;
            } else if (ctx && want_restore) {
                restore();
            }
            if (ctx && Clock::now() >= next_refresh) {
                refresh();
                next_refresh = Clock::now() + opt.refresh;
            }
            for (auto& job : batch) job(ctx.get());

            lk.lock();
        }
        lk.unlock();
        if (!abandoned) {
            if (!ctx) ensure_connected();
            if (ctx) eval(LEAVE_SCRIPT, {}, {opt.node});
        }
        // Anything still queued fails.
        std::deque<Job> rest;
        {
            std::lock_guard g(mu);
            rest.swap(jobs);
        }
        for (auto& job : rest) job(nullptr);
    }

    void subscriber_loop() {
        const std::string channel = "rd:close:" + opt.node;
        while (true) {
            {
                std::lock_guard lk(mu);
                if (stopping) return;
            }
            std::string error;
            Connection c = connect(error);
            if (c) {
                redisSetTimeout(c.get(), timeval{0, 0});  // a subscription waits as long as it must
                {
                    std::lock_guard g(sub_mu);
                    sub_ctx = c.get();
                }
                bool stop_now;
                {
                    std::lock_guard lk(mu);
                    stop_now = stopping;
                }
                void* r0 = stop_now ? nullptr
                                    : redisCommand(c.get(), "SUBSCRIBE %b", channel.data(),
                                                   channel.size());
                if (r0) {
                    freeReplyObject(r0);
                    // Messages published while not subscribed are lost: have the worker
                    // check this node's registrations against Redis.
                    {
                        std::lock_guard lk(mu);
                        restore_wanted = true;
                    }
                    cv.notify_all();
                    void* raw = nullptr;
                    while (redisGetReply(c.get(), &raw) == REDIS_OK) {
                        Reply msg(static_cast<redisReply*>(raw));
                        if (msg->type == REDIS_REPLY_ARRAY && msg->elements == 3 &&
                            str(msg->element[0]) == "message")
                            on_message(str(msg->element[2]));
                    }
                }
                std::lock_guard g(sub_mu);
                sub_ctx = nullptr;
            }
            std::unique_lock lk(mu);
            if (cv.wait_for(lk, opt.retry, [&] { return stopping; })) return;
        }
    }

    void on_message(const std::string& m) {
        const auto sp = m.rfind(' ');
        if (sp == std::string::npos) return;
        const std::string id = m.substr(0, sp);
        const std::uint64_t gen = to_u64(m.substr(sp + 1));
        bool ours = false;
        {
            std::lock_guard lk(mu);
            auto it = held.find(id);
            if (it != held.end() && it->second.generation == gen) {
                held.erase(it);
                ours = true;
            }
        }
        if (ours && opt.on_close) {
            // on_close runs on the directory's thread, as documented: hand it to the worker.
            post([this, id, gen](redisContext*) { opt.on_close(id, gen); });
        }
    }

    void post(Job job) {
        {
            std::lock_guard lk(mu);
            if (!stopping) {
                jobs.push_back(std::move(job));
                cv.notify_all();
                return;
            }
        }
        job(nullptr);
    }

    void stop(bool abandon) {
        {
            std::lock_guard lk(mu);
            if (stopping) return;
            stopping = true;
            abandoned = abandon;
        }
        cv.notify_all();
        {
            std::lock_guard g(sub_mu);
            if (sub_ctx) ::shutdown(sub_ctx->fd, SHUT_RDWR);
        }
        if (subscriber.joinable()) subscriber.join();
        if (worker.joinable()) worker.join();
    }
};

std::unique_ptr<FleetDirectory> FleetDirectory::start(DirectoryOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->opt = std::move(options);
    // Generations grow across restarts of the node: they start from the wall clock.
    impl->next_gen = std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    Impl* p = impl.get();
    p->init_tls();
    p->worker = std::thread([p] {
        block_sigpipe();
        p->worker_loop();
    });
    p->subscriber = std::thread([p] {
        block_sigpipe();
        p->subscriber_loop();
    });
    return std::unique_ptr<FleetDirectory>(new FleetDirectory(std::move(impl)));
}

FleetDirectory::FleetDirectory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FleetDirectory::~FleetDirectory() { impl_->stop(false); }
void FleetDirectory::abandon() { impl_->stop(true); }
bool FleetDirectory::reachable() const { return impl_->up; }
std::chrono::milliseconds FleetDirectory::unreachable_for() const {
    if (impl_->up) return std::chrono::milliseconds(0);
    const Clock::time_point since{Clock::duration(impl_->down_since.load())};
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since));
}

void FleetDirectory::register_host(RegisterRequest req, Callback<RegisterResult> done) {
    Impl* p = impl_.get();
    const std::uint64_t gen = ++p->next_gen;
    p->post([p, req = std::move(req), gen, done = std::move(done)](redisContext* c) {
        if (!c) return done(fail(unreachable()));
        auto r = p->eval(REGISTER_SCRIPT, {"rd:host:" + req.id},
                         {p->opt.node, std::to_string(gen), req.source, req.password_tag, req.id});
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 3)
            return done(
                fail(r ? Error{ErrorKind::Other, "Redis: " + str(r.get()), 0} : unreachable()));
        RegisterResult res;
        const std::string outcome = str(r->element[0]);
        res.outcome = outcome == "new"        ? RegisterOutcome::New
                      : outcome == "replaced" ? RegisterOutcome::Replaced
                                              : RegisterOutcome::Refused;
        res.previous_node = str(r->element[1]);
        res.previous_generation = to_u64(str(r->element[2]));
        if (res.outcome != RegisterOutcome::Refused) {
            res.generation = gen;
            std::lock_guard lk(p->mu);
            p->held[req.id] = {gen, req.source, req.password_tag};
        }
        done(std::move(res));
    });
}

std::uint64_t FleetDirectory::hold_offline(RegisterRequest req) {
    const std::uint64_t gen = ++impl_->next_gen;
    std::lock_guard lk(impl_->mu);
    impl_->held[req.id] = {gen, std::move(req.source), std::move(req.password_tag), true};
    return gen;
}

void FleetDirectory::find(std::string id, Callback<Found> done) {
    Impl* p = impl_.get();
    p->post([p, id = std::move(id), done = std::move(done)](redisContext* c) {
        if (!c) return done(fail(unreachable()));
        auto r = p->eval(LOOKUP_SCRIPT, {"rd:host:" + id}, {});
        if (!r) return done(fail(unreachable()));
        if (r->type == REDIS_REPLY_ERROR)
            return done(fail(ErrorKind::Other, "Redis: " + str(r.get())));
        Found f;
        if (r->type == REDIS_REPLY_ARRAY && r->elements == 3)
            f.holder = Holder{str(r->element[0]), to_u64(str(r->element[1])), str(r->element[2])};
        else if (r->type == REDIS_REPLY_ARRAY && r->elements == 2)
            f.stranded_on = str(r->element[0]);
        done(std::move(f));
    });
}

void FleetDirectory::lookup(std::string id, Callback<std::optional<Holder>> done) {
    find(std::move(id), [done = std::move(done)](Result<Found> f) {
        if (!f) return done(fail(f.error()));
        done(std::move(f->holder));
    });
}

std::string duplicate_node_text(std::string_view node, std::string_view other_advertise) {
    return "имя узла " + std::string(node) +
           " уже занято другим работающим узлом (его адрес связи " + std::string(other_advertise) +
           "): хосты одного из них недоступны зрителям других узлов; дайте каждому узлу своё "
           "--node";
}

Status FleetDirectory::check_name_free(const DirectoryOptions& options) {
    Impl probe;
    probe.opt = options;
    std::string error;
    probe.init_tls();
    Connection c = probe.connect(error);
    if (!c) return {};  // Redis away: the refreshes tell a clash once it is back
    const std::string key = "rd:node:" + options.node;
    // A key left by this node's previous run expires within its TTL; another live node
    // refreshes it all along.
    const auto deadline = Clock::now() + options.node_ttl + options.refresh;
    while (true) {
        Reply r(static_cast<redisReply*>(redisCommand(c.get(), "GET %b", key.data(), key.size())));
        if (!r || r->type != REDIS_REPLY_STRING) return {};
        const std::string held = str(r.get());
        if (held == options.advertise) return {};
        if (Clock::now() >= deadline)
            return fail(ErrorKind::InvalidInput, duplicate_node_text(options.node, held));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void FleetDirectory::remove(std::string id, std::uint64_t generation, Callback<bool> done) {
    Impl* p = impl_.get();
    {
        std::lock_guard lk(p->mu);
        auto it = p->held.find(id);
        if (it != p->held.end() && it->second.generation == generation) p->held.erase(it);
    }
    p->post([p, id = std::move(id), generation, done = std::move(done)](redisContext* c) {
        if (!c) return done(fail(unreachable()));
        auto r = p->eval(REMOVE_SCRIPT, {"rd:host:" + id},
                         {p->opt.node, std::to_string(generation), id});
        if (!r) return done(fail(unreachable()));
        done(r->type == REDIS_REPLY_INTEGER && r->integer == 1);
    });
}

void FleetDirectory::count_failure(std::string key, std::chrono::milliseconds window,
                                   Callback<std::int64_t> done, FailureExpiry expiry) {
    Impl* p = impl_.get();
    p->post([p, key = std::move(key), window, done = std::move(done), expiry](redisContext* c) {
        if (!c) return done(fail(unreachable()));
        auto r = p->eval(
            COUNT_SCRIPT, {"rd:fail:" + key},
            {std::to_string(window.count()), expiry == FailureExpiry::AfterLast ? "1" : "0"});
        if (!r) return done(fail(unreachable()));
        done(std::int64_t(r->type == REDIS_REPLY_INTEGER ? r->integer : 0));
    });
}

void FleetDirectory::failures(std::string key, Callback<std::int64_t> done) {
    Impl* p = impl_.get();
    p->post([p, key = std::move(key), done = std::move(done)](redisContext* c) {
        if (!c) return done(fail(unreachable()));
        auto r = p->command({"GET", "rd:fail:" + key});
        if (!r) return done(fail(unreachable()));
        done(std::int64_t(to_u64(str(r.get()))));
    });
}

void FleetDirectory::clear_failures(std::string key, Callback<bool> done) {
    Impl* p = impl_.get();
    p->post([p, key = std::move(key), done = std::move(done)](redisContext* c) {
        if (!c) return done(fail(unreachable()));
        auto r = p->command({"DEL", "rd:fail:" + key});
        if (!r) return done(fail(unreachable()));
        done(r->type == REDIS_REPLY_INTEGER && r->integer == 1);
    });
}

namespace {

// ARGV the most addresses to return. The link addresses of the live nodes.
constexpr const char* NODE_ADDRESSES_SCRIPT = R"lua(
local out = {}
for _, n in ipairs(redis.call('SMEMBERS', 'rd:nodes')) do
  if #out >= tonumber(ARGV[1]) then break end
  local addr = redis.call('GET', 'rd:node:' .. n)
  if addr then out[#out + 1] = addr end
end
return out
)lua";

}  // namespace

void FleetDirectory::node_addresses(Callback<std::vector<std::string>> done) {
    Impl* p = impl_.get();
    p->post([p, done = std::move(done)](redisContext* c) {
        if (!c) return done(fail(unreachable()));
        auto r = p->eval(NODE_ADDRESSES_SCRIPT, {}, {std::to_string(MAX_NODES)});
        if (!r) return done(fail(unreachable()));
        std::vector<std::string> out;
        if (r->type == REDIS_REPLY_ARRAY)
            for (std::size_t i = 0; i < r->elements && out.size() < MAX_NODES; ++i)
                out.push_back(str(r->element[i]));
        done(std::move(out));
    });
}

}  // namespace rd::fleet
