// The fleet directory against a real redis-server, started per test on a free port.
#include "relay/fleet/fleet_directory.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>

#include "relay/fleet/node_link.h"
#include "support.h"

namespace rd::fleet {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// Waits for a callback's result (the directory answers on its own thread).
template <class T, class Call>
Result<T> call(Call&& c) {
    std::promise<Result<T>> p;
    auto f = p.get_future();
    c([&p](Result<T> r) { p.set_value(std::move(r)); });
    if (f.wait_for(10s) != std::future_status::ready)
        return fail(ErrorKind::Other, "no answer in 10 s");
    return f.get();
}

// One node's directory, with what it printed and what it was told to close.
struct Node {
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::uint64_t>> closed;
    std::unique_ptr<FleetDirectory> dir;

    Node(const std::string& redis, const std::string& name, std::chrono::milliseconds ttl = 6s,
         std::chrono::milliseconds retry = 100ms) {
        DirectoryOptions o;
        o.redis = redis;
        o.node = name;
        o.advertise = name + ".example:7000";
        o.node_ttl = ttl;
        o.refresh = ttl / 4;
        o.io_timeout = 500ms;
        o.retry = retry;
        o.print = [this](std::string_view l) {
            std::lock_guard g(mu);
            lines.emplace_back(l);
        };
        o.on_close = [this](const std::string& id, std::uint64_t gen) {
            std::lock_guard g(mu);
            closed.emplace_back(id, gen);
        };
        dir = FleetDirectory::start(std::move(o));
    }
    std::size_t lines_containing(std::string_view s) {
        std::lock_guard g(mu);
        std::size_t n = 0;
        for (const auto& l : lines) n += l.find(s) != std::string::npos;
        return n;
    }
    bool was_closed(const std::string& id, std::uint64_t gen) {
        std::lock_guard g(mu);
        for (const auto& c : closed)
            if (c.first == id && c.second == gen) return true;
        return false;
    }
    Result<RegisterResult> reg(const std::string& id, const std::string& src,
                               const std::string& password) {
        return call<RegisterResult>([&](auto cb) {
            dir->register_host({id, src, link::password_tag("fleet secret 0123", id, password)},
                               cb);
        });
    }
    Result<std::optional<Holder>> lookup(const std::string& id) {
        return call<std::optional<Holder>>([&](auto cb) { dir->lookup(id, cb); });
    }
    std::string holder(const std::string& id) {
        auto h = lookup(id);
        if (!h) return "error: " + h.error().message;
        return *h ? (*h)->node : "none";
    }
    Result<bool> remove(const std::string& id, std::uint64_t gen) {
        return call<bool>([&](auto cb) { dir->remove(id, gen, cb); });
    }
};

TEST(FleetDirectory, TakeoverRuleIsDecidedInRedisAcrossNodes) {
    test::RedisServer redis;
    Node n1(redis.address(), "node-1"), n2(redis.address(), "node-2");
    ASSERT_TRUE(wait_until([&] { return n1.dir->reachable() && n2.dir->reachable(); }, 5s));

    auto first = n1.reg("123456789", "192.0.2.7", "pw");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->outcome, RegisterOutcome::New);
    auto seen = n2.lookup("123456789");
    ASSERT_TRUE(seen && *seen);
    EXPECT_EQ((*seen)->node, "node-1");
    EXPECT_EQ((*seen)->generation, first->generation);
    EXPECT_EQ((*seen)->advertise, "node-1.example:7000");

    // Refused: another source with the right password, or the same source with another.
    struct Case {
        const char* src;
        const char* password;
    };
    for (const Case c :
         {Case{"198.51.100.9", "pw"}, Case{"192.0.2.7", "guess"}, Case{"198.51.100.9", "guess"}}) {
        auto r = n2.reg("123456789", c.src, c.password);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->outcome, RegisterOutcome::Refused) << c.src << " " << c.password;
        EXPECT_EQ(r->previous_node, "node-1");
        EXPECT_EQ(n2.holder("123456789"), "node-1");
    }

    // Same source, same password, through another node: taken over, and node-1 is told.
    auto second = n2.reg("123456789", "192.0.2.7", "pw");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->outcome, RegisterOutcome::Replaced);
    EXPECT_EQ(second->previous_node, "node-1");
    EXPECT_EQ(second->previous_generation, first->generation);
    EXPECT_EQ(n1.holder("123456789"), "node-2");
    EXPECT_TRUE(wait_until([&] { return n1.was_closed("123456789", first->generation); }, 5s));
    EXPECT_FALSE(n2.was_closed("123456789", second->generation));

    // node-1's late remove of its old registration leaves node-2's alone.
    auto stale = n1.remove("123456789", first->generation);
    ASSERT_TRUE(stale);
    EXPECT_FALSE(*stale);
    EXPECT_EQ(n1.holder("123456789"), "node-2");
    auto gone = n2.remove("123456789", second->generation);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(*gone);
    EXPECT_EQ(n1.holder("123456789"), "none");
    EXPECT_EQ(n1.reg("123456789", "203.0.113.1", "other")->outcome, RegisterOutcome::New);
}

// A takeover on the same node, then the late removal of the old generation: the new entry
// stays, in Redis and in what the node writes again after Redis lost everything.
TEST(FleetDirectory, RemovingTheOldGenerationAfterATakeoverOnTheSameNodeKeepsTheNew) {
    test::RedisServer redis;
    Node n1(redis.address(), "node-1", 800ms), n2(redis.address(), "node-2", 800ms);
    auto first = n1.reg("moved-here", "192.0.2.7", "pw");
    ASSERT_TRUE(first && first->outcome == RegisterOutcome::New);
    auto second = n1.reg("moved-here", "192.0.2.7", "pw");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->outcome, RegisterOutcome::Replaced);
    EXPECT_EQ(second->previous_node, "node-1");

    auto stale = n1.remove("moved-here", first->generation);
    ASSERT_TRUE(stale);
    EXPECT_FALSE(*stale);
    auto seen = n2.lookup("moved-here");
    ASSERT_TRUE(seen && *seen);
    EXPECT_EQ((*seen)->generation, second->generation);

    ASSERT_EQ(redis.command("FLUSHALL"), "+OK");
    EXPECT_TRUE(wait_until(
        [&] {
            auto h = n2.lookup("moved-here");
            return h && *h && (*h)->generation == second->generation;
        },
        5s));
    EXPECT_FALSE(n1.was_closed("moved-here", second->generation));
}

TEST(FleetDirectory, EntriesOfADeadNodeGoWithItsLivenessKey) {
    test::RedisServer redis;
    Node n1(redis.address(), "node-1", 800ms), n2(redis.address(), "node-2", 800ms);
    ASSERT_TRUE(n1.reg("111", "192.0.2.7", "pw"));
    ASSERT_TRUE(n1.reg("222", "192.0.2.8", ""));
    EXPECT_EQ(n2.holder("111"), "node-1");

    n1.dir->abandon();  // as if the process were killed: nothing deleted
    EXPECT_TRUE(wait_until([&] { return n2.holder("111") == "none"; }, 5s));
    // node-2's refresh deletes the dead node's entries, not only hides them.
    EXPECT_TRUE(wait_until([&] { return redis.command("EXISTS rd:host:222") == ":0"; }, 5s));
    EXPECT_EQ(redis.command("SISMEMBER rd:nodes node-1"), ":0");
    // Its hosts register again elsewhere, from wherever they are now.
    EXPECT_EQ(n2.reg("111", "198.51.100.1", "pw")->outcome, RegisterOutcome::New);
}

// Every node reads the link addresses of the fleet's live nodes, so it knows its peers from
// strangers on its link port; a dead node's address goes with its liveness key.
TEST(FleetDirectory, ListsTheLinkAddressesOfTheLiveNodes) {
    test::RedisServer redis;
    Node n1(redis.address(), "node-1", 800ms), n2(redis.address(), "node-2", 800ms);
    auto listed = [](Node& n) {
        auto r = call<std::vector<std::string>>([&](auto cb) { n.dir->node_addresses(cb); });
        if (!r) return std::set<std::string>{"error: " + r.error().message};
        return std::set<std::string>(r->begin(), r->end());
    };
    const std::set<std::string> both = {"node-1.example:7000", "node-2.example:7000"};
    EXPECT_TRUE(wait_until([&] { return listed(n1) == both && listed(n2) == both; }, 5s));
    n1.dir->abandon();
    EXPECT_TRUE(
        wait_until([&] { return listed(n2) == std::set<std::string>{"node-2.example:7000"}; }, 5s));
}

TEST(FleetDirectory, CleanShutdownDeletesTheNodesEntriesAtOnce) {
    test::RedisServer redis;
    auto n1 = std::make_unique<Node>(redis.address(), "node-1");
    Node n2(redis.address(), "node-2");
    ASSERT_TRUE(n1->reg("111", "192.0.2.7", "pw"));
    ASSERT_TRUE(n2.reg("222", "192.0.2.8", "pw"));
    n1.reset();
    EXPECT_EQ(redis.command("EXISTS rd:host:111"), ":0");
    EXPECT_EQ(redis.command("EXISTS rd:node:node-1"), ":0");
    EXPECT_EQ(n2.holder("222"), "node-2");
}

TEST(FleetDirectory, RedisAwaySaidOnceThenEntriesRestoredWhenBackEmpty) {
    test::RedisServer redis;
    Node n1(redis.address(), "node-1"), n2(redis.address(), "node-2");
    auto held = n1.reg("111", "192.0.2.7", "pw");
    ASSERT_TRUE(held);
    auto dropped = n1.reg("333", "192.0.2.7", "pw");
    ASSERT_TRUE(dropped);

    redis.stop();
    // Calls fail at once while Redis is away; the outage lasts several reconnect attempts.
    const auto outage_end = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < outage_end) {
        auto r = n1.reg("222", "192.0.2.8", "pw");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, REDIS_UNREACHABLE);
    }
    EXPECT_FALSE(n1.lookup("111"));
    EXPECT_TRUE(wait_until([&] { return !n1.dir->reachable(); }, 5s));
    // The node decides alone meanwhile: one host kept, one gone, one accepted.
    const std::uint64_t offline = n1.dir->hold_offline(
        {"222", "192.0.2.8", link::password_tag("fleet secret 0123", "222", "pw")});
    EXPECT_FALSE(n1.remove("333", dropped->generation));

    ASSERT_TRUE(redis.start());  // same port, empty
    EXPECT_TRUE(wait_until([&] { return n2.holder("111") == "node-1"; }, 5s));
    EXPECT_EQ(n2.holder("222"), "node-1");
    EXPECT_EQ(n2.lookup("222")->value().generation, offline);
    EXPECT_EQ(n2.holder("333"), "none");
    EXPECT_TRUE(wait_until([&] { return n1.lines_containing("снова доступен") == 1; }, 5s));
    EXPECT_EQ(n1.lines_containing("недоступен"), 1u) << "said more than once";
    // The takeover rule holds for restored entries too.
    EXPECT_EQ(n2.reg("222", "198.51.100.1", "pw")->outcome, RegisterOutcome::Refused);
}

// Another node accepts the ID of node-1's host while Redis is away (it decides alone). When
// Redis is back, whichever node writes first, node-1's host keeps its ID unless the newcomer
// is the same machine (same source, same password), and the loser is told to close.
TEST(FleetDirectory, AnOutageRegistrationDoesNotDisplaceAHolderThatStayed) {
    struct Case {
        const char* what;
        const char* src;
        const char* password;
        bool newcomer_wins;
        std::chrono::milliseconds retry1, retry2;  // which node is likely back first
    } cases[] = {
        {"another machine, node-2 back first", "198.51.100.66", "pw", false, 2s, 100ms},
        {"another machine, node-1 back first", "198.51.100.66", "pw", false, 100ms, 2s},
        {"another password, node-2 back first", "192.0.2.7", "guess", false, 2s, 100ms},
        {"the same machine moved", "192.0.2.7", "pw", true, 2s, 100ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::RedisServer redis;
        Node n1(redis.address(), "node-1", 6s, c.retry1),
            n2(redis.address(), "node-2", 6s, c.retry2);
        auto held = n1.reg("victim", "192.0.2.7", "pw");
        ASSERT_TRUE(held && held->outcome == RegisterOutcome::New);

        redis.stop();
        ASSERT_TRUE(wait_until([&] { return !n1.lookup("victim") && !n2.lookup("victim"); }, 5s));
        const std::uint64_t newcomer = n2.dir->hold_offline(
            {"victim", c.src, link::password_tag("fleet secret 0123", "victim", c.password)});
        ASSERT_TRUE(redis.start());  // same port, empty

        const std::string winner = c.newcomer_wins ? "node-2" : "node-1";
        Node& loser = c.newcomer_wins ? n1 : n2;
        const std::uint64_t lost_gen = c.newcomer_wins ? held->generation : newcomer;
        const std::uint64_t kept_gen = c.newcomer_wins ? newcomer : held->generation;
        EXPECT_TRUE(wait_until([&] { return loser.was_closed("victim", lost_gen); }, 10s));
        EXPECT_TRUE(wait_until(
            [&] {
                auto h = n1.lookup("victim");
                return h && *h && (*h)->node == winner && (*h)->generation == kept_gen;
            },
            10s));
        // Both nodes have written their entries by now; the winner is still the holder.
        EXPECT_TRUE(wait_until([&] { return n1.lines_containing("снова доступен") == 1; }, 10s));
        EXPECT_TRUE(wait_until([&] { return n2.lines_containing("снова доступен") == 1; }, 10s));
        EXPECT_EQ(n2.holder("victim"), winner);
        Node& kept = c.newcomer_wins ? n2 : n1;
        EXPECT_FALSE(kept.was_closed("victim", kept_gen));
    }
}

TEST(FleetDirectory, FlushedRedisIsRefilledByTheNextRefreshAndGetsTheScriptsAgain) {
    test::RedisServer redis;
    Node n1(redis.address(), "node-1", 800ms), n2(redis.address(), "node-2", 800ms);
    ASSERT_TRUE(n1.reg("111", "192.0.2.7", "pw"));
    ASSERT_TRUE(n2.reg("222", "192.0.2.8", "pw"));
    // Everything goes, the nodes' scripts included.
    ASSERT_EQ(redis.command("FLUSHALL"), "+OK");
    ASSERT_EQ(redis.command("SCRIPT FLUSH"), "+OK");
    EXPECT_EQ(n1.holder("222"), "none");
    EXPECT_TRUE(wait_until([&] { return n1.holder("222") == "node-2"; }, 5s));
    EXPECT_TRUE(wait_until([&] { return n2.holder("111") == "node-1"; }, 5s));
}

TEST(FleetDirectory, RestoreReportsAnIdThatAnotherNodeTookMeanwhile) {
    test::RedisServer redis;
    Node n1(redis.address(), "node-1"), n2(redis.address(), "node-2");
    ASSERT_TRUE(wait_until([&] { return n1.dir->reachable() && n2.dir->reachable(); }, 5s));
    // node-1 accepted a host on its own (as while Redis was away); node-2 registered the same
    // ID in Redis meanwhile.
    const std::uint64_t gen = n1.dir->hold_offline(
        {"111", "192.0.2.7", link::password_tag("fleet secret 0123", "111", "pw")});
    ASSERT_EQ(n2.reg("111", "198.51.100.1", "other")->outcome, RegisterOutcome::New);
    // A dropped subscription may have missed a takeover message, so the node checks its
    // registrations again when it subscribes anew; node-1 finds the ID held by a live node.
    EXPECT_EQ(redis.command("CLIENT KILL TYPE pubsub"), ":2");
    EXPECT_TRUE(wait_until([&] { return n1.was_closed("111", gen); }, 10s));
    EXPECT_EQ(n1.holder("111"), "node-2");
    EXPECT_FALSE(n2.was_closed("111", gen));
}

TEST(FleetDirectory, FailureCountsAreSharedByNodesAndExpire) {
    test::RedisServer redis;
    Node n1(redis.address(), "node-1"), n2(redis.address(), "node-2");
    auto count = [](Node& n, const std::string& key, std::chrono::milliseconds window) {
        return call<std::int64_t>([&](auto cb) { n.dir->count_failure(key, window, cb); });
    };
    EXPECT_EQ(*count(n1, "id:123", 10s), 1);
    EXPECT_EQ(*count(n2, "id:123", 10s), 2);
    EXPECT_EQ(*count(n1, "id:123", 10s), 3);
    EXPECT_EQ(*count(n2, "src:192.0.2.7", 10s), 1);
    EXPECT_EQ(*call<std::int64_t>([&](auto cb) { n2.dir->failures("id:123", cb); }), 3);
    EXPECT_EQ(*call<std::int64_t>([&](auto cb) { n2.dir->failures("id:999", cb); }), 0);
    EXPECT_TRUE(*call<bool>([&](auto cb) { n1.dir->clear_failures("id:123", cb); }));
    EXPECT_EQ(*count(n2, "id:123", 10s), 1);

    // The window runs from the first failure: later failures do not extend it.
    EXPECT_EQ(*count(n1, "src:198.51.100.1", 300ms), 1);
    EXPECT_EQ(*count(n2, "src:198.51.100.1", 300ms), 2);
    EXPECT_TRUE(wait_until([&] { return *count(n1, "src:198.51.100.1", 300ms) == 1; }, 5s, 50ms));

    // With AfterLast each failure renews the window (a count kept while failures keep coming);
    // with AfterFirst a later failure leaves the expiry as it was. Time passing is stood for by
    // shortening the key's expiry in Redis.
    for (const auto expiry : {FailureExpiry::AfterLast, FailureExpiry::AfterFirst}) {
        const bool renews = expiry == FailureExpiry::AfterLast;
        SCOPED_TRACE(renews ? "AfterLast" : "AfterFirst");
        const std::string key = renews ? "pw:203.0.113.5" : "pw:203.0.113.6";
        auto add = [&](Node& n) {
            return *call<std::int64_t>(
                [&](auto cb) { n.dir->count_failure(key, 60s, cb, expiry); });
        };
        EXPECT_EQ(add(n1), 1);
        EXPECT_EQ(redis.command("PEXPIRE rd:fail:" + key + " 30000"), ":1");
        EXPECT_EQ(add(n2), 2);
        const long ttl = std::stol(redis.command("PTTL rd:fail:" + key).substr(1));
        EXPECT_EQ(ttl > 30000, renews) << ttl;
    }
}

}  // namespace
}  // namespace rd::fleet
