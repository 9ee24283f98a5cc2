// A fleet as the README sets it up: three `relay` nodes sharing a real redis-server, behind a
// real HAProxy that runs the README's own haproxy.cfg (only its addresses and ports replaced),
// and the real host program, on its private Xvfb, registered through HAProxy.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/net.h"
#include "protocol/wire.h"
#include "support/support.h"

namespace rd::e2e {
namespace {

using namespace std::chrono_literals;
using test::Process;

const std::string SECRET = "the fleet's shared secret, long enough";
const std::string PASSWORD = "пароль-флота";

// The block of README.md that starts with the line `first_line` and ends at its code fence.
std::string readme_block(const std::string& first_line) {
    std::ifstream in(std::string(RD_SOURCE_DIR) + "/README.md");
    std::string block, line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line == first_line) inside = true;
        if (inside && line.rfind("```", 0) == 0) break;
        if (inside) block += line + "\n";
    }
    return block;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// One command to HAProxy's admin socket at `path`; its whole answer.
std::string haproxy_admin(const std::string& path, const std::string& command) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    std::string answer;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string line = command + "\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
        }
    }
    ::close(fd);
    return answer;
}

// True when HAProxy counts every server of `backend` as fully healthy: as many good checks in
// a row as `fall` failures need to undo. Until then (just after HAProxy starts, or a server
// comes up) fewer failures mark a server down.
bool all_fully_up(const std::string& admin_socket, const std::string& backend) {
    std::istringstream stat(haproxy_admin(admin_socket, "show stat"));
    std::string line;
    if (!std::getline(stat, line) || line.rfind("# ", 0) != 0) return false;
    auto split = [](const std::string& text) {
        std::vector<std::string> fields;
        std::istringstream in(text);
        for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
        return fields;
    };
    const auto names = split(line.substr(2));
    auto column = [&](const std::string& name) {
        return std::size_t(std::find(names.begin(), names.end(), name) - names.begin());
    };
    const std::size_t px = column("pxname"), sv = column("svname"), rise = column("check_rise"),
                      fall = column("check_fall"), health = column("check_health");
    if (health >= names.size()) return false;
    int servers = 0;
    while (std::getline(stat, line)) {
        const auto f = split(line);
        if (f.size() <= health || f[px] != backend || f[sv] == "BACKEND") continue;
        ++servers;
        const auto number = [](const std::string& v) {
            return !v.empty() && v.find_first_not_of("0123456789") == std::string::npos
                       ? std::stoi(v)
                       : -1;
        };
        if (number(f[health]) < 0 || number(f[health]) != number(f[rise]) + number(f[fall]) - 1)
            return false;
    }
    return servers > 0;
}

// A port that is free on every one of `addresses` a moment ago, and none of `taken`, so the
// README's one port per role can stand for every node.
int port_free_on(const std::vector<std::string>& addresses, const std::vector<int>& taken = {}) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto first = Listener::bind(addresses.front(), 0);
        if (!first) continue;
        const int port = first->local_port();
        if (std::find(taken.begin(), taken.end(), port) != taken.end()) continue;
        bool all = true;
        std::vector<Listener> held;
        for (std::size_t i = 1; i < addresses.size() && all; ++i) {
            auto l = Listener::bind(addresses[i], static_cast<std::uint16_t>(port));
            if (l)
                held.push_back(std::move(*l));
            else
                all = false;
        }
        if (all) return port;
    }
    return 0;
}

// One node, as in the README's RELAY_OPTS: each on a loopback address of its own standing for
// its machine (127.0.0.11 for 10.0.0.11, …).
struct Node {
    std::string name, ip;
    std::unique_ptr<Process> proc;

    Node(const std::string& name, const std::string& ip, int port, int metrics_port, int link_port,
         const std::string& redis, const std::string& proxy)
        : name(name), ip(ip) {
        proc = std::make_unique<Process>(Process::Options{
            .argv = {test::native_bin_dir() + "/relay", "--listen", ip + ":" + std::to_string(port),
                     "--redis", redis, "--node", name, "--advertise",
                     ip + ":" + std::to_string(link_port), "--metrics",
                     ip + ":" + std::to_string(metrics_port), "--trusted-proxy", proxy},
            .env_set = {{"RELAY_NODE_SECRET", SECRET}}});
    }
    std::string out() const { return proc->stdout_text() + proc->stderr_text(); }
};

// A viewer's request through the balancer: true when the relay pairs it. A reply that does
// not come in a few seconds (a connection HAProxy gave to a node that no longer answers)
// counts as a failure.
bool viewer_pairs(const std::string& front, const std::string& id) {
    auto v = connect_tcp(front);
    if (!v || !send_msg(*v, RelayRequest{RelayRequest::Viewer{id, PASSWORD}})) return false;
    if (!v->wait_readable(3s).value_or(false)) return false;
    auto r = recv_relay_reply(*v);
    return r && r->positive();
}

// Three nodes and a redis-server, with HAProxy in front running the README's haproxy.cfg.
class FleetBehindHaProxy : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string config = readme_block("# /etc/haproxy/haproxy.cfg");
        ASSERT_NE(config.find("backend nodes"), std::string::npos) << "no haproxy.cfg in README.md";
        ASSERT_GT(redis.port(), 0);
        const std::vector<std::string> ips = {"127.0.0.11", "127.0.0.12", "127.0.0.13"};
        const int relay_port = port_free_on(ips), metrics_port = port_free_on(ips, {relay_port}),
                  link_port = port_free_on(ips, {relay_port, metrics_port}),
                  front_port = port_free_on({"127.0.0.2"});
        ASSERT_TRUE(relay_port && metrics_port && link_port && front_port);
        front = "127.0.0.2:" + std::to_string(front_port);

        // HAProxy reaches the nodes from 127.0.0.1, the balancer's address as they see it.
        for (std::size_t i = 0; i < ips.size(); ++i)
            nodes.push_back(std::make_unique<Node>("node-" + std::to_string(i + 1), ips[i],
                                                   relay_port, metrics_port, link_port,
                                                   redis.address(), "127.0.0.1"));
        for (const auto& n : nodes)
            ASSERT_TRUE(test::wait_until(
                [&] { return redis.command("EXISTS rd:node:" + n->name) == ":1"; }, 10s))
                << n->out();

        // The README's config with the test's addresses: the nodes' machines, their ports,
        // the service's address, and a stats socket in HAProxy's own folder.
        std::string cfg = replace_all(config, "10.0.0.", "127.0.0.");
        cfg = replace_all(cfg, ":6544", ":" + std::to_string(relay_port));
        cfg = replace_all(cfg, "port 9464", "port " + std::to_string(metrics_port));
        cfg = replace_all(cfg, "bind :" + std::to_string(relay_port), "bind " + front);
        cfg = replace_all(cfg, "/run/haproxy/admin.sock", admin_socket);
        ASSERT_NE(cfg.find("bind " + front), std::string::npos) << cfg;
        {
            // HAProxy's own check finds nothing to warn about (missing timeouts, say).
            const std::string checked = ::testing::TempDir() + "fleet-e2e-haproxy.cfg";
            std::ofstream(checked) << cfg;
            int status = -1;
            const std::string said =
                test::run_capture("haproxy -c -f '" + checked + "' 2>&1", &status);
            EXPECT_EQ(status, 0) << said;
            EXPECT_EQ(said.find("WARNING"), std::string::npos) << said;
        }
        // -n caps HAProxy's connections below the README's maxconn, which asks for more
        // descriptors than a test machine may grant; nothing else differs.
        haproxy = std::make_unique<test::HaProxy>(cfg, std::vector<std::string>{"-n", "2000"});
        // Every node in its steady state, as in service: fully up in HAProxy's eyes.
        ASSERT_TRUE(test::wait_until([&] { return all_fully_up(admin_socket, "nodes"); }, 30s))
            << haproxy->output() << haproxy_admin(admin_socket, "show stat");
    }

    void TearDown() override { test::run_capture("rm -rf '" + admin_dir + "'"); }

    // The node that holds `id` in the fleet's directory ("false": none).
    std::string held_by(const std::string& id) {
        const std::string r = redis.command(
            "EVAL \"return {ok=tostring(redis.call('HGET', KEYS[1], 'node'))}\" 1 rd:host:" + id);
        return r.empty() ? r : r.substr(1);
    }

    test::RedisServer redis;
    std::string admin_dir = [] {
        char tmpl[] = "/tmp/rd-fleet-e2e-XXXXXX";
        return std::string(::mkdtemp(tmpl) ? tmpl : "/tmp");
    }();
    std::string admin_socket = admin_dir + "/admin.sock";
    std::vector<std::unique_ptr<Node>> nodes;
    std::string front;
    std::unique_ptr<test::HaProxy> haproxy;
};

// A node whose network goes silent while its process lives on (SIGSTOP stands in for it: the
// node stops answering health checks and keepalives, and the kernel keeps its sockets, so
// connections to it are neither refused nor reset) is marked down by HAProxy's health check;
// HAProxy closes the connections through it, and the host's retry registers it again through
// HAProxy on another node, where a viewer pairs with it.
TEST_F(FleetBehindHaProxy, ANodeGoneSilentHasItsHostRegisteredElsewhere) {
    test::Xvfb host_x(320, 240);
    const std::string home = ::testing::TempDir() + "fleet-e2e-config";
    test::run_capture("rm -rf '" + home + "'");
    Process host(Process::Options{
        .argv = {test::native_bin_dir() + "/host", "--server", front, "--password", PASSWORD},
        .env_set = {{"DISPLAY", host_x.display()}, {"XDG_CONFIG_HOME", home}}});
    std::smatch m;
    std::string banner;
    ASSERT_TRUE(test::wait_until(
        [&] {
            banner = host.stdout_text();
            return std::regex_search(banner, m, std::regex("ваш ID: ([0-9]{9})"));
        },
        30s))
        << banner << host.stderr_text() << haproxy->output();
    const std::string id = m[1].str();

    // The directory says which node holds the host.
    Node* holder = nullptr;
    auto node_named = [&](const std::string& name) -> Node* {
        for (const auto& n : nodes)
            if (n->name == name) return n.get();
        return nullptr;
    };
    ASSERT_TRUE(
        test::wait_until([&] { return (holder = node_named(held_by(id))) != nullptr; }, 30s))
        << host.stdout_text() << haproxy->output();

    ASSERT_EQ(::kill(holder->proc->pid(), SIGSTOP), 0);
    const auto silent_since = std::chrono::steady_clock::now();

    // The bound: marked down after 3 failed checks 2 s apart, each waiting up to 2 s (12 s),
    // the host's 3 s pause before it connects again, and slack for a loaded machine.
    const auto bound = 30s;
    Node* next = nullptr;
    const bool moved = test::wait_until(
        [&] {
            next = node_named(held_by(id));
            return next != nullptr && next != holder;
        },
        bound, 100ms);
    std::string all_out =
        "host:\n" + host.stdout_text() + host.stderr_text() + "haproxy:\n" + haproxy->output();
    ASSERT_TRUE(moved) << "the host was not registered on another node within " << bound.count()
                       << " s\n"
                       << all_out;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        bound - (std::chrono::steady_clock::now() - silent_since));
    EXPECT_TRUE(test::wait_until([&] { return viewer_pairs(front, id); },
                                 std::max(left, std::chrono::milliseconds(1)), 500ms))
        << next->name << ":\n"
        << next->out() << all_out;
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - silent_since).count();
    std::cout << "node silent to viewer paired elsewhere: " << took << " s\n";
}

// Connections that HAProxy gives to a node that has just died, before its health checks mark
// it down, are retried on another node: every client gets its answer.
TEST_F(FleetBehindHaProxy, ConnectionsToANodeThatJustDiedGoToAnother) {
    nodes[0]->proc->kill();
    ASSERT_TRUE(nodes[0]->proc->wait(5s));
    // At once and all together, so that some are given to the dead node (leastconn spreads
    // connections that are open at the same time).
    std::vector<Stream> clients;
    for (int i = 0; i < 9; ++i) {
        auto c = connect_tcp(front);
        ASSERT_TRUE(c) << describe(c.error());
        const std::string id = "burst-" + std::to_string(i);
        ASSERT_TRUE(send_msg(
            *c, RelayRequest{RelayRequest::Host{id, PASSWORD, "ПК", "linux x86_64", "0.2.0"}}));
        clients.push_back(std::move(*c));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(clients[i].wait_readable(10s).value_or(false)) << haproxy->output();
        auto r = recv_relay_reply(clients[i]);
        ASSERT_TRUE(r) << describe(r.error()) << haproxy->output();
        EXPECT_EQ(r->tag, RelayReply::Tag::Accepted) << r->reason;
    }
}

}  // namespace
}  // namespace rd::e2e
