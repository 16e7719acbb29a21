// Peers waiting for accept, through the exported API only, so that the Windows
// build runs these too: the TCP cap, pending connections whose peer left, UDP
// senders turned away at the cap, and the cap on peers held (RO_maxPeers).
#include <gtest/gtest.h>

#include <vector>

#include "ravlin/ravlin.h"
#include "support/hosts.h"
#include "support/names.h"

namespace {

RavlinManagerInfo info_of(Host& host) {
    RavlinManagerInfo info{};
    info.size = sizeof info;
    EXPECT_EQ(GetRavlinManagerInfo(host.mgr, &info), 1);
    return info;
}

unsigned pending(Host& host) {
    return info_of(host).pending;
}

TEST(Admission, TcpConnectionsBeyondTheCapWaitUntilTheHostAccepts) {
    constexpr int kClients = 7;
    Hosts hosts;
    Host& server = hosts.make(true, true);
    Host& client = hosts.make(true, false);
    ASSERT_EQ(SetRavlinOption(server.mgr, RO_maxPending, 3), 1);
    std::vector<SocketPtr> connected, accepted;
    for (int i = 0; i < kClients; ++i) connected.push_back(hosts.connect(client, server.port));

    while (accepted.size() < kClients) {
        ASSERT_TRUE(hosts.pump_until(
            [&] { return pending(server) == std::min<unsigned>(3, kClients - accepted.size()); }));
        // Polling on at the cap takes no one more in.
        server.poll(0.05);
        EXPECT_LE(pending(server), 3u);
        ISocket* taken[8];
        int n = server.mgr->accept(taken, 8);
        ASSERT_GT(n, 0);
        for (int i = 0; i < n; ++i) accepted.push_back(hosts.own(taken[i]));
    }
    EXPECT_EQ(accepted.size(), static_cast<std::size_t>(kClients));
}

TEST(Admission, PendingTcpConnectionsWhosePeerLeftAreFreed) {
    Hosts hosts;
    Host& server = hosts.make(true, true);
    Host& client = hosts.make(true, false);
    std::vector<SocketPtr> connected;
    for (int i = 0; i < 5; ++i) connected.push_back(hosts.connect(client, server.port));
    ASSERT_TRUE(hosts.pump_until([&] { return pending(server) == 5; }));
    connected.clear();
    EXPECT_TRUE(hosts.pump_until([&] { return pending(server) == 0; }, 3.0));
}

TEST(Admission, UdpSendersBeyondTheCapAreCountedAndNotAnswered) {
    Hosts hosts;
    Host& server = hosts.make(false, true);
    ASSERT_EQ(SetRavlinOption(server.mgr, RO_maxPending, 1), 1);
    Host& first = hosts.make(false, false);
    Host& second = hosts.make(false, false);
    SocketPtr admitted = hosts.connect(first, server.port);
    SocketPtr refused = hosts.connect(second, server.port);
    // Only the first hello is answered: its answer arrives as an empty message.
    char none[1];
    ASSERT_TRUE(hosts.pump_until([&] { return admitted->get_message(none, 1) == 0; }));
    EXPECT_TRUE(hosts.pump_until([&] { return info_of(server).admissionsRefused > 0; }));
    hosts.pump_until([] { return false; }, 0.2);
    EXPECT_EQ(pending(server), 1u);
    EXPECT_LT(refused->get_message(none, 1), 0);
    ISocket* taken = nullptr;
    ASSERT_EQ(server.mgr->accept(&taken, 1), 1);
    SocketPtr peer = hosts.own(taken);
}

// With RO_maxPeers 2 a third peer is not taken in while two are held, over TCP
// (it waits in the backlog) and UDP (its hello goes unanswered and is
// repeated); once the host deletes one, the third gets in.
TEST(Admission, PeersBeyondTheHeldCapWaitUntilAHeldOneLeaves) {
    for (bool reliable : {true, false}) {
        SCOPED_TRACE(reliable ? "TCP" : "UDP");
        Hosts hosts;
        Host& server = hosts.make(reliable, true);
        EXPECT_EQ(SetRavlinOption(server.mgr, RO_maxPeers, 1.5), -1);
        EXPECT_EQ(SetRavlinOption(server.mgr, RO_maxPeers, -1), -1);
        ASSERT_EQ(SetRavlinOption(server.mgr, RO_maxPeers, 2), 1);
        std::vector<SocketPtr> clients, held;
        for (int i = 0; i < 3; ++i) {
            // One client manager each: a UDP peer is its manager's address.
            clients.push_back(hosts.connect(hosts.make(reliable, false), server.port));
        }
        auto take = [&] {
            ISocket* taken[4];
            int n = server.mgr->accept(taken, 4);
            for (int i = 0; i < n; ++i) held.push_back(hosts.own(taken[i]));
            return held.size() == 2;
        };
        ASSERT_TRUE(hosts.pump_until(take));
        // Polling on at the cap takes the third in neither as pending nor as a peer.
        hosts.pump_until([&] { return take() && held.size() > 2; }, 0.5);
        EXPECT_EQ(held.size(), 2u);
        EXPECT_EQ(pending(server), 0u);
        EXPECT_EQ(info_of(server).peers, 2u);

        held.erase(held.begin());
        EXPECT_TRUE(hosts.pump_until([&] { return take() || held.size() == 2; }));
        EXPECT_EQ(held.size(), 2u);
    }
}

}  // namespace
