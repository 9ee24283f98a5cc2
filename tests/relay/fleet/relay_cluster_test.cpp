// Relays in cluster mode: three `relay` programs on loopback sharing a real redis-server,
// reached by clients that speak to them exactly as to a single relay.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "loopback.h"
#include "platform/net.h"
#include "protocol/wire.h"
#include "support/support.h"
#include "test_bytes.h"

namespace rd {
namespace {

using namespace std::chrono_literals;

const std::string SECRET = "a fleet secret of some length";

using test::pattern;

using test::closed_within;

RelayRequest host_request(const std::string& id, const std::string& password) {
    return RelayRequest{RelayRequest::Host{id, password, "ПК", "linux x86_64", "0.2.0"}};
}
RelayRequest viewer_request(const std::string& id, const std::string& password) {
    return RelayRequest{RelayRequest::Viewer{id, password}};
}

// One node: the relay program on a free port, its link listener on another.
struct Node {
    std::string name;
    int link_port = test::free_port();
    std::unique_ptr<test::Process> proc;
    int port = 0;

    Node(const std::string& name, const std::string& redis, const std::string& secret,
         const std::vector<std::string>& extra = {})
        : name(name) {
        std::vector<std::string> argv = {test::native_bin_dir() + "/relay",
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--redis",
                                         redis,
                                         "--node",
                                         name,
                                         "--advertise",
                                         "127.0.0.1:" + std::to_string(link_port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc = std::make_unique<test::Process>(
            test::Process::Options{.argv = argv, .env_set = {{"RELAY_NODE_SECRET", secret}}});
        const std::string prefix = "RELAY: слушаю 127.0.0.1:";
        test::wait_until(
            [&] {
                const std::string out = proc->stdout_text();
                const auto at = out.find(prefix);
                const auto eol = at == std::string::npos ? at : out.find('\n', at);
                if (eol == std::string::npos) return false;
                port = std::stoi(out.substr(at + prefix.size(), eol - at - prefix.size()));
                return true;
            },
            10s);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    std::string out() const { return proc->stdout_text() + proc->stderr_text(); }
    bool says(const std::string& part) const {
        return test::wait_until([&] { return out().find(part) != std::string::npos; }, 5s);
    }
};

// The value of the sample `series` (the name with its labels, as exposed) in `text`.
std::optional<double> metric_sample(const std::string& text, const std::string& series) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    return std::nullopt;
}

// One scrape of a node's /metrics (the node started with "--metrics 127.0.0.1:0").
std::string metrics_of(const Node& n) {
    const std::string prefix = "RELAY: метрики на порту ";
    const std::string out = n.out();
    const auto at = out.find(prefix);
    if (at == std::string::npos) return "";
    const int port = std::atoi(out.c_str() + at + prefix.size());
    auto s = connect_tcp("127.0.0.1:" + std::to_string(port));
    if (!s) return "";
    const std::string get = "GET /metrics HTTP/1.0\r\n\r\n";
    if (!s->write_all(get.data(), get.size())) return "";
    std::string body;
    char buf[4096];
    while (true) {
        auto n = s->read_some(buf, sizeof buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
    }
    return body;
}

class RelayCluster : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GT(redis_.port(), 0); }

    Node& add_node(const std::string& name, const std::string& secret = SECRET,
                   const std::vector<std::string>& extra = {}) {
        nodes_.push_back(std::make_unique<Node>(name, redis_.address(), secret, extra));
        Node& n = *nodes_.back();
        EXPECT_GT(n.port, 0) << n.out();
        // The node is in the fleet once its liveness key is in Redis.
        EXPECT_TRUE(
            test::wait_until([&] { return redis_.command("EXISTS rd:node:" + name) == ":1"; }, 10s))
            << n.out();
        return n;
    }

    // A host registered under `id` through `node` (from `source`, 127.0.0.1 by default).
    Stream host_on(const Node& node, const std::string& id, const std::string& password,
                   const std::string& source = "127.0.0.1") {
        Stream s(test::connect_from(source, node.port));
        EXPECT_TRUE(s.is_open());
        EXPECT_TRUE(send_msg(s, host_request(id, password)));
        auto r = recv_relay_reply(s);
        EXPECT_TRUE(r && r->tag == RelayReply::Tag::Accepted)
            << (r ? r->reason : describe(r.error()));
        EXPECT_TRUE(
            test::wait_until([&] { return redis_.command("EXISTS rd:host:" + id) == ":1"; }, 5s));
        return s;
    }

    // The same while Redis is away: the node's own decision, nothing in Redis yet.
    Stream host_on_offline(const Node& node, const std::string& id, const std::string& password) {
        Stream s(test::connect_from("127.0.0.1", node.port));
        EXPECT_TRUE(send_msg(s, host_request(id, password)));
        auto r = recv_relay_reply(s);
        EXPECT_TRUE(r && r->tag == RelayReply::Tag::Accepted)
            << (r ? r->reason : describe(r.error()));
        return s;
    }

    // A viewer through `via` pairs with `host`, registered under `id`: both positive replies.
    static void expect_pairs(Stream& host, const Node& via, const std::string& id,
                             const std::string& password) {
        auto v = connect_tcp(via.address());
        ASSERT_TRUE(v);
        auto r = ask(*v, viewer_request(id, password));
        ASSERT_TRUE(r) << describe(r.error());
        ASSERT_TRUE(r->positive()) << r->reason << via.out();
        // A host that is never told stays silent: wait with a deadline, then read.
        ASSERT_TRUE(host.wait_readable(5s).value_or(false)) << "the host was not told";
        auto h = recv_relay_reply(host);
        EXPECT_TRUE(h && h->tag == RelayReply::Tag::Paired);
    }

    static Result<RelayReply> ask(Stream& s, const RelayRequest& req) {
        if (auto st = send_msg(s, req); !st) return fail(st.error());
        return recv_relay_reply(s);
    }

    test::RedisServer redis_;
    std::vector<std::unique_ptr<Node>> nodes_;
};

// A host on node 1 and a viewer on node 3 pair through a link between them; every byte passes
// both ways unchanged and in order, and either side closing ends the session on both nodes.
TEST_F(RelayCluster, ViewerOnAnotherNodePairsAndEveryBytePassesBothWays) {
    Node& n1 = add_node("n1");
    add_node("n2");
    Node& n3 = add_node("n3");
    for (const bool viewer_closes : {true, false}) {
        SCOPED_TRACE(viewer_closes ? "the viewer closes" : "the host closes");
        const std::string id = viewer_closes ? "fleet-1" : "fleet-2";
        Stream host = host_on(n1, id, "пароль-флот");
        auto viewer = connect_tcp(n3.address());
        ASSERT_TRUE(viewer);
        auto paired = ask(*viewer, viewer_request(id, "пароль-флот"));
        ASSERT_TRUE(paired) << describe(paired.error()) << n3.out();
        ASSERT_TRUE(paired->positive()) << paired->reason << n3.out() << n1.out();
        auto host_paired = recv_relay_reply(host);
        ASSERT_TRUE(host_paired && host_paired->tag == RelayReply::Tag::Paired);

        // Several times every queue on the way, each way at once, in odd-sized pieces.
        const auto down = pattern(4 << 20, 1), up = pattern(4 << 20, 2);
        auto pump = [](Stream& s, const std::vector<std::uint8_t>& data) {
            for (std::size_t off = 0; off < data.size(); off += 7001)
                if (!s.write_all(data.data() + off, std::min<std::size_t>(7001, data.size() - off)))
                    return false;
            return true;
        };
        auto take = [](Stream& s, std::size_t n) {
            std::vector<std::uint8_t> got(n);
            return s.read_exact(got.data(), n) ? got : std::vector<std::uint8_t>();
        };
        auto sent_down = std::async(std::launch::async, [&] { return pump(host, down); });
        auto sent_up = std::async(std::launch::async, [&] { return pump(*viewer, up); });
        auto got_up = std::async(std::launch::async, [&] { return take(host, up.size()); });
        EXPECT_TRUE(take(*viewer, down.size()) == down);
        EXPECT_TRUE(got_up.get() == up);
        EXPECT_TRUE(sent_down.get());
        EXPECT_TRUE(sent_up.get());
        EXPECT_TRUE(n1.says("RELAY: зритель 127.0.0.1 через узел n3 подключён к " + id));
        EXPECT_TRUE(n3.says("на узле n1"));

        Stream& closing = viewer_closes ? *viewer : host;
        Stream& other = viewer_closes ? host : *viewer;
        closing.close();
        EXPECT_TRUE(closed_within(other)) << "the other side stays open";
        EXPECT_TRUE(n1.says("RELAY: сеанс " + id + " завершён"));
        EXPECT_TRUE(n3.says("RELAY: сеанс " + id + " завершён"));
    }
    for (const auto& n : nodes_) EXPECT_EQ(n->out().find("пароль-флот"), std::string::npos);
}

// A session across two nodes counts once in the fleet's sessions, on the host's node; the
// viewer's node counts it as bridged, both count the link it runs over, and each node's
// gauge of Redis follows Redis.
TEST_F(RelayCluster, ASessionAcrossNodesCountsOnceAndRedisHealthIsAGauge) {
    Node& n1 = add_node("n1", SECRET, {"--metrics", "127.0.0.1:0"});
    Node& n3 = add_node("n3", SECRET, {"--metrics", "127.0.0.1:0"});
    auto reads = [](const Node& n, const std::string& series, double value) {
        return test::wait_until([&] { return metric_sample(metrics_of(n), series) == value; }, 5s);
    };
    EXPECT_TRUE(reads(n1, "relay_redis_up", 1)) << metrics_of(n1);
    Stream host = host_on(n1, "counted", "pw-counted-1");
    auto viewer = connect_tcp(n3.address());
    ASSERT_TRUE(viewer);
    auto paired = ask(*viewer, viewer_request("counted", "pw-counted-1"));
    ASSERT_TRUE(paired && paired->positive()) << n3.out();
    const struct {
        const Node* node;
        double active, bridged, paired;
    } want[] = {{&n1, 1, 0, 1}, {&n3, 0, 1, 0}};
    for (const auto& w : want) {
        SCOPED_TRACE(w.node->name);
        EXPECT_TRUE(reads(*w.node, "relay_sessions_active", w.active)) << metrics_of(*w.node);
        EXPECT_TRUE(reads(*w.node, "relay_sessions_bridged", w.bridged)) << metrics_of(*w.node);
        EXPECT_TRUE(reads(*w.node, "relay_viewers_paired_total", w.paired));
        EXPECT_TRUE(reads(*w.node, "relay_node_links{state=\"session\"}", 1));
    }
    host.close();
    EXPECT_TRUE(reads(n3, "relay_sessions_bridged", 0)) << metrics_of(n3);
    EXPECT_TRUE(reads(n1, "relay_sessions_active", 0)) << metrics_of(n1);
    EXPECT_TRUE(reads(n3, "relay_node_links{state=\"session\"}", 0));

    redis_.stop();
    EXPECT_TRUE(reads(n1, "relay_redis_up", 0)) << metrics_of(n1);
    ASSERT_TRUE(redis_.start());
    EXPECT_TRUE(test::wait_until(
        [&] { return metric_sample(metrics_of(n1), "relay_redis_up") == 1.0; }, 10s))
        << metrics_of(n1);
}

// The takeover rule holds across nodes: the same machine (source and password) through
// another node replaces its registration and the old holder is closed; another address is
// refused.
TEST_F(RelayCluster, TakeoverThroughAnotherNodeFollowsTheSameRule) {
    Node& n1 = add_node("n1");
    Node& n2 = add_node("n2");
    Node& n3 = add_node("n3");
    Stream old_host = host_on(n1, "moved", "pw-moved-1");

    Stream stranger(test::connect_from("127.0.0.9", n3.port));
    auto refused = ask(stranger, host_request("moved", "pw-moved-1"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, "устройство с таким ID уже в сети");

    Stream again = host_on(n2, "moved", "pw-moved-1");
    EXPECT_TRUE(closed_within(old_host)) << "the old holder stays open";
    EXPECT_TRUE(n1.says("RELAY: устройство moved закрыто: зарегистрировано на другом узле"));

    // A viewer anywhere now reaches the new holder.
    auto viewer = connect_tcp(n3.address());
    ASSERT_TRUE(viewer);
    auto paired = ask(*viewer, viewer_request("moved", "pw-moved-1"));
    ASSERT_TRUE(paired);
    EXPECT_TRUE(paired->positive()) << paired->reason;
    EXPECT_TRUE(n2.says("через узел n3 подключён к moved"));
}

// A host in its session holds its ID across the fleet, and for the grace after it: another
// machine is refused on every node, while the owner's own host registers again at once, on
// another node too, and its next viewer reaches it there.
TEST_F(RelayCluster, AHostInItsSessionKeepsItsIdOnEveryNode) {
    Node& n1 = add_node("n1");
    Node& n2 = add_node("n2");
    Stream host = host_on(n1, "busy", "pw-busy");
    auto viewer = connect_tcp(n2.address());
    ASSERT_TRUE(viewer);
    auto paired = ask(*viewer, viewer_request("busy", "pw-busy"));
    ASSERT_TRUE(paired && paired->positive()) << (paired ? paired->reason : "") << n2.out();
    auto told = recv_relay_reply(host);
    ASSERT_TRUE(told && told->tag == RelayReply::Tag::Paired);

    auto squat_everywhere = [&] {
        for (Node* n : {&n1, &n2}) {
            SCOPED_TRACE(n->name);
            Stream squatter(test::connect_from("127.0.0.9", n->port));
            auto r = ask(squatter, host_request("busy", "pw-busy"));
            ASSERT_TRUE(r) << describe(r.error());
            EXPECT_EQ(r->reason, "устройство с таким ID уже в сети");
        }
    };
    {
        SCOPED_TRACE("in the session");
        squat_everywhere();
    }
    viewer->close();
    ASSERT_TRUE(closed_within(host));
    ASSERT_TRUE(n1.says("RELAY: сеанс busy завершён"));
    {
        SCOPED_TRACE("after the session");
        squat_everywhere();
    }

    Stream back = host_on(n2, "busy", "pw-busy");
    expect_pairs(back, n1, "busy", "pw-busy");
}

// A host that comes back on the same node replaces its stale registration; the stale one's
// removal, which follows, leaves the new registration in the fleet, so a viewer on another
// node still reaches it.
TEST_F(RelayCluster, ATakeoverOnTheSameNodeSurvivesTheOldRegistrationsRemoval) {
    Node& n1 = add_node("n1");
    Node& n2 = add_node("n2");
    Stream stale = host_on(n1, "came-back", "pw-back");
    Stream again = host_on(n1, "came-back", "pw-back");
    EXPECT_TRUE(closed_within(stale)) << "the stale registration stays open";
    EXPECT_TRUE(n1.says("RELAY: устройство came-back зарегистрировано заново"));
    expect_pairs(again, n2, "came-back", "pw-back");
}

// Any ID a relay registers pairs through any node: a long ID crosses the link whole.
TEST_F(RelayCluster, AnIdAsLongAsARequestAllowsPairsThroughAnotherNode) {
    Node& n1 = add_node("n1");
    Node& n2 = add_node("n2");
    for (const std::size_t size : {std::size_t{65}, std::size_t{3900}}) {
        SCOPED_TRACE(size);
        const std::string id(size, char('a' + size % 26));
        Stream host = host_on(n1, id, "pw-long");
        expect_pairs(host, n2, id, "pw-long");
    }
}

// Wrong passwords through another node are checked, and throttled, by the holding node.
TEST_F(RelayCluster, AWrongPasswordThroughAnotherNodeIsRefusedByTheHolder) {
    Node& n1 = add_node("n1");
    Node& n3 = add_node("n3");
    Stream host = host_on(n1, "guarded", "pw-guarded-1");
    auto viewer = connect_tcp(n3.address());
    ASSERT_TRUE(viewer);
    auto r = ask(*viewer, viewer_request("guarded", "not-it"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->positive());
    EXPECT_EQ(r->reason, "неверный пароль");
    EXPECT_TRUE(n1.says("RELAY: отказ 127.0.0.1 через узел n3 (ID guarded): неверный пароль"));
    // The host still waits for its real viewer.
    auto real = connect_tcp(n3.address());
    ASSERT_TRUE(real);
    auto ok = ask(*real, viewer_request("guarded", "pw-guarded-1"));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->positive()) << ok->reason;
}

// A node without the fleet's secret is refused by the holder, and both say why.
TEST_F(RelayCluster, ANodeWithTheWrongSecretIsRefused) {
    Node& n1 = add_node("n1", SECRET, {"--metrics", "127.0.0.1:0"});
    Node& n3 = add_node("n3", "another secret, not the fleet's", {"--metrics", "127.0.0.1:0"});
    Stream host = host_on(n1, "secret-id", "pw-secret-1");
    auto viewer = connect_tcp(n3.address());
    ASSERT_TRUE(viewer);
    auto r = ask(*viewer, viewer_request("secret-id", "pw-secret-1"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->positive());
    EXPECT_EQ(r->reason, "устройство с таким ID не в сети");
    EXPECT_TRUE(n1.says("RELAY: связь от 127.0.0.1:")) << n1.out();
    EXPECT_TRUE(n1.says("не подтвердил общий секрет связи")) << n1.out();
    EXPECT_TRUE(n3.says("RELAY: связь с узлом n1")) << n3.out();
    EXPECT_TRUE(n3.says("не подтвердил общий секрет связи")) << n3.out();
    // Both say what to do, and count it.
    const std::string hint = "секрет узла не совпадает: у всех узлов кластера должен быть один";
    EXPECT_TRUE(n1.says(hint)) << n1.out();
    EXPECT_TRUE(n3.says(hint)) << n3.out();
    for (const Node* n : {&n1, &n3})
        EXPECT_TRUE(test::wait_until(
            [&] {
                return metrics_of(*n).find("relay_node_link_failures_total{reason=\"secret\"} 1") !=
                       std::string::npos;
            },
            5s))
            << n->name << ": " << metrics_of(*n);
}

// Two nodes under one name: the directory would lead viewers to either, so the second is
// refused at start, with a configuration error's status.
TEST_F(RelayCluster, ASecondNodeUnderATakenNameIsRefusedAtStart) {
    Node& n1 = add_node("n1");
    test::Process twin(test::Process::Options{
        .argv = {test::native_bin_dir() + "/relay", "--listen", "127.0.0.1:0", "--redis",
                 redis_.address(), "--node", "n1", "--advertise",
                 "127.0.0.1:" + std::to_string(test::free_port())},
        .env_set = {{"RELAY_NODE_SECRET", SECRET}}});
    EXPECT_EQ(twin.wait(30s), 2) << twin.stdout_text() << twin.stderr_text();
    EXPECT_NE(twin.stderr_text().find("Error: имя узла n1 уже занято другим работающим узлом "
                                      "(его адрес связи 127.0.0.1:" +
                                      std::to_string(n1.link_port) + ")"),
              std::string::npos)
        << twin.stderr_text();
    EXPECT_EQ(twin.stdout_text().find("слушаю"), std::string::npos);
    // The node that held the name goes on, and saw no clash.
    EXPECT_EQ(redis_.command("EXISTS rd:node:n1"), ":1");
    EXPECT_EQ(n1.out().find("уже занято"), std::string::npos) << n1.out();
}

// A twin that started while Redis was away passed the check at start: once Redis is back,
// the refreshes find the name written with two addresses, and the nodes say so.
TEST_F(RelayCluster, ANameClashFoundAfterAnOutageIsSaid) {
    Node& n1 = add_node("n1");
    redis_.stop();
    ASSERT_TRUE(n1.says("недоступен")) << n1.out();
    Node twin("n1", redis_.address(), SECRET);
    ASSERT_GT(twin.port, 0) << twin.out();
    ASSERT_TRUE(redis_.start());
    const std::string clash = "RELAY: имя узла n1 уже занято другим работающим узлом";
    EXPECT_TRUE(test::wait_until(
        [&] {
            return n1.out().find(clash) != std::string::npos &&
                   twin.out().find(clash) != std::string::npos;
        },
        15s))
        << n1.out() << twin.out();
}

// Every cause of "not online" in a fleet reaches the viewer as the same text; the viewer's node
// logs which it was.
TEST_F(RelayCluster, EachCauseOfNotOnlineIsToldApartInTheLog) {
    Node& n3 = add_node("n3");
    const int dead_port = test::free_port();
    redis_.command("HSET rd:host:stranded node gone gen 1");
    redis_.command("HSET rd:host:twin node n3 gen 1");
    redis_.command("SET rd:node:ghost 127.0.0.1:" + std::to_string(dead_port) + " PX 600000");
    redis_.command("HSET rd:host:ghosted node ghost gen 1");
    const struct {
        const char* id;
        const char* line;
    } cases[] = {
        {"nowhere", "RELAY: ID nowhere не в сети: не зарегистрирован ни на одном узле кластера"},
        {"stranded",
         "RELAY: ID stranded не в сети: запись ведёт на узел gone, который больше не "
         "в кластере"},
        {"twin",
         "RELAY: ID twin не в сети: запись ведёт на узел с именем этого узла (n3), но "
         "здесь такого хоста нет: похоже, ещё один узел запущен с тем же --node"},
        {"ghosted", "RELAY: ID ghosted не в сети: не удалась связь с узлом ghost"},
        {"unreachable", "RELAY: ID unreachable не в сети: каталог кластера не ответил"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        if (std::string_view(c.id) == "unreachable") {
            redis_.stop();
            ASSERT_TRUE(n3.says("недоступен")) << n3.out();
        }
        // From a source of its own each, as a source's failed lookups are slowed.
        Stream viewer(
            test::connect_from(("127.0.0." + std::to_string(20 + (&c - cases))).c_str(), n3.port));
        ASSERT_TRUE(viewer.is_open());
        auto r = ask(viewer, viewer_request(c.id, "pw"));
        ASSERT_TRUE(r) << describe(r.error());
        EXPECT_FALSE(r->positive());
        EXPECT_EQ(r->reason, "устройство с таким ID не в сети");
        EXPECT_TRUE(n3.says(c.line)) << n3.out();
    }
}

// Without Redis each node serves what it decides alone, says so once, and writes its entries
// again when Redis is back, so viewers on other nodes find its hosts again.
TEST_F(RelayCluster, WithoutRedisANodeServesItsOwnHostsAndRestoresThemAfter) {
    Node& n1 = add_node("n1");
    Node& n3 = add_node("n3");
    redis_.stop();
    ASSERT_TRUE(n1.says("RELAY: Redis " + redis_.address() + " недоступен")) << n1.out();
    Stream alone = host_on_offline(n1, "alone", "pw-alone-1");
    expect_pairs(alone, n1, "alone", "pw-alone-1");
    Stream later = host_on_offline(n1, "later", "pw-later-1");

    ASSERT_TRUE(redis_.start());
    ASSERT_TRUE(
        test::wait_until([&] { return redis_.command("EXISTS rd:host:later") == ":1"; }, 10s))
        << n1.out();
    EXPECT_TRUE(n1.says("снова доступен"));
    // Each node finds Redis back on its own retry: node 3 too, before it is asked.
    ASSERT_TRUE(n3.says("снова доступен")) << n3.out();
    expect_pairs(later, n3, "later", "pw-later-1");

    // Flushed: the next refresh writes the entries again.
    Stream flushed = host_on(n1, "flushed", "pw-flushed-1");
    redis_.command("FLUSHALL");
    ASSERT_TRUE(
        test::wait_until([&] { return redis_.command("EXISTS rd:host:flushed") == ":1"; }, 10s))
        << n1.out();
    expect_pairs(flushed, n3, "flushed", "pw-flushed-1");
    EXPECT_EQ(n1.out().find("недоступен"), n1.out().rfind("недоступен")) << "said more than once";
}

// A node killed mid-session ends the sessions through it; its host registers again on another
// node (as a host's retry loop does through the balancer) and a new viewer reaches it there.
TEST_F(RelayCluster, ANodeKilledMidSessionEndsItsSessionsAndItsHostMovesOn) {
    Node& n1 = add_node("n1");
    Node& n2 = add_node("n2");
    Node& n3 = add_node("n3");
    Stream host = host_on(n1, "mover", "pw-mover-1");
    auto viewer = connect_tcp(n3.address());
    ASSERT_TRUE(viewer);
    auto r = ask(*viewer, viewer_request("mover", "pw-mover-1"));
    ASSERT_TRUE(r && r->positive());
    ASSERT_TRUE(recv_relay_reply(host));
    // Another session, wholly on node 3, is not touched.
    Stream bystander = host_on(n3, "bystander", "pw-by-1");
    auto by_viewer = connect_tcp(n3.address());
    ASSERT_TRUE(by_viewer);
    auto br = ask(*by_viewer, viewer_request("bystander", "pw-by-1"));
    ASSERT_TRUE(br && br->positive());
    ASSERT_TRUE(recv_relay_reply(bystander));

    n1.proc->kill();
    EXPECT_TRUE(closed_within(*viewer)) << "the viewer's session outlives its host's node";
    EXPECT_TRUE(closed_within(host));
    EXPECT_TRUE(n3.says("RELAY: сеанс mover завершён"));
    const std::uint8_t ping[] = {1, 2, 3};
    ASSERT_TRUE(bystander.write_all(ping, 3));
    std::uint8_t got[3] = {};
    ASSERT_TRUE(by_viewer->read_exact(got, 3));
    EXPECT_EQ(std::vector<std::uint8_t>(got, got + 3), std::vector<std::uint8_t>(ping, ping + 3));

    Stream back = host_on(n2, "mover", "pw-mover-1");
    expect_pairs(back, n3, "mover", "pw-mover-1");
}

// Guesses at one ID spread over every node and many addresses are all checked by the holding
// node, so its per-ID spacing holds for the fleet: no faster than through one node.
TEST_F(RelayCluster, GuessesSpreadOverTheNodesAreSlowedAsOnOne) {
    Node& n1 = add_node("n1");
    Node& n2 = add_node("n2");
    Node& n3 = add_node("n3");
    Stream host = host_on(n1, "target", "pw-target-9");
    const Node* via[] = {&n1, &n2, &n3};
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> guessers;
    for (int a = 0; a < 12; ++a) {
        guessers.emplace_back([&, a] {
            const std::string src = "127.0.2." + std::to_string(a + 1);
            while (!stop) {
                Stream g(test::connect_from(src, via[a % 3]->port));
                if (!g.is_open() || !send_msg(g, viewer_request("target", "guess-" + src))) return;
                if (!g.wait_readable(1s).value_or(false)) continue;  // held back past the window
                auto r = recv_relay_reply(g);
                if (r && r->reason == "неверный пароль") ++wrong;
            }
        });
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);  // the measuring window, not a wait for a state
    const int checked = wrong.load();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    for (auto& g : guessers) g.join();
    // The holder's ID spacing (a few free failures, then at least 125 ms apart) bounds it.
    EXPECT_LE(checked, 3 + static_cast<int>(secs / 0.125) + 3) << checked << " in " << secs << " s";
    EXPECT_GE(checked, 3);
}

// One source guessing the passwords of IDs held by different nodes, each guess through
// another node than the holder's: the holders share the source's count in Redis, so its
// guesses are slowed as if they all went to one node.
TEST_F(RelayCluster, WrongPasswordsOfOneSourceOverTheNodesAreSlowedAsOnOne) {
    Node* n[] = {&add_node("n1"), &add_node("n2"), &add_node("n3")};
    std::vector<Stream> hosts;
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
        ids.push_back("spread-" + std::to_string(i));
        hosts.push_back(host_on(*n[i % 3], ids.back(), "pw-spread-" + std::to_string(i)));
    }
    int checked = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + 8s;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        Stream g(test::connect_from("127.0.4.1", n[(i + 1) % 3]->port));
        ASSERT_TRUE(g.is_open());
        ASSERT_TRUE(send_msg(g, viewer_request(ids[i % ids.size()], "guess")));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (!g.wait_readable(std::max(left, 1ms)).value_or(false)) break;  // held past the end
        auto r = recv_relay_reply(g);
        ASSERT_TRUE(r) << describe(r.error());
        ASSERT_EQ(r->reason, "неверный пароль");
        ++checked;
    }
    // One node answers a source asking one guess at a time its 3 free failures, then one
    // after each delay (0.5 s, doubling up to 8 s): 7 in 8 s. Each node counting alone would
    // give 3 each for free and the delays three times over: about 16.
    int one_node = 3;
    for (double sum = 0.5, d = 0.5; sum <= 8; d = std::min(d * 2, 8.0), sum += d) ++one_node;
    EXPECT_LE(checked, one_node + 2) << checked << " checked";
    EXPECT_GE(checked, 3);
}

// Behind HAProxy (send-proxy-v2, health checks): when the node holding a host dies, the host's
// retry reaches another node through the balancer, takes its ID back (same source, same
// password, as the header tells), and a viewer through the balancer reaches it there.
TEST_F(RelayCluster, BehindHaProxyAHostWhoseNodeDiedRegistersOnAnotherAndIsReached) {
    const std::vector<std::string> behind = {"--trusted-proxy", "127.0.0.50"};
    Node* n[] = {&add_node("n1", SECRET, behind), &add_node("n2", SECRET, behind),
                 &add_node("n3", SECRET, behind)};
    const int front = test::free_port();
    std::string config =
        "defaults\n  mode tcp\n  timeout connect 1s\n  timeout client 30s\n  timeout server 30s\n"
        "frontend f\n  bind 127.0.0.1:" +
        std::to_string(front) +
        "\n  default_backend nodes\n"
        "backend nodes\n  balance roundrobin\n  source 127.0.0.50\n"
        "  retries 3\n  option redispatch\n";
    for (Node* node : n)
        config += "  server " + node->name + " 127.0.0.1:" + std::to_string(node->port) +
                  " send-proxy-v2 check inter 100ms fall 1 rise 1\n";
    test::HaProxy haproxy(config);

    // A host as the program does it: through the balancer, again after a failure.
    auto register_host = [&](const std::string& source) -> Stream {
        Stream s;
        test::wait_until(
            [&] {
                s = Stream(test::connect_from(source, front));
                if (!s.is_open() || !send_msg(s, host_request("roamer", "pw-roamer-1")))
                    return false;
                auto r = recv_relay_reply(s);
                return r && r->tag == RelayReply::Tag::Accepted;
            },
            15s, 100ms);
        return s;
    };
    Stream host = register_host("127.0.0.21");
    ASSERT_TRUE(host.is_open()) << haproxy.output();
    Node* holder = nullptr;
    ASSERT_TRUE(test::wait_until(
        [&] {
            for (Node* node : n)
                if (node->out().find("устройство roamer зарегистрировано (127.0.0.21:") !=
                    std::string::npos)
                    holder = node;
            return holder != nullptr;
        },
        5s));

    holder->proc->kill();
    EXPECT_TRUE(closed_within(host));
    Stream again = register_host("127.0.0.21");
    ASSERT_TRUE(again.is_open());
    Stream viewer;
    ASSERT_TRUE(test::wait_until(
        [&] {
            viewer = Stream(test::connect_from("127.0.0.22", front));
            if (!viewer.is_open() || !send_msg(viewer, viewer_request("roamer", "pw-roamer-1")))
                return false;
            auto r = recv_relay_reply(viewer);
            return r && r->positive();
        },
        10s, 100ms));
    auto paired = recv_relay_reply(again);
    EXPECT_TRUE(paired && paired->tag == RelayReply::Tag::Paired);
    // Every node saw the clients' own addresses, never the balancer's.
    for (Node* node : n)
        EXPECT_EQ(node->out().find("127.0.0.50"), std::string::npos) << node->out();
}

// Lookups of absent IDs from one source spread over every node draw on one allowance for the
// fleet, not one per node.
TEST_F(RelayCluster, LookupsSpreadOverTheNodesAreSlowedAsOnOne) {
    Node* n[] = {&add_node("n1"), &add_node("n2"), &add_node("n3")};
    int answered = 0, i = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 4s) {
        Stream c(test::connect_from("127.0.3.1", n[i % 3]->port));
        ASSERT_TRUE(c.is_open());
        ASSERT_TRUE(send_msg(c, viewer_request("absent-" + std::to_string(i), "")));
        ++i;
        auto r = recv_relay_reply(c);
        ASSERT_TRUE(r) << describe(r.error());
        if (r->reason == "устройство с таким ID не в сети") ++answered;
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // One node's bucket (10, then 5 a second) per 2-second window, for the fleet: at most 20
    // in each window the run touches (about 40 here); three nodes each on their own would
    // answer about 90.
    EXPECT_LE(answered, 20 * (static_cast<int>(secs / 2) + 1)) << answered << " in " << secs;
    EXPECT_GE(answered, 10);
}

// Connections to the link port that never finish a handshake take a thread each for a while;
// beyond a bound a new one is closed at once.
TEST_F(RelayCluster, SilentLinkConnectionsAreBounded) {
    Node& n1 = add_node("n1");
    std::vector<Stream> silent;
    for (int i = 0; i < 256; ++i) {
        auto s = connect_tcp("127.0.0.1:" + std::to_string(n1.link_port));
        ASSERT_TRUE(s);
        silent.push_back(std::move(*s));
    }
    auto extra = connect_tcp("127.0.0.1:" + std::to_string(n1.link_port));
    ASSERT_TRUE(extra);
    EXPECT_TRUE(closed_within(*extra, 3s)) << "one more link held open";
}

// Strangers that keep every set-up place they can take on a node's link port, reconnecting as
// soon as one is closed, do not keep another node of the fleet from linking to it.
TEST_F(RelayCluster, StrangersFillingTheLinkPortLeaveRoomForTheFleetsNodes) {
    Node& n1 = add_node("n1");
    Node& n2 = add_node("n2");
    Stream host = host_on(n1, "246813579", "pw");
    std::atomic<bool> stop{false};
    std::atomic<int> expired{0};  // set-ups the node held until their deadline
    std::thread flood([&] {
        struct Conn {
            std::string from;
            int fd = -1;
            std::chrono::steady_clock::time_point opened{};
        };
        std::vector<Conn> conns;  // eight addresses, a share each
        for (int a = 1; a <= 8; ++a)
            for (int i = 0; i < 32; ++i) conns.push_back({"127.0.1." + std::to_string(a)});
        while (!stop) {
            for (auto& c : conns) {
                char buf[512];
                if (c.fd >= 0) {
                    const auto n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        ::close(c.fd);
                        c.fd = -1;
                        if (std::chrono::steady_clock::now() - c.opened >= 4s) ++expired;
                    }
                }
                if (c.fd < 0) {
                    c.fd = test::connect_from(c.from, n1.link_port);
                    c.opened = std::chrono::steady_clock::now();
                }
            }
            std::this_thread::sleep_for(10ms);  // the attacker's pace, not a wait for the node
        }
        for (auto& c : conns)
            if (c.fd >= 0) ::close(c.fd);
    });
    // The places open to strangers are taken: one more stranger is closed at once.
    auto strangers_full = [&] {
        return test::wait_until(
            [&] {
                Stream extra(test::connect_from("127.0.1.9", n1.link_port));
                return closed_within(extra, 500ms);
            },
            5s);
    };
    EXPECT_TRUE(strangers_full());
    expect_pairs(host, n2, "246813579", "pw");
    // Once the first set-ups' deadline has passed and the strangers have taken the places
    // again, another node still links.
    EXPECT_TRUE(test::wait_until([&] { return expired >= 200; }, 15s)) << expired;
    EXPECT_TRUE(strangers_full());
    host = host_on(n1, "246813579", "pw");
    expect_pairs(host, n2, "246813579", "pw");
    stop = true;
    flood.join();
}

// A holder's link port that accepts and then says nothing, or drips a byte now and then: the
// viewer is refused within about the link's time-out, not left hanging, and the node has
// closed its link connection by then.
TEST_F(RelayCluster, AViewerBridgedToAHolderThatSaysNothingIsRefusedInTime) {
    const struct {
        const char* holder;
        bool drip;  // a byte of a frame every second, each well within one step's time-out
    } cases[] = {{"silent", false}, {"dripping", true}};
    Node& n2 = add_node("n2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holder);
        auto mute = Listener::bind("127.0.0.1", 0);
        ASSERT_TRUE(mute);
        // The directory says a node "mute" holds the ID there.
        redis_.command("SET rd:node:mute 127.0.0.1:" + std::to_string(mute->local_port()));
        redis_.command("HSET rd:host:135792468 node mute gen 1 src 192.0.2.1 tag x off 0");
        std::atomic<bool> accepted{false}, closed{false}, stop{false};
        std::thread holder([&] {
            auto s = mute->accept();
            if (!s) return;
            accepted = true;
            const int fd = static_cast<int>(s->native());
            auto last = std::chrono::steady_clock::now();
            std::uint8_t frame[4 + 64] = {0x40};  // a 64-byte challenge, never finished
            std::size_t sent = 0;
            while (!stop && !closed) {
                char buf[256];
                const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
                if (c.drip && sent < sizeof frame &&
                    std::chrono::steady_clock::now() - last >= 1s) {
                    if (::send(fd, frame + sent++, 1, MSG_NOSIGNAL) != 1) closed = true;
                    last = std::chrono::steady_clock::now();
                }
                std::this_thread::sleep_for(50ms);  // the holder's pace
            }
        });
        // The holder stops on every way out, even when no link came.
        struct Stop {
            std::atomic<bool>& stop;
            std::thread& t;
            int port;
            ~Stop() {
                stop = true;
                (void)connect_tcp("127.0.0.1:" + std::to_string(port));
                t.join();
            }
        } stopper{stop, holder, mute->local_port()};
        auto v = connect_tcp(n2.address());
        ASSERT_TRUE(v);
        ASSERT_TRUE(send_msg(*v, viewer_request("135792468", "pw")));
        // The link's time-out is 5 s: twice that is "not hung".
        ASSERT_TRUE(v->wait_readable(10s).value_or(false)) << "the viewer hangs" << n2.out();
        auto r = recv_relay_reply(*v);
        ASSERT_TRUE(r) << describe(r.error());
        EXPECT_FALSE(r->positive());
        EXPECT_EQ(r->reason, "устройство с таким ID не в сети");
        EXPECT_TRUE(accepted);
        EXPECT_TRUE(test::wait_until([&] { return closed.load(); }, 1s))
            << "the link connection outlived the viewer's answer";
    }
}

// A link's set-up has one deadline however its bytes arrive, and one address holds only a
// share of the set-up places.
TEST_F(RelayCluster, LinkSetUpsHaveAWholeDeadlineAndACapPerAddress) {
    Node& n1 = add_node("n1");
    std::vector<Stream> held;
    for (int i = 0; i < 40; ++i) held.emplace_back(test::connect_from("127.0.0.7", n1.link_port));
    // Past the address's share the rest are closed at once.
    for (int i = 32; i < 40; ++i) EXPECT_TRUE(closed_within(held[i], 3s)) << i;

    // A dripper: a frame that announces a payload, then a byte now and then, each within the
    // time one step may take.
    Stream drip(test::connect_from("127.0.0.8", n1.link_port));
    const std::uint8_t header[4] = {0x00, 0x01, 0x00, 0x00};
    ASSERT_TRUE(drip.write_all(header, sizeof header));
    bool closed = false;
    test::wait_until(
        [&] {
            const std::uint8_t b = 0;
            if (!drip.write_all(&b, 1) || closed_within(drip, 500ms)) closed = true;
            return closed;
        },
        20s);
    EXPECT_TRUE(closed) << "a dripping set-up outlived its deadline";
}

}  // namespace
}  // namespace rd
