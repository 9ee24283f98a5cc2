#include "loopback.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace rd::test {

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(step);
    }
}

Listener loopback_listener() {
    EXPECT_TRUE(init_sockets());
    auto l = Listener::bind("127.0.0.1", 0);
    EXPECT_TRUE(l) << l.error().message;
    return l ? std::move(*l) : Listener{};
}

std::string address_of(const Listener& l) { return "127.0.0.1:" + std::to_string(l.local_port()); }

StreamPair loopback_pair() {
    Listener l = loopback_listener();
    auto client = connect_tcp(address_of(l));
    EXPECT_TRUE(client) << client.error().message;
    if (!client) return {};
    auto server = l.accept();
    EXPECT_TRUE(server) << server.error().message;
    if (!server) return {};
    EXPECT_TRUE(client->set_nodelay(true));
    EXPECT_TRUE(server->set_nodelay(true));
    return {std::move(*client), std::move(*server)};
}

bool closed_within(Stream& s, std::chrono::milliseconds timeout) {
    auto reader = s.duplicate();
    if (!reader) return false;
    auto done = std::async(std::launch::async, [r = std::move(*reader)]() mutable {
        char buf[4096];
        for (;;) {
            auto n = r.read_some(buf, sizeof buf);
            if (!n || *n == 0) return;
        }
    });
    if (done.wait_for(timeout) == std::future_status::ready) return true;
    s.shutdown_both();
    done.wait();
    return false;
}

}  // namespace rd::test
