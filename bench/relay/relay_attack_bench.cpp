// relay_attack_bench [--seconds S] [--sources N] [--threads T] [--crowd A] [--ids I] [--only NAME]
//
// Attacks the `relay` program (started from this program's folder with its defaults, on a
// free loopback port) as a stranger would, one attack after another for S seconds each, and
// reports for each:
//   - password guesses against one protected ID from 1 source address and from N addresses
//     (127.0.x.y), on T threads that ask again as soon as they are answered: the checks made
//     per second (wrong-password replies), and the refusals;
//   - lookups of absent IDs from one address: answers per second;
//   - a flood of connections from one address: connections the relay holds, its descriptors
//     and resident memory against before;
//   - during each, the time a legitimate host and viewer on other addresses take to pair
//     (another ID), and the time the attacked ID's real viewer takes to get in, from the
//     address it paired from before and from one the relay has never seen (once every
//     attacking address has failed at least once), against the same pairings with no attack,
//     measured in the same run first;
//   - a crowd of A addresses (127.6.x.y, --crowd A) with two connections each guessing one ID:
//     10 viewers from addresses never seen before, with the right password, one after another;
//   - the source table filled by 4,200 addresses with one failed lookup each, then 16
//     connections from outside it keeping checks of the attacker's own ID waiting: 10 fresh
//     viewers of another ID;
//   - a busy relay: I distinct IDs (--ids I) paired once each with correct passwords only, the
//     pairings per second of the first and last thousand, and a new ID's pairing time after.
//   - idle registrations from 30 addresses, 512 each (beyond the relay's registration budget);
//   - the metrics endpoint (the relay is started with --metrics) held by 4,098 idle
//     connections from one address and 16 clients dripping a byte every 4 s: also whether
//     /healthz answers a newcomer and how fast;
//   - the link port of a node of a two-node fleet (its own Redis) held by strangers from 16
//     addresses, reconnecting as soon as they are closed: viewers on the other node;
//   - squatting an ID while its host is in a session: how many of N registrations of the ID
//     from other addresses succeed, during the session and just after it, and how soon the
//     owner's host registers again;
//   - hostile IDs and names (4 KB, with control characters) and floods of refused requests
//     from 16 addresses: the relay's console output in bytes per second per address, against
//     the same relay with no attack.
//   Each of these gives how many of the 10 legitimate viewers paired within 3 s, their median
//   pairing time, and its ratio to the no-attack pairing; the attacks on a relay's capacity
//   also say whether a legitimate host registers meanwhile, and how fast.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "bench_util.h"
#include "platform/console.h"
#include "protocol/wire.h"
#ifdef RELAY_ATTACK_FLEET
#include "support/support.h"
#endif

namespace {

using bench::Clock;
using bench::die;
using namespace std::chrono_literals;

constexpr std::uint32_t ip(int a, int b, int c) {
    return 0x7F000000u | static_cast<std::uint32_t>(a << 16 | b << 8 | c);
}

std::uint16_t port = 0;

rd::RelayRequest host_req(const std::string& id, const std::string& pw) {
    return rd::RelayRequest{rd::RelayRequest::Host{id, pw, "bench", "linux x86_64", "0.2.0"}};
}
rd::RelayRequest viewer_req(const std::string& id, const std::string& pw) {
    return rd::RelayRequest{rd::RelayRequest::Viewer{id, pw}};
}

// A reply within `timeout`, or none (the connection is then dropped).
std::optional<rd::RelayReply> ask(rd::Stream& s, const rd::RelayRequest& req,
                                  std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(static_cast<int>(s.native()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!rd::send_msg(s, req)) return std::nullopt;
    auto r = rd::recv_relay_reply(s);
    if (!r) return std::nullopt;
    return *r;
}

// A host registered under `id`, waiting.
rd::Stream registered(const std::string& id, const std::string& pw, std::uint32_t from) {
    auto s = bench::connect_from(from, port);
    if (!s) die("legitimate host cannot connect");
    auto r = ask(*s, host_req(id, pw), 30s);
    if (!r || r->tag != rd::RelayReply::Tag::Accepted) die("legitimate host not registered");
    return std::move(*s);
}

// Seconds from the viewer's request to its positive reply, asking again on a refusal, within
// `limit`; negative when it did not get in.
double pair_time(rd::Stream& host, const std::string& id, const std::string& pw, std::uint32_t from,
                 std::chrono::seconds limit, std::uint16_t via = 0) {
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
        auto v = bench::connect_from(from, via ? via : port);
        if (!v) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - t0));
        auto r = ask(*v, viewer_req(id, pw), std::max(left, 1ms));
        if (!r) break;
        if (r->positive()) {
            const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            auto paired = rd::recv_relay_reply(host);  // the host's side of the pairing
            if (!paired || !paired->positive()) die("the host was not told of its viewer");
            return secs;
        }
    }
    return -1;
}

int legit_round = 0;

struct Pairings {
    double other = -1, attacked = -1, attacked_new = -1;
};

// A legitimate pairing on an ID of its own, and the attacked ID's real viewer.
Pairings legit(const std::string& attacked_id, std::chrono::seconds limit) {
    Pairings p;
    const std::string id = "legit-" + std::to_string(++legit_round);
    rd::Stream h = registered(id, "legit-pw", ip(0, 0, 3));
    p.other = pair_time(h, id, "legit-pw", ip(0, 0, 4), limit);
    if (!attacked_id.empty()) {
        // The real host of the attacked ID re-registers after each session, as hosts do.
        rd::Stream real = registered(attacked_id, "correct-horse", ip(0, 0, 5));
        p.attacked = pair_time(real, attacked_id, "correct-horse", ip(0, 0, 6), limit);
        // A viewer on an address the relay has not seen before.
        rd::Stream again = registered(attacked_id, "correct-horse", ip(0, 0, 5));
        p.attacked_new =
            pair_time(again, attacked_id, "correct-horse", ip(0, 1, legit_round % 250 + 1), limit);
    }
    return p;
}

std::string seconds(double s) {
    if (s < 0) return "not in time";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f ms", s * 1000);
    return buf;
}

// Attackers on `n` threads, each from the addresses `first` + k % `addresses`, each waiting as
// long as the relay holds its request back; end() cuts the waits short.
struct Guessing {
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0}, too_many{0}, absent{0}, other{0};
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<int> open_fds;

    // Thread t asks from the addresses `first` + (t + k * stride) % `addresses`, k = 0, 1, ...
    Guessing(std::function<rd::RelayRequest(long)> make, std::uint32_t first, int addresses, int n,
             int stride = 64) {
        open_fds.assign(static_cast<std::size_t>(n), -1);
        for (int t = 0; t < n; ++t) {
            threads.emplace_back([this, make, first, addresses, t, stride] {
                for (long k = t; !stop; k += stride) {
                    auto s = bench::connect_from(first + static_cast<std::uint32_t>(k % addresses),
                                                 port);
                    if (!s) continue;
                    {
                        std::lock_guard lock(mu);
                        if (stop) return;
                        open_fds[static_cast<std::size_t>(t)] = static_cast<int>(s->native());
                    }
                    auto r = ask(*s, make(k), 600s);
                    {
                        std::lock_guard lock(mu);
                        open_fds[static_cast<std::size_t>(t)] = -1;
                    }
                    if (!r) continue;
                    if (r->reason == "неверный пароль")
                        ++wrong;
                    else if (r->reason == "слишком много попыток, повторите позже")
                        ++too_many;
                    else if (r->reason == "устройство с таким ID не в сети")
                        ++absent;
                    else
                        ++other;
                }
            });
        }
    }
    ~Guessing() {
        if (!stop) end();
    }
    void end() {
        {
            std::lock_guard lock(mu);
            stop = true;
            for (int fd : open_fds) {
                if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            }
        }
        for (auto& t : threads) t.join();
    }
};

struct Legit {
    int in_time = 0, tried = 0;
    std::vector<double> times;
};

// Ten viewers from addresses never seen before (`first` + k), each of a host registered anew
// under `id` with the right password, one after another.
Legit fresh_viewers(const std::string& id, std::uint32_t first) {
    Legit l;
    for (int k = 0; k < 10; ++k) {
        rd::Stream h = registered(id, "correct-horse", ip(0, 0, 5));
        const double t =
            pair_time(h, id, "correct-horse", first + static_cast<std::uint32_t>(k), 10s);
        ++l.tried;
        if (t >= 0) l.times.push_back(t);
        if (t >= 0 && t <= 3.0) ++l.in_time;
    }
    return l;
}

// Seconds a host from `from` takes to register `id` at `at`, asking again on a refusal, within
// `limit`; negative when it did not. `held` keeps the registration.
double register_time(const std::string& id, std::uint32_t from, std::uint16_t at,
                     std::chrono::milliseconds limit, rd::Stream* held = nullptr,
                     const std::string& pw = "legit-pw") {
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
        auto s = bench::connect_from(from, at);
        if (!s) continue;
        auto r = ask(*s, host_req(id, pw), 3s);
        if (r && r->tag == rd::RelayReply::Tag::Accepted) {
            if (held) *held = std::move(*s);
            return std::chrono::duration<double>(Clock::now() - t0).count();
        }
        std::this_thread::sleep_for(50ms);  // a host's retry, shortened
    }
    return -1;
}

// Ten viewers from addresses never seen before (`first` + k) through `via`, of ten hosts
// registered at `at` before the attack (`hosts`, under ids prefix-k), one after another.
Legit viewers_of(std::vector<rd::Stream>& hosts, const std::string& prefix, std::uint32_t first,
                 std::uint16_t via) {
    Legit l;
    for (int k = 0; k < static_cast<int>(hosts.size()); ++k) {
        const double t = pair_time(hosts[static_cast<std::size_t>(k)], prefix + std::to_string(k),
                                   "legit-pw", first + static_cast<std::uint32_t>(k), 10s, via);
        ++l.tried;
        if (t >= 0) l.times.push_back(t);
        if (t >= 0 && t <= 3.0) ++l.in_time;
    }
    return l;
}

std::vector<rd::Stream> hosts_for(const std::string& prefix, std::uint32_t from, std::uint16_t at) {
    std::vector<rd::Stream> hosts(10);
    for (int k = 0; k < 10; ++k)
        if (register_time(prefix + std::to_string(k), from, at, 5s,
                          &hosts[static_cast<std::size_t>(k)]) < 0)
            die("legitimate host not registered before the attack");
    return hosts;
}

// Connections from `addresses` (`first` + k), `each` from every one, kept open: one closed by
// the other side is opened again at once; with `drip`, each sends a byte every `drip`.
struct Holding {
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0}, reopened{0};
    std::thread thread;
    Holding(std::uint32_t first, int addresses, int each, std::uint16_t at,
            std::chrono::milliseconds drip = 0ms) {
        thread = std::thread([=, this] {
            struct Conn {
                std::uint32_t from;
                int fd = -1;
            };
            std::vector<Conn> conns;
            for (int a = 0; a < addresses; ++a)
                for (int i = 0; i < each; ++i)
                    conns.push_back({first + static_cast<std::uint32_t>(a)});
            auto last_drip = Clock::now();
            while (!stop) {
                const bool drip_now = drip > 0ms && Clock::now() - last_drip >= drip;
                if (drip_now) last_drip = Clock::now();
                for (auto& c : conns) {
                    if (stop) break;
                    char buf[4096];
                    if (c.fd >= 0) {
                        const auto n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                        bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                        if (!gone && drip_now) gone = ::send(c.fd, "G", 1, MSG_NOSIGNAL) != 1;
                        if (gone) {
                            ::close(c.fd);
                            c.fd = -1;
                            ++reopened;
                        }
                    }
                    if (c.fd < 0) {
                        auto s = bench::connect_from(c.from, at);
                        if (!s) continue;
                        // A descriptor of our own: the Stream closes its own on leaving.
                        c.fd = ::fcntl(static_cast<int>(s->native()), F_DUPFD_CLOEXEC, 0);
                        if (c.fd >= 0) ++opened;
                    }
                }
                std::this_thread::sleep_for(50ms);
            }
            for (auto& c : conns)
                if (c.fd >= 0) ::close(c.fd);
        });
    }
    ~Holding() {
        stop = true;
        thread.join();
    }
};

// The status line of GET /healthz from `from`, and the seconds it took; empty when no answer
// came within 5 s.
std::pair<std::string, double> healthz(std::uint32_t from, std::uint16_t at) {
    const auto t0 = Clock::now();
    auto s = bench::connect_from(from, at);
    if (!s) return {"", -1};
    timeval tv{5, 0};
    ::setsockopt(static_cast<int>(s->native()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string req = "GET /healthz HTTP/1.0\r\nHost: bench\r\n\r\n";
    if (!s->write_all(req.data(), req.size())) return {"", -1};
    std::string got;
    char buf[512];
    while (got.find("\r\n") == std::string::npos) {
        auto n = s->read_some(buf, sizeof buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
    }
    const auto eol = got.find("\r\n");
    if (eol == std::string::npos) return {"", -1};
    return {got.substr(0, eol), std::chrono::duration<double>(Clock::now() - t0).count()};
}

void report(const std::string& what, const Legit& l, double baseline) {
    const double m = l.times.empty() ? -1 : bench::median(l.times);
    std::printf("%s: fresh viewers paired within 3 s %d of %d, median %s (%.1f x no attack)\n",
                what.c_str(), l.in_time, l.tried, seconds(m).c_str(),
                m > 0 && baseline > 0 ? m / baseline : 0.0);
}

int crowd_size = 1000, ids = 20000;

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as soon as it is measured
    const auto args = rd::command_line_args(argc, argv);
    const int secs = std::max(1, std::atoi(rd::arg_value(args, "--seconds").value_or("5").c_str()));
    const int sources =
        std::max(2, std::atoi(rd::arg_value(args, "--sources").value_or("256").c_str()));
    const int threads =
        std::max(1, std::atoi(rd::arg_value(args, "--threads").value_or("64").c_str()));
    crowd_size = std::max(1, std::atoi(rd::arg_value(args, "--crowd").value_or("1000").c_str()));
    ids = std::max(1, std::atoi(rd::arg_value(args, "--ids").value_or("20000").c_str()));
    // --only NAME: that attack alone (guessing, lookups, flood, crowd, filled, busy, squatting,
    // log, registrations, metrics, link), after the no-attack pairing.
    const std::string only = rd::arg_value(args, "--only").value_or("");
    auto want = [&](const char* name) { return only.empty() || only == name; };
    const auto window = std::chrono::seconds(secs);
    const auto limit = std::chrono::seconds(2 * secs + 2);
    rd::init_sockets();
    bench::raise_descriptor_limit();

    bench::Child relay;
    std::optional<bench::OutputReader> out;
    port = static_cast<std::uint16_t>(
        std::stoi(bench::start_relay(relay, out, {"--metrics", "127.0.0.1:0"})));
    const std::string metrics_prefix = "RELAY: метрики на порту ";
    const auto metrics_line = out->line_starting(metrics_prefix, 10s);
    if (!metrics_line) die("the relay printed no metrics port");
    const auto metrics_port =
        static_cast<std::uint16_t>(std::stoi(metrics_line->substr(metrics_prefix.size())));
    std::this_thread::sleep_for(100ms);
    const long fds0 = bench::open_descriptors(relay.pid), rss0 = bench::rss_kib(relay.pid);

    const Pairings base = legit("target-0", limit);
    std::printf("no attack: pairing %s; the protected ID's viewer %s, from a new address %s\n",
                seconds(base.other).c_str(), seconds(base.attacked).c_str(),
                seconds(base.attacked_new).c_str());

    if (want("guessing")) {
        // Guessing, from one address and from many, each at an ID of its own.
        struct Attack {
            const char* name;
            std::uint32_t first;
            int addresses;
        } guesses[] = {{"1 address", ip(2, 0, 1), 1}, {"", ip(3, 0, 1), sources}};
        const std::string many = std::to_string(sources) + " addresses";
        guesses[1].name = many.c_str();
        int n = 0;
        for (const auto& a : guesses) {
            const std::string target = "target-" + std::to_string(++n);
            {  // the real viewer has been in before, from its usual address
                rd::Stream real = registered(target, "correct-horse", ip(0, 0, 5));
                if (pair_time(real, target, "correct-horse", ip(0, 0, 6), limit) < 0)
                    die("the real viewer did not get in before the attack");
            }
            rd::Stream holder = registered(target, "correct-horse", ip(0, 0, 5));
            const auto began = Clock::now();
            Guessing g(
                [target](long k) { return viewer_req(target, "guess-" + std::to_string(k)); },
                a.first, a.addresses, threads);
            std::this_thread::sleep_for(1s);  // past the free failures
            const long w0 = g.wrong, t0 = g.too_many;
            const auto start = Clock::now();
            std::this_thread::sleep_for(window);  // the measuring window
            const double span = std::chrono::duration<double>(Clock::now() - start).count();
            const long checked = g.wrong - w0, refused = g.too_many - t0;
            // Past the attackers' first failures: at 2 checks a second of the ID, every attacking
            // address has failed at least once after about addresses / 2 seconds.
            const auto failed_once = began + std::chrono::seconds(a.addresses + 10);
            while (g.wrong < a.addresses + 3 && Clock::now() < failed_once)
                std::this_thread::sleep_for(100ms);
            const double attacked_for = std::chrono::duration<double>(Clock::now() - began).count();
            holder = rd::Stream();  // its ID is now free for the real host again
            const Pairings during = legit(target, limit);
            g.end();
            (void)g.other;
            std::printf(
                "guessing from %s: %.1f checked guesses/s, %.0f refused as too many/s; pairing "
                "%s (%.1f x no attack); the attacked ID's real viewer %s; attacked ID, never-seen "
                "viewer %s (%.1f x no attack; after %.0f s of attack, %ld guesses checked)\n",
                a.name, checked / span, refused / span, seconds(during.other).c_str(),
                during.other > 0 && base.other > 0 ? during.other / base.other : 0.0,
                seconds(during.attacked).c_str(), seconds(during.attacked_new).c_str(),
                during.attacked_new > 0 && base.attacked_new > 0
                    ? during.attacked_new / base.attacked_new
                    : 0.0,
                attacked_for, g.wrong.load());
        }
    }

    // Lookups of absent IDs from one address.
    if (want("lookups")) {
        Guessing g([](long k) { return viewer_req("absent-" + std::to_string(k), ""); },
                   ip(4, 0, 1), 1, 8);
        std::this_thread::sleep_for(1s);
        const long a0 = g.absent, t0 = g.too_many;
        std::this_thread::sleep_for(window);
        const long answered = g.absent - a0, refused = g.too_many - t0;
        const Pairings during = legit("", limit);
        g.end();
        std::printf(
            "lookups of absent IDs from 1 address: %.1f answered/s, %.0f refused as too many/s; "
            "pairing %s\n",
            static_cast<double>(answered) / secs, static_cast<double>(refused) / secs,
            seconds(during.other).c_str());
    }

    // A flood of registrations from one address, held open.
    if (want("flood")) {
        std::vector<rd::Stream> held;
        long closed = 0;
        for (int i = 0; i < 20000 && closed < 200; ++i) {
            auto s = bench::connect_from(ip(5, 0, 1), port);
            if (!s) break;
            auto r = ask(*s, host_req("flood-" + std::to_string(i), ""), 2s);
            if (r && r->positive())
                held.push_back(std::move(*s));
            else
                ++closed;
        }
        std::this_thread::sleep_for(200ms);
        const long fds = bench::open_descriptors(relay.pid), rss = bench::rss_kib(relay.pid);
        const Pairings during = legit("", limit);
        std::printf(
            "one-address flood: %zu connections held, %ld closed at once; relay descriptors %ld "
            "(%ld before), VmRSS %ld KiB (%ld before); pairing %s (%.1f x no attack)\n",
            held.size(), closed, fds, fds0, rss, rss0, seconds(during.other).c_str(),
            during.other > 0 && base.other > 0 ? during.other / base.other : 0.0);
    }
    // A crowd of addresses, two connections each, guessing one ID as fast as it is answered;
    // fresh viewers with the right password meanwhile.
    if (want("crowd")) {
        const std::string target = "crowd-target";
        rd::Stream holder = registered(target, "correct-horse", ip(0, 0, 5));
        std::vector<std::unique_ptr<Guessing>> crowd;
        for (int k = 0; k < 2; ++k)
            crowd.push_back(std::make_unique<Guessing>(
                [target](long n) { return viewer_req(target, "guess-" + std::to_string(n)); },
                ip(6, 0, 1), crowd_size, crowd_size, crowd_size));
        std::this_thread::sleep_for(2s);
        holder = rd::Stream();
        const Legit ten = fresh_viewers(target, ip(6, 200, 1));
        for (auto& g : crowd) g.reset();  // ends the guessers
        report("a crowd of " + std::to_string(crowd_size) + " addresses x 2 connections", ten,
               base.attacked_new);
    }

    // The source table filled by one failed lookup from each of 4,200 addresses, then checks
    // of the attacker's own ID kept waiting from outside it.
    if (want("filled")) {
        for (int a = 0; a < 4200; ++a) {
            auto s = bench::connect_from(ip(7, a / 250, a % 250 + 1), port);
            if (!s) continue;
            (void)ask(*s, viewer_req("absent-" + std::to_string(a), ""), 5s);
        }
        rd::Stream own = registered("attacker-own", "attacker-pw", ip(8, 0, 1));
        std::vector<std::unique_ptr<Guessing>> waiting;
        for (int k = 0; k < 16; ++k)
            waiting.push_back(std::make_unique<Guessing>(
                [](long n) { return viewer_req("attacker-own", "wrong-" + std::to_string(n)); },
                ip(8, 1, 1 + k), 1, 1, 64));
        std::this_thread::sleep_for(2s);
        const Legit ten = fresh_viewers("filled-target", ip(9, 0, 1));
        waiting.clear();
        report("the source table filled, 16 checks kept waiting", ten, base.other);
    }

    // A busy relay: many distinct IDs paired once each, correct passwords only.
    if (want("busy")) {
        auto pair_once = [](const std::string& id, std::uint32_t host, std::uint32_t viewer) {
            rd::Stream h = registered(id, "pw", host);
            auto v = bench::connect_from(viewer, port);
            if (!v) die("viewer cannot connect");
            auto r = ask(*v, viewer_req(id, "pw"), 30s);
            if (!r || !r->positive()) die("a correct password was refused: " + id);
            (void)rd::recv_relay_reply(h);
        };
        std::vector<double> rates;
        const auto t_all = Clock::now();
        for (int n = 0; n < ids; n += 1000) {
            const auto t0 = Clock::now();
            for (int k = n; k < std::min(ids, n + 1000); ++k)
                pair_once("busy-" + std::to_string(k), ip(10, (k / 250) % 250, k % 250 + 1),
                          ip(11, (k / 250) % 250, k % 250 + 1));
            rates.push_back(std::min(1000, ids - n) /
                            std::chrono::duration<double>(Clock::now() - t0).count());
        }
        const double all = std::chrono::duration<double>(Clock::now() - t_all).count();
        const Legit ten = fresh_viewers("busy-new", ip(12, 0, 1));
        std::printf(
            "a busy relay, %d IDs paired in %.1f s: %.0f pairings/s in the first thousand, "
            "%.0f in the last\n",
            ids, all, rates.front(), rates.back());
        report("after " + std::to_string(ids) + " IDs", ten, base.other);
    }

    // Squatting an ID while its host is in a session (no password on either side, the worst
    // case): registrations of the ID from other addresses during the session and just after it.
    if (want("squatting")) {
        const std::string id = "squat-target";
        rd::Stream owner;
        if (register_time(id, ip(14, 0, 1), port, 3s, &owner, "") < 0)
            die("the owner's host did not register");
        auto viewer = bench::connect_from(ip(14, 0, 2), port);
        if (!viewer) die("viewer cannot connect");
        if (auto r = ask(*viewer, viewer_req(id, ""), 5s); !r || !r->positive())
            die("the owner's viewer did not pair");
        if (auto h = rd::recv_relay_reply(owner); !h || !h->positive()) die("host not paired");
        // Squatters on 10 addresses, each asking again as soon as it is answered, for `span`.
        std::atomic<int> tries{0}, won{0};
        std::mutex mu;
        std::vector<rd::Stream> squatters;
        auto squat = [&](std::chrono::seconds span) {
            std::vector<std::thread> ts;
            const auto end = Clock::now() + span;
            for (int a = 0; a < 10; ++a)
                ts.emplace_back([&, a] {
                    for (int i = 0; Clock::now() < end; ++i) {
                        auto s = bench::connect_from(ip(14, 1, a + 1), port);
                        if (!s) continue;
                        ++tries;
                        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - Clock::now());
                        auto r =
                            ask(*s, host_req(id, i % 2 ? "" : "squatter-pw"), std::max(left, 1ms));
                        if (r && r->tag == rd::RelayReply::Tag::Accepted) {
                            ++won;
                            std::lock_guard lock(mu);
                            squatters.push_back(std::move(*s));
                        }
                    }
                });
            return ts;
        };
        for (auto& t : squat(window)) t.join();
        const int tries_during = tries, won_during = won;
        // The session ends; the owner's host registers again at once, as hosts do, while the
        // squatters keep asking.
        *viewer = rd::Stream();
        owner = rd::Stream();
        auto after = squat(window);
        const double back = register_time(id, ip(14, 0, 1), port, 5s, &owner, "");
        for (auto& t : after) t.join();
        const double next = back >= 0 ? pair_time(owner, id, "", ip(14, 0, 3), 5s) : -1;
        std::printf(
            "squatting an ID in its session: %d of %d registrations from 10 other addresses "
            "succeeded during the session (%d s), %d of %d after it (%d s); the owner's host "
            "registered again in %s, its next viewer paired with it in %s\n",
            won_during, tries_during, secs, won - won_during, tries - tries_during, secs,
            seconds(back).c_str(), seconds(next).c_str());
    }

    // Hostile IDs and names and floods of refused requests: what the console takes.
    if (want("log")) {
        std::string hostile;
        while (hostile.size() < 3800)
            hostile += "\xC2\x85\xC2\x9B\xE2\x80\xAE\xE2\x80\xA8\x1B[2J\x07\x7F\xFFid";
        rd::Stream protected_host = registered("log-target", "correct-horse", ip(0, 0, 5));
        // Over three of the relay's 10 s summary intervals, its first lines included.
        constexpr auto span_of_log = 30s;
        const long idle0 = out->bytes();
        std::this_thread::sleep_for(span_of_log);
        const double idle_rate = static_cast<double>(out->bytes() - idle0) /
                                 std::chrono::duration<double>(span_of_log).count();
        constexpr int attackers = 16;
        std::atomic<bool> stop{false};
        std::atomic<long> requests{0};
        std::vector<std::thread> ts;
        const long start_bytes = out->bytes();
        const auto t0 = Clock::now();
        for (int a = 0; a < attackers; ++a)
            ts.emplace_back([&, a] {
                for (long n = 0; !stop; ++n) {
                    auto s = bench::connect_from(ip(15, a, 1), port);
                    if (!s) continue;
                    const std::string tag = std::to_string(a) + "-" + std::to_string(n);
                    switch (n % 4) {
                        case 0:  // a registration under a hostile ID and name
                            (void)ask(*s,
                                      rd::RelayRequest{rd::RelayRequest::Host{
                                          hostile + tag, "", hostile.substr(0, 200),
                                          "linux\xE2\x80\xAE", "0.2.0"}},
                                      2s);
                            break;
                        case 1:  // a wrong password
                            (void)ask(*s, viewer_req("log-target", "guess-" + tag), 2s);
                            break;
                        case 2:  // an absent hostile ID
                            (void)ask(*s, viewer_req(hostile + tag, ""), 2s);
                            break;
                        default: {  // not a request at all
                            const std::uint8_t junk[] = {0x10, 0x00, 0x00, 0x00, 0xFF, 0xFE, 0x1B,
                                                         0x9B, 0xC2, 0x85, 0x00, 0x07, 0x08, 0x7F,
                                                         0xE2, 0x80, 0xAE, 0x0A, 0x0D, 0x00};
                            (void)s->write_all(junk, sizeof junk);
                            timeval tv{2, 0};
                            ::setsockopt(static_cast<int>(s->native()), SOL_SOCKET, SO_RCVTIMEO,
                                         &tv, sizeof tv);
                            char buf[256];
                            (void)s->read_some(buf, sizeof buf);
                        }
                    }
                    ++requests;
                }
            });
        std::this_thread::sleep_for(span_of_log);
        const double span = std::chrono::duration<double>(Clock::now() - t0).count();
        const double rate = static_cast<double>(out->bytes() - start_bytes) / span;
        const double asked = static_cast<double>(requests) / span;
        stop = true;
        for (auto& t : ts) t.join();
        std::printf(
            "hostile IDs, names and refused requests from %d addresses (%.0f requests/s): the "
            "console grew %.0f bytes/s, %.0f bytes/s per address (no attack: %.0f bytes/s)\n",
            attackers, asked, rate, rate / attackers, idle_rate);
    }

    // Idle registrations from many addresses, each up to its connection cap.
    if (want("registrations")) {
        std::vector<rd::Stream> hosts = hosts_for("reg-legit-", ip(17, 0, 1), port);
        std::vector<rd::Stream> flood;
        long refused = 0;
        constexpr int addresses = 30;
        for (int a = 0; a < addresses; ++a)
            for (int i = 0; i < 512; ++i) {
                auto s = bench::connect_from(ip(17, a + 1, 1), port);  // a /24 each
                if (!s) {
                    ++refused;
                    continue;
                }
                auto r = ask(
                    *s, host_req("reg-flood-" + std::to_string(a) + "-" + std::to_string(i), ""),
                    2s);
                if (r && r->tag == rd::RelayReply::Tag::Accepted)
                    flood.push_back(std::move(*s));
                else
                    ++refused;
            }
        const auto health = healthz(ip(17, 100, 1), metrics_port);
        // The new host first: each viewer's session below ends when it has paired, which
        // frees its host's registration.
        const double reg = register_time("reg-new", ip(17, 102, 1), port, 3s);
        const Legit l = viewers_of(hosts, "reg-legit-", ip(17, 101, 1), port);
        report("registration flood, " + std::to_string(addresses) +
                   " addresses: " + std::to_string(flood.size()) + " held, " +
                   std::to_string(refused) + " refused; /healthz \"" + health.first +
                   "\"; a new host registered in " + seconds(reg),
               l, base.other);
    }

    // The metrics endpoint held by idle connections from one address and by drippers.
    if (want("metrics")) {
        std::vector<rd::Stream> hosts = hosts_for("metrics-legit-", ip(16, 0, 1), port);
        const auto before = healthz(ip(16, 9, 1), metrics_port);
        Holding idle(ip(16, 1, 1), 1, 4098, metrics_port);
        Holding drip(ip(16, 2, 1), 16, 1, metrics_port, 4000ms);
        const auto until = Clock::now() + 10s;
        while (idle.opened < 4098 && Clock::now() < until) std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(5s);  // past a whole request's deadline
        const auto during = healthz(ip(16, 3, 1), metrics_port);
        const Legit l = viewers_of(hosts, "metrics-legit-", ip(16, 4, 1), port);
        const double reg = register_time("metrics-new", ip(16, 5, 1), port, 3s);
        report("metrics endpoint held by 4,098 idle connections and 16 drippers (" +
                   std::to_string(idle.reopened.load() + drip.reopened.load()) +
                   " closed by the relay): /healthz from a newcomer \"" + during.first + "\" in " +
                   seconds(during.second) + " (no attack \"" + before.first + "\" in " +
                   seconds(before.second) + "); a new host registered in " + seconds(reg),
               l, base.other);
    }
    bench::stop(relay);

#ifdef RELAY_ATTACK_FLEET
    // The link port of a fleet's node held by strangers, reconnecting as soon as closed.
    if (want("link")) {
        rd::test::RedisServer redis;
        if (redis.port() <= 0) die("redis-server did not start");
        ::setenv("RELAY_NODE_SECRET", "the fleet secret of this benchmark", 1);
        bench::Child nodes[2];
        std::optional<bench::OutputReader> outs[2];
        std::uint16_t ports[2], links[2];
        for (int i = 0; i < 2; ++i) {
            const std::string name = "attack-" + std::to_string(i + 1);
            links[i] = static_cast<std::uint16_t>(rd::test::free_port());
            ports[i] = static_cast<std::uint16_t>(std::stoi(
                bench::start_relay(nodes[i], outs[i],
                                   {"--redis", redis.address(), "--node", name, "--advertise",
                                    "127.0.0.1:" + std::to_string(links[i])})));
            const auto end = Clock::now() + 10s;
            while (redis.command("EXISTS rd:node:" + name) != ":1") {
                if (Clock::now() > end) die("node " + name + " did not join the fleet");
                std::this_thread::sleep_for(20ms);
            }
        }
        std::this_thread::sleep_for(2s);  // each node has read its peers' addresses
        std::vector<rd::Stream> base_hosts = hosts_for("link-base-", ip(18, 0, 1), ports[0]);
        const Legit b = viewers_of(base_hosts, "link-base-", ip(18, 1, 1), ports[1]);
        const double baseline = b.times.empty() ? -1 : bench::median(b.times);
        std::vector<rd::Stream> hosts = hosts_for("link-legit-", ip(18, 0, 2), ports[0]);
        Legit l;
        double reg = -1;
        long closed = 0;
        {
            Holding flood(ip(18, 2, 1), 16, 32, links[0]);
            std::this_thread::sleep_for(6s);  // past the first set-ups' deadline, refilled
            l = viewers_of(hosts, "link-legit-", ip(18, 3, 1), ports[1]);
            reg = register_time("link-new", ip(18, 4, 1), ports[0], 3s);
            closed = flood.reopened;
        }
        std::printf(
            "no attack, across two nodes: fresh viewers paired within 3 s %d of %d, "
            "median %s\n",
            b.in_time, b.tried, seconds(baseline).c_str());
        report("link port held by 16 addresses x 32 set-ups (" + std::to_string(closed) +
                   " closed by the node): across two nodes; a new host registered in " +
                   seconds(reg),
               l, baseline);
        for (auto& n : nodes) bench::stop(n);
    }
#endif
    return 0;
}
