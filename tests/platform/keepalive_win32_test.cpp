// The keepalive setter on a real Winsock socket: the timers and the probe count read back
// as set (Windows 10 1709 and later). Wine 8 knows none of the three per-socket options,
// neither to set nor to read: there the setter must still succeed through its fallback
// (SIO_KEEPALIVE_VALS) with keepalive on, and the read-back is skipped.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/net.h"

namespace rd {
namespace {

// Their values in the Windows SDK's ws2ipdef.h; mingw-w64 10 lacks them.
constexpr int OPT_TCP_KEEPIDLE = 3;
constexpr int OPT_TCP_KEEPCNT = 16;
constexpr int OPT_TCP_KEEPINTVL = 17;

// The option's value, or -1 when the system does not know it.
int option(SOCKET s, int level, int name) {
    DWORD value = 0;
    int len = sizeof value;
    if (getsockopt(s, level, name, reinterpret_cast<char*>(&value), &len) != 0) {
        EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT) << "option " << name;
        return -1;
    }
    return static_cast<int>(value);
}

TEST(SocketKeepalive, TimersAndProbeCountReadBack) {
    ASSERT_TRUE(init_sockets());
    auto listener = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    auto stream = connect_tcp("127.0.0.1:" + std::to_string(listener->local_port()));
    ASSERT_TRUE(stream);
    for (const KeepaliveTimes t :
         {KeepaliveTimes{std::chrono::seconds(5), std::chrono::seconds(2), 3},
          KeepaliveTimes{std::chrono::seconds(30), std::chrono::seconds(10), 4}}) {
        ASSERT_TRUE(stream->set_keepalive(t));
        const auto s = static_cast<SOCKET>(stream->native());
        EXPECT_EQ(option(s, SOL_SOCKET, SO_KEEPALIVE), 1);
        if (option(s, IPPROTO_TCP, OPT_TCP_KEEPIDLE) == -1)
            GTEST_SKIP() << "this Winsock cannot read the keepalive timers back";
        EXPECT_EQ(option(s, IPPROTO_TCP, OPT_TCP_KEEPIDLE), t.idle.count());
        EXPECT_EQ(option(s, IPPROTO_TCP, OPT_TCP_KEEPINTVL), t.interval.count());
        EXPECT_EQ(option(s, IPPROTO_TCP, OPT_TCP_KEEPCNT), t.probes);
    }
}

}  // namespace
}  // namespace rd
