// Peers waiting for accept, through the exported API only, so that the Windows
// build runs these too: the TCP cap, pending connections whose peer left, UDP
// senders turned away at the cap, and the cap on peers held (RO_maxPeers).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ravlin/ravlin.h"
#include "support/hosts.h"
#include "support/names.h"
#include "support/plain_peer.h"
#include "support/private_network.h"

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
    const ravlin::test::PrivateNetwork network;  // counted peers: none of another process
    Hosts hosts;
    Host& server = hosts.make(false, true);
    ASSERT_EQ(SetRavlinOption(server.mgr, RO_maxPending, 1), 1);
    Host& first = hosts.make(false, false);
    Host& second = hosts.make(false, false);
    SocketPtr admitted = hosts.connect(first, server.port);
    // Only the first hello is answered: its answer arrives as an empty message.
    char none[1];
    ASSERT_TRUE(hosts.pump_until([&] { return admitted->get_message(none, 1) == 0; }));
    // A pending peer that sent a message keeps its place (one that sent only
    // hellos would give it to the newcomer).
    ASSERT_TRUE(put(admitted.get(), "data"));
    hosts.pump_until([] { return false; }, 0.1);
    SocketPtr refused = hosts.connect(second, server.port);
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
    const ravlin::test::PrivateNetwork network;  // counted peers: none of another process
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

// A host with RO_maxPending 4 full of senders that said nothing but hello: a
// newcomer takes the place of the oldest of them instead of waiting out their
// time-out; senders that also sent a message keep their places.
TEST(Admission, AtTheUdpCapANewcomerTakesTheSlotOfAHelloOnlyPeer) {
    const ravlin::test::PrivateNetwork network;  // counted peers: none of another process
    for (bool sentData : {false, true}) {
        SCOPED_TRACE(sentData ? "pending peers sent data" : "pending peers sent only hellos");
        Hosts hosts;
        Host& server = hosts.make(false, true);
        ASSERT_EQ(SetRavlinOption(server.mgr, RO_maxPending, 4), 1);
        std::vector<std::unique_ptr<ravlin::test::PlainSocket>> squatters;
        for (int i = 0; i < 4; ++i) {
            squatters.push_back(
                std::make_unique<ravlin::test::PlainSocket>(ravlin::test::PlainSocket::udp()));
            ASSERT_NE(squatters.back()->bind_loopback(), 0);
            ASSERT_TRUE(squatters.back()->send_to("", server.port));
            ASSERT_TRUE(hosts.pump_until([&] { return pending(server) == unsigned(i) + 1; }));
            if (sentData) {
                ASSERT_TRUE(squatters.back()->send_to("data", server.port));
            }
        }
        hosts.pump_until([] { return false; }, 0.1);
        Host& client = hosts.make(false, false);
        SocketPtr good = hosts.connect(client, server.port);
        char none[1];
        const bool answered =
            hosts.pump_until([&] { return good->get_message(none, 1) == 0; }, 1.0);
        EXPECT_EQ(answered, !sentData);
        EXPECT_EQ(pending(server), 4u);
        EXPECT_EQ(info_of(server).admissionsRefused > 0, sentData);
        ISocket* taken[4];
        const int n = server.mgr->accept(taken, 4);
        EXPECT_EQ(n, 4);
        for (int i = 0; i < n; ++i) hosts.own(taken[i]);
    }
}

// A poll takes new peers in and returns after that cycle, so that the host
// can accept them at once instead of at the end of the poll's time-out.
TEST(Admission, APollThatTakesPeersInReturnsForTheHostToAcceptThem) {
    const ravlin::test::PrivateNetwork network;  // counted peers: none of another process
    for (bool reliable : {true, false}) {
        SCOPED_TRACE(reliable ? "TCP" : "UDP");
        Hosts hosts;
        Host& server = hosts.make(reliable, true);
        Host& client = hosts.make(reliable, false);
        ISocket* s = nullptr;
        ASSERT_EQ(ConnectRavlin(client.mgr, "127.0.0.1", server.port, 0, &s), 1);
        SocketPtr socket = hosts.own(s);
        if (!reliable) client.poll(0.0);  // sends the hello
        const auto start = std::chrono::steady_clock::now();
        ISocket* active[4];
        server.mgr->poll(10.0, active, 4);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        ISocket* taken = nullptr;
        ASSERT_EQ(server.mgr->accept(&taken, 1), 1);
        SocketPtr peer = hosts.own(taken);
    }
}

// A storm of connections that send half a frame and reset, against a host
// that accepts after every poll with a small array: no poll takes in more
// than half the connections its array could list closes of, so the closes
// keep ahead of the new connections; every storm peer the host got
// is still listed closed in an array, a good peer's echoes keep coming, and
// once the storm ends nothing is held.
TEST(Admission, AResetStormIsTakenInNoFasterThanTheArrayCanListItsCloses) {
    constexpr int kStorm = 40;
    constexpr int kMaxActive = 4;
    Hosts hosts;
    Host& server = hosts.make(true, true);
    Host& client = hosts.make(true, false);
    SocketPtr good = hosts.connect(client, server.port);
    SocketPtr goodPeer = hosts.accept_one(server);
    ASSERT_NE(goodPeer, nullptr);
    std::vector<ravlin::test::PlainSocket> storm;
    for (int i = 0; i < kStorm; ++i) {
        storm.push_back(ravlin::test::PlainSocket::tcp());
        ASSERT_TRUE(storm.back().connect(server.port));
        ASSERT_TRUE(storm.back().send_all(std::string(1, '\0')));
    }
    for (ravlin::test::PlainSocket& p : storm) p.reset();

    std::vector<SocketPtr> taken;
    std::set<ISocket*> toldClosed;
    int echoes = 0;
    ASSERT_TRUE(put(good.get(), "ping"));
    for (int round = 0; round < 400; ++round) {
        server.poll(0.01, kMaxActive);
        for (ISocket* s : server.active) {
            if (s == goodPeer.get()) {
                for (const std::string& m : take_messages(s)) EXPECT_TRUE(put(s, m));
            } else if (s->is_closed()) {
                toldClosed.insert(s);
            }
        }
        ISocket* got[64];
        const int n = server.mgr->accept(got, 64);
        EXPECT_LE(n, kMaxActive / 2) << "round " << round;
        for (int i = 0; i < n; ++i) taken.push_back(hosts.own(got[i]));
        client.poll(0.0);
        if (!take_messages(good.get()).empty()) {
            ++echoes;
            ASSERT_TRUE(put(good.get(), "ping"));
        }
        if (echoes >= 10 && toldClosed.size() == taken.size() && pending(server) == 0 &&
            info_of(server).peers == 1)
            break;
    }
    EXPECT_GE(echoes, 10);
    EXPECT_EQ(toldClosed.size(), taken.size()) << "storm peers handed out but never listed closed";
    EXPECT_EQ(pending(server), 0u);
    EXPECT_EQ(info_of(server).peers, 1u);
    EXPECT_FALSE(goodPeer->is_closed());
}

}  // namespace
