// Costs of the secure session, each beside the plain work it replaces or adds to:
//   Handshake        the whole exchange over loopback (connect included), the host on a thread
//   PlainHello       the plain session's opening over loopback (connect, one Hello), baseline
//   RelaySecrets     the Argon2id derivation of relay mode, once per program start
//   SealOpen/N       one record of N bytes sealed and opened (both ends' work)
//   Seal/N           sealing alone (the host's work per Frame)
//   Copy/N           the same bytes copied twice (what a plain frame costs in memory), baseline
// Sizes: a full 1080p RGBA frame (8,294,400 bytes), a typical compressed full-motion Frame
// (1 MiB), and a small-change Frame (16 KiB).
#include <benchmark/benchmark.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "platform/net.h"
#include "protocol/wire.h"
#include "secure/handshake.h"
#include "secure/relay_secrets.h"

using namespace rd;
using namespace rd::secure;

namespace {

struct Pair {
    Stream a, b;
};

Pair connected(Listener& l) {
    auto a = connect_tcp("127.0.0.1:" + std::to_string(l.local_port()));
    auto b = l.accept();
    if (!a || !b) std::abort();
    (void)a->set_nodelay(true);
    (void)b->set_nodelay(true);
    return {std::move(*a), std::move(*b)};
}

SecureOptions options() {
    SecureOptions o;
    o.prs = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
    o.features = Capabilities::of({{1, 1}, {2, 1}});
    return o;
}

void Handshake(benchmark::State& state) {
    (void)init_sockets();
    auto l = Listener::bind("127.0.0.1", 0);
    const SecureOptions o = options();
    for (auto _ : state) {
        Pair p = connected(*l);
        auto host = std::async(std::launch::async, [&] { return host_handshake(p.b, o); });
        auto first = read_host_first_frame(p.a, std::chrono::seconds(10));
        auto viewer = viewer_handshake(p.a, *first, o);
        auto h = host.get();
        if (!viewer || !h) state.SkipWithError("handshake failed");
    }
}
BENCHMARK(Handshake)->Unit(benchmark::kMillisecond)->UseRealTime();

void PlainHello(benchmark::State& state) {
    (void)init_sockets();
    auto l = Listener::bind("127.0.0.1", 0);
    for (auto _ : state) {
        Pair p = connected(*l);
        auto host = std::async(std::launch::async, [&] {
            return send_msg(p.b, ServerMsg{ServerMsg::Hello{1920, 1080, {true, true}}});
        });
        auto m = recv_server_msg(p.a, 1 << 20);
        if (!m || !host.get()) state.SkipWithError("hello failed");
    }
}
BENCHMARK(PlainHello)->Unit(benchmark::kMillisecond)->UseRealTime();

void RelaySecrets(benchmark::State& state) {
    for (auto _ : state) {
        auto s = derive_relay_secrets("correct horse battery staple", "123456789");
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(RelaySecrets)->Unit(benchmark::kMillisecond);

constexpr std::int64_t FRAME_1080P = 1920 * 1080 * 4;

void SealOpen(benchmark::State& state) {
    RecordKey key{};
    key.fill(3);
    auto w = RecordWriter::create(key);
    auto r = RecordReader::create(key, w->header());
    std::vector<std::uint8_t> msg(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        auto rec = w->seal(msg);
        auto o = r->open(rec);
        if (!o) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(o->message.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(SealOpen)->Arg(16 << 10)->Arg(1 << 20)->Arg(FRAME_1080P);

// The host's share alone: sealing, as a host does for every Frame it sends.
void Seal(benchmark::State& state) {
    RecordKey key{};
    key.fill(3);
    auto w = RecordWriter::create(key);
    std::vector<std::uint8_t> msg(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        auto rec = w->seal(msg);
        benchmark::DoNotOptimize(rec.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Seal)->Arg(16 << 10)->Arg(1 << 20)->Arg(FRAME_1080P);

void Copy(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> msg(n, 0x5a), mid(n), out(n);
    for (auto _ : state) {
        std::memcpy(mid.data(), msg.data(), n);
        benchmark::ClobberMemory();
        std::memcpy(out.data(), mid.data(), n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Copy)->Arg(16 << 10)->Arg(1 << 20)->Arg(FRAME_1080P);

}  // namespace

BENCHMARK_MAIN();
