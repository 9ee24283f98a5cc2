// Relay nodes against a Redis set up as an operator sets it up: Debian's stock redis.conf with
// the lines the README adds (a private address, a password for the default user or an ACL user
// for the relay, a TLS listener with a certificate made here), never a Redis opened up for the
// test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "loopback.h"
#include "platform/net.h"
#include "protocol/wire.h"
#include "relay/fleet/redis_target.h"
#include "support/support.h"

namespace rd {
namespace {

using namespace std::chrono_literals;

const std::string SECRET = "a fleet secret of some length";
const std::string DEFAULT_PASSWORD = "default-user-password-3f9a";
const std::string RELAY_PASSWORD = "relay-user-password-8c21";

std::string make_dir() {
    std::string t = ::testing::TempDir() + "rd-stock-redis-XXXXXX";
    return ::mkdtemp(t.data()) ? t : std::string();
}

std::string sh(const std::string& command) {
    int status = 0;
    std::string out = test::run_capture("(" + command + ") 2>&1", &status);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// The lines the README adds to Debian's redis.conf, with `bind` for the private address.
std::string readme_lines(const std::string& bind) {
    return "bind " + bind +
           "\n"
           "save \"\"\n"
           "appendonly no\n"
           "requirepass " +
           DEFAULT_PASSWORD + "\nuser rdesk on >" + RELAY_PASSWORD +
           " resetkeys ~rd:* resetchannels &rd:* -@all +@read +@write +@keyspace +@scripting "
           "+@pubsub +@connection -@dangerous\n";
}

// Debian's redis.conf with what a test must change: its port, folder, pid file, foreground.
std::string stock_conf(const std::string& dir, int port) {
    std::ifstream in("/etc/redis/redis.conf");
    std::stringstream conf;
    conf << in.rdbuf() << "\n# the test's own\nport " << port << "\ndir " << dir << "\npidfile "
         << dir << "/redis.pid\ndaemonize no\nlogfile \"\"\n";
    return conf.str();
}

// redis-server from /etc/redis/redis.conf as Debian ships it, plus what the test must change
// (port, dir, pidfile, foreground) and the README's lines with 127.0.0.1 for the private
// address. A CA and a certificate for 127.0.0.1 are made in the test's folder.
class StockRedis {
public:
    StockRedis() {
        dir_ = make_dir();
        port_ = test::free_port();
        tls_port_ = test::free_port();
        const std::string ssl =
            "openssl req -batch -nodes -newkey ec -pkeyopt "
            "ec_paramgen_curve:prime256v1 ";
        sh("cd '" + dir_ + "' && " + ssl +
           "-x509 -days 2 -subj /CN=rd-test-ca -keyout ca.key -out ca.crt && " + ssl +
           "-subj /CN=redis -keyout redis.key -out redis.csr && "
           "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
           "openssl x509 -req -in redis.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
           "-extfile san.ext -out redis.crt");
        std::ofstream conf(dir_ + "/redis.conf");
        conf << stock_conf(dir_, port_) << readme_lines("127.0.0.1") << "tls-port " << tls_port_
             << "\n"
             << "tls-cert-file " << dir_ << "/redis.crt\n"
             << "tls-key-file " << dir_ << "/redis.key\n"
             << "tls-ca-cert-file " << dir_ << "/ca.crt\n"
             << "tls-auth-clients no\n";
        conf.close();
        start();
    }
    ~StockRedis() {
        stop();
        if (!dir_.empty()) test::run_capture("rm -rf '" + dir_ + "'");
    }

    void start() {
        proc_ = std::make_unique<test::Process>(
            test::Process::Options{.argv = {"redis-server", dir_ + "/redis.conf"}, .cwd = dir_});
        ASSERT_TRUE(test::wait_until([&] { return command("PING") == "+PONG"; }, 10s))
            << proc_->stdout_text() << proc_->stderr_text();
    }
    void stop() {
        if (!proc_) return;
        proc_->kill();
        proc_->wait(5s);
        proc_.reset();
    }

    std::string plain(const std::string& user = "") const {
        return "redis://" + (user.empty() ? "" : user + "@") + "127.0.0.1:" + std::to_string(port_);
    }
    std::string tls(const std::string& user = "", const std::string& host = "127.0.0.1") const {
        return "rediss://" + (user.empty() ? "" : user + "@") + host + ":" +
               std::to_string(tls_port_);
    }
    std::string ca() const { return dir_ + "/ca.crt"; }
    std::string dir() const { return dir_; }

    // One inline command as the default user, in database `db`; the reply's first line.
    std::string command(const std::string& line, unsigned db = 0) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(std::uint16_t(port_));
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            const std::string req = "AUTH " + DEFAULT_PASSWORD + "\r\nSELECT " +
                                    std::to_string(db) + "\r\n" + line + "\r\n";
            if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
                int lines = 0;
                char c;
                while (lines < 3 && ::recv(fd, &c, 1, 0) == 1) {
                    if (c == '\n') {
                        ++lines;
                    } else if (lines == 2 && c != '\r') {
                        reply += c;
                    }
                }
            }
        }
        ::close(fd);
        return reply;
    }

private:
    std::string dir_;
    int port_ = 0, tls_port_ = 0;
    std::unique_ptr<test::Process> proc_;
};

// A relay node whose Redis options are `redis_args`, with `env` added to its environment.
struct Node {
    std::unique_ptr<test::Process> proc;
    int port = 0, metrics_port = 0;

    Node(const std::string& name, std::vector<std::string> redis_args,
         std::map<std::string, std::string> env = {}, int netns_of_pid = 0) {
        std::vector<std::string> argv = {test::native_bin_dir() + "/relay",
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--metrics",
                                         "127.0.0.1:0",
                                         "--node",
                                         name,
                                         "--advertise",
                                         "127.0.0.1:" + std::to_string(test::free_port())};
        argv.insert(argv.end(), redis_args.begin(), redis_args.end());
        env["RELAY_NODE_SECRET"] = SECRET;
        proc = std::make_unique<test::Process>(
            test::Process::Options{.argv = argv,
                                   .env_set = env,
                                   .env_unset = {"RELAY_REDIS_PASSWORD"},
                                   .netns_of_pid = netns_of_pid});
        EXPECT_TRUE(test::wait_until(
            [&] {
                port = number_after("RELAY: слушаю 127.0.0.1:");
                metrics_port = number_after("RELAY: метрики на порту ");
                return port > 0 && metrics_port > 0;
            },
            10s))
            << out();
    }
    int number_after(const std::string& prefix) const {
        const std::string o = proc->stdout_text();
        const auto at = o.find(prefix);
        if (at == std::string::npos) return 0;
        return std::atoi(o.c_str() + at + prefix.size());
    }
    std::string out() const { return proc->stdout_text() + proc->stderr_text(); }
    bool says(const std::string& part, std::chrono::milliseconds within = 10s) const {
        return test::wait_until([&] { return out().find(part) != std::string::npos; }, within);
    }
    // The health check's status line and body.
    std::string healthz(const std::string& path = "/healthz") const {
        auto s = connect_tcp("127.0.0.1:" + std::to_string(metrics_port), 2s);
        if (!s) return {};
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (!s->write_all(reinterpret_cast<const std::uint8_t*>(req.data()), req.size())) return {};
        std::string got;
        std::uint8_t b;
        while (s->read_exact(&b, 1)) got += char(b);
        const auto eol = got.find("\r\n"), body = got.find("\r\n\r\n");
        if (eol == std::string::npos || body == std::string::npos) return got;
        return got.substr(0, eol) + " | " + got.substr(body + 4);
    }
};

// Registers `id` through `n` and has a viewer through `via` pair with it.
void expect_pairs_across(const Node& n, const Node& via, const std::string& id) {
    auto host = connect_tcp("127.0.0.1:" + std::to_string(n.port));
    ASSERT_TRUE(host);
    ASSERT_TRUE(send_msg(
        *host, RelayRequest{RelayRequest::Host{id, "pw-" + id, "ПК", "linux x86_64", "0.2.0"}}));
    auto accepted = recv_relay_reply(*host);
    ASSERT_TRUE(accepted && accepted->tag == RelayReply::Tag::Accepted) << n.out();
    // The viewer's node finds the host in Redis once the registration is written there.
    bool paired = false;
    std::string last;
    test::wait_until(
        [&] {
            auto v = connect_tcp("127.0.0.1:" + std::to_string(via.port));
            if (!v || !send_msg(*v, RelayRequest{RelayRequest::Viewer{id, "pw-" + id}}))
                return false;
            auto r = recv_relay_reply(*v);
            last = r ? r->reason : describe(r.error());
            return paired = r && r->positive();
        },
        10s, 200ms);
    ASSERT_TRUE(paired) << last << "\n" << n.out() << via.out();
    auto told = recv_relay_reply(*host);
    EXPECT_TRUE(told && told->tag == RelayReply::Tag::Paired);
}

class OperatorsRedis : public ::testing::Test {
protected:
    StockRedis redis_;
};

// Nodes register and pair across one another through each way an operator's Redis admits
// them: the default user's password, an ACL user, and an ACL user over TLS checked against
// the CA; the password from its file or from the environment.
TEST_F(OperatorsRedis, NodesPairAcrossEachOtherThroughPasswordAclAndTls) {
    const std::string file = redis_.dir() + "/relay-password";
    std::ofstream(file) << RELAY_PASSWORD << "\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        unsigned db = 0;  // where the fleet's keys must be
    };
    const Case cases[] = {
        {"default user, password from the environment",
         {"--redis", redis_.plain()},
         {{"RELAY_REDIS_PASSWORD", DEFAULT_PASSWORD}}},
        {"ACL user, password file",
         {"--redis", redis_.plain("rdesk"), "--redis-password-file", file}},
        {"ACL user over TLS",
         {"--redis", redis_.tls("rdesk"), "--redis-ca", redis_.ca(), "--redis-password-file",
          file}},
        {"ACL user, database 3",
         {"--redis", redis_.plain("rdesk") + "/3", "--redis-password-file", file},
         {},
         3},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const std::string a = "a" + std::to_string(n), b = "b" + std::to_string(n);
        Node n1(a, c.args, c.env), n2(b, c.args, c.env);
        ASSERT_TRUE(test::wait_until(
            [&] { return redis_.command("EXISTS rd:node:" + a, c.db) == ":1"; }, 10s))
            << n1.out();
        ASSERT_TRUE(test::wait_until(
            [&] { return redis_.command("EXISTS rd:node:" + b, c.db) == ":1"; }, 10s))
            << n2.out();
        expect_pairs_across(n1, n2, "op-" + std::to_string(n));
        EXPECT_EQ(n1.out().find("недоступен"), std::string::npos) << n1.out();
        EXPECT_EQ(n1.out().find(RELAY_PASSWORD), std::string::npos);
    }
}

// What Redis refuses is said in Redis's own words; a certificate that does not name the host
// is refused by the node itself. The node keeps serving alone, and is never in the directory.
TEST_F(OperatorsRedis, ARefusedConnectionGivesRedisOrTheCertificatesReason) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string password;  // in the environment; none when empty
        std::string reason;
    };
    const Case cases[] = {
        {"wrong password", {"--redis", redis_.plain("rdesk")}, "not-the-password", "WRONGPASS"},
        {"no password", {"--redis", redis_.plain()}, "", "NOAUTH"},
        {"a name the certificate does not hold",
         {"--redis", redis_.tls("rdesk", "localhost"), "--redis-ca", redis_.ca()},
         RELAY_PASSWORD,
         "TLS: сертификат Redis не принят"},
        {"a CA that did not sign it",
         {"--redis", redis_.tls("rdesk"), "--redis-ca", "/etc/ssl/certs/ca-certificates.crt"},
         RELAY_PASSWORD,
         "TLS: сертификат Redis не принят"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "refused" + std::to_string(++n);
        std::map<std::string, std::string> env;
        if (!c.password.empty()) env["RELAY_REDIS_PASSWORD"] = c.password;
        Node node(name, c.args, env);
        EXPECT_TRUE(node.says("RELAY: Redis " + c.args[1] + " недоступен (" + c.reason))
            << node.out();
        EXPECT_EQ(node.out().find("Connection reset by peer"), std::string::npos) << node.out();
        EXPECT_EQ(redis_.command("EXISTS rd:node:" + name), ":0");
    }
}

// The health check follows Redis: unhealthy, saying why, once the node has been away from it
// for longer than its liveness key lives; healthy again once it is back. The liveness check
// does not: a node without Redis still serves alone, which a balancer falls back on when every
// node lost Redis at once.
TEST_F(OperatorsRedis, HealthzIsUnhealthyWhileRedisIsAwayLongerThanTheTtl) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"plain", {"--redis", redis_.plain("rdesk")}},
        {"TLS", {"--redis", redis_.tls("rdesk"), "--redis-ca", redis_.ca()}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "health" + std::to_string(++n);
        Node node(name, c.args, {{"RELAY_REDIS_PASSWORD", RELAY_PASSWORD}});
        ASSERT_TRUE(
            test::wait_until([&] { return redis_.command("EXISTS rd:node:" + name) == ":1"; }, 10s))
            << node.out();
        EXPECT_EQ(node.healthz(), "HTTP/1.1 200 OK | ok\n");

        redis_.stop();
        EXPECT_TRUE(node.says("недоступен"));
        EXPECT_TRUE(test::wait_until(
            [&] {
                return node.healthz() == "HTTP/1.1 503 Service Unavailable | redis unreachable\n";
            },
            20s, 200ms))
            << node.healthz();
        EXPECT_EQ(node.healthz("/livez"), "HTTP/1.1 200 OK | ok\n");

        redis_.start();
        EXPECT_TRUE(node.says("снова доступен")) << node.out();
        EXPECT_TRUE(test::wait_until([&] { return node.healthz() == "HTTP/1.1 200 OK | ok\n"; },
                                     10s, 200ms))
            << node.healthz();
        EXPECT_TRUE(node.proc->running()) << node.out();
    }
}

// What "--redis" accepts, as the connection will use it (the refusals are in the command-line
// table of the relay).
TEST(RedisTarget, AddressesAndUrlsReadAsTheyAreUsed) {
    using fleet::RedisTarget;
    struct Case {
        const char* text;
        RedisTarget want;
    };
    const Case cases[] = {
        {"10.0.0.5", {{"10.0.0.5", 6379}, "", 0, false}},
        {"redis.example.org:7000", {{"redis.example.org", 7000}, "", 0, false}},
        {"redis://10.0.0.5", {{"10.0.0.5", 6379}, "", 0, false}},
        {"redis://rdesk@10.0.0.5:6380/2", {{"10.0.0.5", 6380}, "rdesk", 2, false}},
        {"rediss://relay.fleet-1@[fd00::5]/15", {{"fd00::5", 6379}, "relay.fleet-1", 15, true}},
        {"rediss://redis.example.org:6390", {{"redis.example.org", 6390}, "", 0, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = fleet::parse_redis_target(c.text);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->where.host, c.want.where.host);
        EXPECT_EQ(got->where.port, c.want.where.port);
        EXPECT_EQ(got->user, c.want.user);
        EXPECT_EQ(got->db, c.want.db);
        EXPECT_EQ(got->tls, c.want.tls);
    }
}

// From an address that is not loopback, as the nodes reach Redis: the stock config with only
// the private address refuses them in protected mode, and the node says so in Redis's words;
// with the README's lines they are admitted.
TEST(OperatorsRedisPrivateAddress, ProtectedModeRefusesWithoutTheReadmesLinesAndAdmitsWithThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own (root)";
    // A namespace whose loopback also holds 10.77.0.1, standing for the private network.
    test::Process netns({.argv = {"sh", "-c",
                                  "ip link set lo up && ip addr add 10.77.0.1/32 dev lo && "
                                  "echo ready && exec sleep 600"},
                         .new_netns = true});
    ASSERT_TRUE(test::wait_until([&] { return netns.stdout_text() == "ready\n"; }, 10s))
        << netns.stderr_text();
    struct Case {
        const char* what;
        std::string lines;
        std::string node_line;  // what the node says; none when admitted
    };
    const Case cases[] = {
        {"the stock config with the private address only", "bind 10.77.0.1\n",
         "недоступен (DENIED Redis is running in protected mode"},
        {"the README's lines", readme_lines("10.77.0.1"), ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = make_dir(), name = "private" + std::to_string(++n);
        const int port = test::free_port();
        std::ofstream(dir + "/redis.conf") << stock_conf(dir, port) << c.lines;
        test::Process redis({.argv = {"redis-server", dir + "/redis.conf"},
                             .cwd = dir,
                             .netns_of_pid = netns.pid()});
        const std::string url = "redis://rdesk@10.77.0.1:" + std::to_string(port);
        // redis-cli in the same namespace, as the admin would ask.
        auto ask = [&](const std::string& command) {
            test::Process cli(
                {.argv = {"sh", "-c",
                          "redis-cli -h 10.77.0.1 -p " + std::to_string(port) +
                              " --no-auth-warning -a " + DEFAULT_PASSWORD + " " + command},
                 .netns_of_pid = netns.pid()});
            cli.wait(5s);
            return cli.stdout_text();
        };
        ASSERT_TRUE(test::wait_until(
            [&] {
                return redis.stdout_text().find("Ready to accept connections") != std::string::npos;
            },
            10s))
            << redis.stdout_text();
        Node node(name, {"--redis", url}, {{"RELAY_REDIS_PASSWORD", RELAY_PASSWORD}}, netns.pid());
        if (!c.node_line.empty()) {
            EXPECT_TRUE(node.says("RELAY: Redis " + url + " " + c.node_line)) << node.out();
        } else {
            EXPECT_TRUE(
                test::wait_until([&] { return ask("EXISTS rd:node:" + name) == "1\n"; }, 10s))
                << node.out();
            EXPECT_EQ(node.out().find("недоступен"), std::string::npos) << node.out();
        }
        redis.kill();
        redis.wait(5s);
        test::run_capture("rm -rf '" + dir + "'");
    }
}

}  // namespace
}  // namespace rd
