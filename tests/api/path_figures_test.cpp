// The path figures of RavlinSocketInfo: known for an open TCP connection where
// the system gives them, -1 for plain UDP, a connecting and a closed socket.
#include <gtest/gtest.h>

#include <string>

#include "ravlin/ravlin.h"
#include "support/hosts.h"
#include "support/plain_peer.h"

namespace {

using namespace ravlin::test;

RavlinSocketInfo info_of(ISocket* s) {
    RavlinSocketInfo info{};
    info.size = sizeof info;
    EXPECT_EQ(GetRavlinSocketInfo(s, &info), 1);
    return info;
}

void expect_unknown(const RavlinSocketInfo& i) {
    EXPECT_EQ(i.roundTripTime, -1.0);
    EXPECT_EQ(i.roundTripVariance, -1.0);
    EXPECT_EQ(i.packetsSent, -1);
    EXPECT_EQ(i.packetsLost, -1);
    EXPECT_EQ(i.packetsRetransmitted, -1);
    EXPECT_EQ(i.congestionWindow, -1);
    EXPECT_EQ(i.bytesInFlight, -1);
}

// A pair that has traded `rounds` messages each way.
struct Traded {
    Traded(bool reliable, int rounds) {
        Host& s = hosts.make(reliable, true);
        Host& c = hosts.make(reliable, false);
        local = hosts.connect(c, s.port);
        remote = hosts.accept_one(s);
        for (int i = 0; i < rounds && remote != nullptr; ++i) {
            put(local.get(), "ping " + std::to_string(i));
            hosts.pump_until([&] { return !take_messages(remote.get()).empty(); });
            put(remote.get(), "pong " + std::to_string(i));
            hosts.pump_until([&] { return !take_messages(local.get()).empty(); });
        }
    }
    Hosts hosts;
    SocketPtr local;
    SocketPtr remote;
};

TEST(PathFigures, PlainUdpKnowsNone) {
    Traded t(false, 5);
    ASSERT_NE(t.remote, nullptr);
    expect_unknown(info_of(t.local.get()));
    expect_unknown(info_of(t.remote.get()));
}

// Where the system gives a figure, it is one of a live loopback connection.
TEST(PathFigures, AnOpenTcpConnectionGivesTheSystemsFigures) {
    Traded t(true, 20);
    ASSERT_NE(t.remote, nullptr);
    for (ISocket* s : {t.local.get(), t.remote.get()}) {
        const RavlinSocketInfo i = info_of(s);
        // -1, or a figure of a live loopback connection.
        auto within = [](double v, double low, double high) {
            return v == -1 || (v >= low && v <= high);
        };
        EXPECT_TRUE(within(i.roundTripTime, 0.0, 0.5)) << i.roundTripTime;
        EXPECT_TRUE(within(i.roundTripVariance, 0.0, 0.5)) << i.roundTripVariance;
        EXPECT_TRUE(within(static_cast<double>(i.packetsSent), 20, 1e9)) << i.packetsSent;
        EXPECT_TRUE(within(static_cast<double>(i.packetsRetransmitted), 0, 1e9));
        EXPECT_TRUE(within(static_cast<double>(i.congestionWindow), 1, 1e12));
        EXPECT_TRUE(within(static_cast<double>(i.bytesInFlight), 0, 1e12));
        EXPECT_EQ(i.packetsLost, -1);
    }
}

TEST(PathFigures, AConnectingOrClosedTcpSocketKnowsNone) {
    Unanswered silent;
    ASSERT_NE(silent.port, 0) << "no listener with a full backlog";
    Hosts hosts;
    Host& c = hosts.make(true, false);
    ISocket* raw = nullptr;
    ASSERT_EQ(ConnectRavlin(c.mgr, "127.0.0.1", silent.port, 2.0, &raw), 1);
    SocketPtr waiting = hosts.own(raw);
    ASSERT_EQ(info_of(waiting.get()).state, RS_connecting);
    expect_unknown(info_of(waiting.get()));

    Traded t(true, 1);
    ASSERT_NE(t.remote, nullptr);
    t.remote.reset();
    ASSERT_TRUE(t.hosts.pump_until([&] { return t.local->is_closed(); }));
    expect_unknown(info_of(t.local.get()));
}

// A record of the old size is filled no further: the path figures are left alone.
TEST(PathFigures, AnOlderRecordSizeLeavesThemAlone) {
    Traded t(true, 1);
    ASSERT_NE(t.remote, nullptr);
    RavlinSocketInfo info{};
    info.size = offsetof(RavlinSocketInfo, roundTripTime);
    info.roundTripTime = 7.0;
    info.bytesInFlight = 7;
    ASSERT_EQ(GetRavlinSocketInfo(t.local.get(), &info), 1);
    EXPECT_EQ(info.roundTripTime, 7.0);
    EXPECT_EQ(info.bytesInFlight, 7);
    EXPECT_EQ(info.state, RS_open);
}

}  // namespace
