// relay_attack_bench [--seconds S] [--sources N] [--threads T] [--crowd A] [--ids I]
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
//   Each of these gives how many of the 10 legitimate viewers paired within 3 s, their median
//   pairing time, and its ratio to the no-attack pairing.
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "bench_util.h"
#include "platform/console.h"
#include "protocol/wire.h"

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
                 std::chrono::seconds limit) {
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
        auto v = bench::connect_from(from, port);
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
    const auto window = std::chrono::seconds(secs);
    const auto limit = std::chrono::seconds(2 * secs + 2);
    rd::init_sockets();
    bench::raise_descriptor_limit();

    bench::Child relay;
    std::optional<bench::OutputReader> out;
    port = static_cast<std::uint16_t>(std::stoi(bench::start_relay(relay, out)));
    std::this_thread::sleep_for(100ms);
    const long fds0 = bench::open_descriptors(relay.pid), rss0 = bench::rss_kib(relay.pid);

    const Pairings base = legit("target-0", limit);
    std::printf("no attack: pairing %s; the protected ID's viewer %s, from a new address %s\n",
                seconds(base.other).c_str(), seconds(base.attacked).c_str(),
                seconds(base.attacked_new).c_str());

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
        Guessing g([target](long k) { return viewer_req(target, "guess-" + std::to_string(k)); },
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

    // Lookups of absent IDs from one address.
    {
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
    {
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
    {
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
    {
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
    {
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

    bench::stop(relay);
    return 0;
}
