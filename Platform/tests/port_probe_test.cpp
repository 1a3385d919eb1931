/*
 * Exercises isLoopbackPortInUse(port, ipv6), which reports whether a TCP port on one family's
 * loopback address is taken. Helpers bind, and optionally listen, on a kernel-chosen loopback
 * port, or connect to one. The parameterised suite runs every check for IPv4 (false) and IPv6
 * (true) and skips a family whose loopback cannot be bound. A listening or connected socket counts
 * as in use, a closed or merely bound one does not, the two families are kept apart, and
 * out-of-range ports are never in use.
 */
#include "platform/port_probe.h"
#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qo::platform;

namespace {

// A socket bound to the loopback address of one family on a free port.
struct Bound {
    UniqueFd fd;
    // Holds the port in host byte order, read back with getsockname because the bind asks for port
    // 0.
    int port = 0;
};

// The zeroed address asks for port 0, so the kernel picks a free port. listenToo=false leaves the
// socket bound only, and any failed step returns false without touching out.
bool bindLoopback(bool ipv6, Bound* out, bool listenToo = true) {
    UniqueFd fd(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
        int only = 1;
        // IPV6_V6ONLY limits the socket to ::1 and keeps it off IPv4, so the cross-family check
        // sees only one family busy.
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    // getsockname overwrites ss with the bound address, so the kernel-chosen port can be read from
    // it; len goes in as the family's address size.
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        (listenToo && listen(fd.get(), 4) != 0) ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return false;
    out->fd = std::move(fd);
    out->port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return true;
}

// Connects a fresh socket to the given loopback family and port; out receives the socket only on
// success.
bool connectTo(bool ipv6, int port, Bound* out) {
    UniqueFd fd(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    }
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
        return false;
    out->fd = std::move(fd);
    return true;
}

class PortProbe : public ::testing::TestWithParam<bool> {
protected:
    // Tries a throwaway loopback bind of the instance's family first; if that fails, the test is
    // skipped rather than failed, for example on a host without IPv6.
    void SetUp() override {
        Bound probe;
        if (!bindLoopback(GetParam(), &probe))
            GTEST_SKIP() << "no loopback for this family here";
    }
};

} // namespace

TEST_P(PortProbe, ListeningPortIsInUseOnlyForItsFamily) {
    const bool ipv6 = GetParam();
    Bound listener;
    ASSERT_TRUE(bindLoopback(ipv6, &listener));
    EXPECT_TRUE(isLoopbackPortInUse(listener.port, ipv6));
    EXPECT_FALSE(isLoopbackPortInUse(listener.port, !ipv6));
}

// When the listener's scope ends its socket closes, so the port must read as free. A socket that
// is bound but neither listening nor connected must read as free too.
TEST_P(PortProbe, ClosedOrMerelyBoundPortIsFree) {
    const bool ipv6 = GetParam();
    int port;
    {
        Bound listener;
        ASSERT_TRUE(bindLoopback(ipv6, &listener));
        port = listener.port;
    }
    EXPECT_FALSE(isLoopbackPortInUse(port, ipv6));
    Bound boundOnly; // neither listening nor connected
    ASSERT_TRUE(bindLoopback(ipv6, &boundOnly, false));
    EXPECT_FALSE(isLoopbackPortInUse(boundOnly.port, ipv6));
}

// The listener is closed before the probe, yet the accepted socket keeps the server port busy. The
// client's ephemeral port, read with getsockname, must be busy as well.
TEST_P(PortProbe, EstablishedConnectionsKeepBothEndsInUse) {
    const bool ipv6 = GetParam();
    Bound client;
    Bound served;
    int port;
    {
        Bound listener;
        ASSERT_TRUE(bindLoopback(ipv6, &listener));
        port = listener.port;
        ASSERT_TRUE(connectTo(ipv6, port, &client));
        served.fd.reset(accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(served.fd.valid());
    }
    // The listener is gone; the accepted connection still holds the port.
    EXPECT_TRUE(isLoopbackPortInUse(port, ipv6));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ASSERT_EQ(getsockname(client.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
    int clientPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    EXPECT_TRUE(isLoopbackPortInUse(clientPort, ipv6));
}

// The name generator gives readable instance names, for example
// Families/PortProbe.ListeningPortIsInUseOnlyForItsFamily/IPv6.
INSTANTIATE_TEST_SUITE_P(Families, PortProbe, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST(PortProbeRange, PortsOutsideTheRangeAreNeverInUse) {
    // Values 0, -1, 65536 and 1 << 20 (1048576) all lie outside 1..65535 and must read as free for
    // both families; 65536 would become 0 if cut to 16 bits.
    for (int port : {0, -1, 65536, 1 << 20}) {
        EXPECT_FALSE(isLoopbackPortInUse(port, false)) << port;
        EXPECT_FALSE(isLoopbackPortInUse(port, true)) << port;
    }
}
