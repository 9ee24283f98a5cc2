// The fleet directory against a real redis-server (started here on a free port):
//   fleet_directory_bench [--hosts N] [--seconds S]
// Three nodes' directories share one Redis. Reported, each beside its same-run baseline:
//   - Redis commands per second while the fleet is idle, with no hosts and with N hosts
//     registered (the ratio should be about 1: idle hosts cost no traffic);
//   - Redis memory per registered host;
//   - registrations and lookups per second through a directory, against plain GET round
//     trips from one connection (each directory call is one script round trip).
#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/fleet/fleet_directory.h"
#include "relay/fleet/node_link.h"
#include "support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "fleet_directory_bench: %s\n", what.c_str());
    std::exit(1);
}

long long info_field(redisContext* c, const char* section, const char* field) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "INFO %s", section));
    if (!r || r->type != REDIS_REPLY_STRING) die("INFO failed");
    const std::string text(r->str, r->len);
    freeReplyObject(r);
    const std::string key = std::string(field) + ":";
    const auto at = text.find(key);
    if (at == std::string::npos) die(std::string("INFO has no ") + field);
    return std::atoll(text.c_str() + at + key.size());
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Redis commands per second over `s` seconds, less the INFO calls that measure them.
double commands_per_second(redisContext* c, double s) {
    const long long before = info_field(c, "stats", "total_commands_processed");
    const auto t = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
    const long long after = info_field(c, "stats", "total_commands_processed");
    return double(after - before - 1) / seconds_since(t);
}

// Runs `n` calls through `start(i, done)` at once and waits for every `done`.
template <class Start>
double calls_per_second(int n, Start start) {
    std::atomic<int> left{n};
    std::atomic<int> failed{0};
    const auto t = Clock::now();
    for (int i = 0; i < n; ++i)
        start(i, [&](bool ok) {
            if (!ok) ++failed;
            --left;
        });
    while (left > 0) std::this_thread::sleep_for(1ms);
    if (failed > 0) die(std::to_string(failed.load()) + " calls failed");
    return n / seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
    int hosts = 30000;
    double seconds = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--hosts")) hosts = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    }

    rd::test::RedisServer redis;
    std::unique_ptr<redisContext, void (*)(redisContext*)> c(
        redisConnect("127.0.0.1", redis.port()), redisFree);
    if (!c || c->err) die("cannot reach redis-server");

    std::vector<std::unique_ptr<rd::fleet::FleetDirectory>> nodes;
    for (int i = 1; i <= 3; ++i) {
        rd::fleet::DirectoryOptions o;
        o.redis = redis.address();
        o.node = "node-" + std::to_string(i);
        o.advertise = "127.0.0.1:" + std::to_string(7000 + i);
        o.node_ttl = 2000ms;
        o.refresh = 500ms;
        o.print = [](std::string_view) {};
        nodes.push_back(rd::fleet::FleetDirectory::start(std::move(o)));
    }
    const auto t0 = Clock::now();
    for (auto& n : nodes)
        while (!n->reachable()) {
            if (seconds_since(t0) > 10) die("the directories did not connect");
            std::this_thread::sleep_for(5ms);
        }

    const double idle_empty = commands_per_second(c.get(), seconds);
    const long long mem_before = info_field(c.get(), "memory", "used_memory");

    const std::string tag = rd::link::password_tag("bench secret 0123456", "id", "pw");
    const double registrations = calls_per_second(hosts, [&](int i, auto done) {
        nodes[std::size_t(i % 3)]->register_host(
            {std::to_string(100000000 + i),
             "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250), tag},
            [done](rd::Result<rd::fleet::RegisterResult> r) {
                done(r && r->outcome == rd::fleet::RegisterOutcome::New);
            });
    });
    const long long mem_after = info_field(c.get(), "memory", "used_memory");
    const double idle_full = commands_per_second(c.get(), seconds);

    const int lookups_n = std::min(hosts, 20000);
    const double lookups = calls_per_second(lookups_n, [&](int i, auto done) {
        nodes[std::size_t(i % 3)]->lookup(
            std::to_string(100000000 + (i * 7919) % hosts),
            [done](rd::Result<std::optional<rd::fleet::Holder>> r) { done(r && *r); });
    });
    // Baseline: plain GET round trips, one connection, one at a time.
    const auto tg = Clock::now();
    for (int i = 0; i < lookups_n; ++i) {
        auto* r = static_cast<redisReply*>(redisCommand(c.get(), "GET rd:node:node-1"));
        if (!r) die("GET failed");
        freeReplyObject(r);
    }
    const double gets = lookups_n / seconds_since(tg);

    std::printf("fleet: 3 nodes, one Redis, %d hosts registered\n", hosts);
    std::printf("Redis commands/s while idle: %.1f with no hosts, %.1f with %d hosts: %.2f x\n",
                idle_empty, idle_full, hosts, idle_full / idle_empty);
    std::printf("Redis memory per registered host: %.0f bytes\n",
                double(mem_after - mem_before) / hosts);
    std::printf(
        "registrations/s: %.0f over 3 nodes, %.0f per node; plain GET round trips/s on one "
        "connection: %.0f; per node against it: %.2f x\n",
        registrations, registrations / 3, gets, registrations / 3 / gets);
    std::printf("lookups/s: %.0f over 3 nodes, %.0f per node; per node against GET: %.2f x\n",
                lookups, lookups / 3, lookups / 3 / gets);
    return 0;
}
