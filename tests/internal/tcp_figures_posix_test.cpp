// The system's TCP figures of a loopback connection, where the system gives
// them (Linux TCP_INFO): every figure Ravlin takes from it is filled.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "ravlin/ravlin.h"
#include "support/hosts.h"

namespace {

using namespace ravlin::test;

TEST(TcpFigures, ALoopbackConnectionHasThemAll) {
    Hosts hosts;
    Host& s = hosts.make(true, true);
    Host& c = hosts.make(true, false);
    SocketPtr local = hosts.connect(c, s.port);
    SocketPtr remote = hosts.accept_one(s);
    ASSERT_NE(remote, nullptr);
    int sent = 0;
    int got = 0;
    ASSERT_TRUE(hosts.pump_until([&] {
        while (sent < 50 && put(local.get(), std::string(1000, 'x'))) ++sent;
        got += static_cast<int>(take_messages(remote.get()).size());
        return got == 50;
    }));
    RavlinSocketInfo i{};
    i.size = sizeof i;
    ASSERT_EQ(GetRavlinSocketInfo(local.get(), &i), 1);
    ravlin::platform::TcpFigures probe;
    const bool known = ravlin::platform::tcp_figures(
        static_cast<ravlin::platform::Handle>(ravlin::platform::kNoHandle), &probe);
    EXPECT_FALSE(known);  // no figures of a handle that is none
    if (i.roundTripTime == -1) GTEST_SKIP() << "this system gives no TCP figures";
    EXPECT_GT(i.roundTripTime, 0.0);
    EXPECT_LT(i.roundTripTime, 0.2);
    EXPECT_GE(i.roundTripVariance, 0.0);
    EXPECT_GE(i.packetsSent, 10);  // 50 000 bytes in segments of at most 64 KiB
    // Known, and no more than was sent: a loaded machine may retransmit even on loopback.
    EXPECT_GE(i.packetsRetransmitted, 0);
    EXPECT_LE(i.packetsRetransmitted, i.packetsSent);
    EXPECT_GT(i.congestionWindow, 1000);
    EXPECT_GE(i.bytesInFlight, 0);
    EXPECT_EQ(i.packetsLost, -1);
}

}  // namespace
