// The `relay` program itself: its banner, serving on the port it names, and start-up failures.
#include <gtest/gtest.h>

#include "platform/net.h"
#include "protocol/wire.h"
#include "support/support.h"

namespace rd {
namespace {

using namespace std::chrono_literals;

std::string relay_path() { return test::native_bin_dir() + "/relay"; }

// The port named by the banner "RELAY: слушаю 127.0.0.1:{port}", once it is printed.
std::optional<std::uint16_t> banner_port(test::Process& p) {
    const std::string prefix = "RELAY: слушаю 127.0.0.1:";
    std::optional<std::uint16_t> port;
    test::wait_until(
        [&] {
            const std::string out = p.stdout_text();
            const auto at = out.find(prefix);
            const auto eol = at == std::string::npos ? at : out.find('\n', at);
            if (eol == std::string::npos) return false;
            port = static_cast<std::uint16_t>(
                std::stoi(out.substr(at + prefix.size(), eol - at - prefix.size())));
            return true;
        },
        10s);
    return port;
}

TEST(RelayProgram, ServesOnThePortItAnnouncesAndNeverPrintsPasswords) {
    test::Process relay({.argv = {relay_path(), "--listen", "127.0.0.1:0"}});
    auto port = banner_port(relay);
    ASSERT_TRUE(port) << relay.stdout_text() << relay.stderr_text();
    const std::string address = "127.0.0.1:" + std::to_string(*port);

    auto host = connect_tcp(address);
    ASSERT_TRUE(host) << describe(host.error());
    ASSERT_TRUE(send_msg(*host, RelayRequest{RelayRequest::Host{"555000111", "тайна-42", "ПК",
                                                                "windows x86_64", "0.2.0"}}));
    auto accepted = recv_relay_reply(*host);
    ASSERT_TRUE(accepted) << describe(accepted.error());
    EXPECT_EQ(accepted->tag, RelayReply::Tag::Accepted);

    auto viewer = connect_tcp(address);
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(send_msg(*viewer, RelayRequest{RelayRequest::Viewer{"555000111", "не-та-тайна"}}));
    auto refused = recv_relay_reply(*viewer);
    ASSERT_TRUE(refused) << describe(refused.error());
    EXPECT_EQ(refused->tag, RelayReply::Tag::Refused);
    EXPECT_EQ(refused->reason, "неверный пароль");

    ASSERT_TRUE(test::wait_until(
        [&] { return relay.stdout_text().find("неверный пароль") != std::string::npos; }, 5s));
    const std::string out = relay.stdout_text();
    EXPECT_NE(out.find("RELAY: устройство 555000111 зарегистрировано (127.0.0.1:"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("тайна"), std::string::npos) << out;
    EXPECT_EQ(relay.stderr_text(), "");
}

TEST(RelayProgram, StartUpFailureIsAnErrorLineAndStatusOne) {
    auto taken = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(taken) << describe(taken.error());
    const std::string busy = "127.0.0.1:" + std::to_string(taken->local_port());
    for (const std::string& listen : {busy, std::string("not-an-address")}) {
        SCOPED_TRACE(listen);
        test::Process relay({.argv = {relay_path(), "--listen", listen}});
        EXPECT_EQ(relay.wait(10s), 1);
        EXPECT_EQ(relay.stderr_text().rfind("Error: ", 0), 0u) << relay.stderr_text();
        EXPECT_EQ(relay.stdout_text(), "");
    }
}

}  // namespace
}  // namespace rd
