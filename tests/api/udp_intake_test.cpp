// A UDP host whose array (maxActive) is much smaller than the peers that talk
// to it, polled every 10 ms as a host with other work does: every datagram is
// still taken in within its poll, its sender's silence ends then, and the
// peers the array had no room for are listed by the next calls. So no peer
// that keeps sending is timed out because the host was slow to be told.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ravlin/ravlin.h"
#include "support/hosts.h"
#include "support/names.h"
#include "support/plain_peer.h"
#include "support/private_network.h"

namespace {

using ravlin::test::PlainSocket;
using Clock = std::chrono::steady_clock;

TEST(UdpIntake, PeersBeyondTheArrayAreHeardAndNeverTimedOut) {
    const ravlin::test::PrivateNetwork network;  // counted peers: none of another process
    constexpr int kPeers = 120;
    constexpr int kMaxActive = 2;
    Hosts hosts;
    Host& server = hosts.make(false, true, [](RavlinSettings& s) { s.peerTimeout = 0.4; });
    std::vector<std::unique_ptr<PlainSocket>> clients;
    for (int i = 0; i < kPeers; ++i) {
        clients.push_back(std::make_unique<PlainSocket>(PlainSocket::udp()));
        ASSERT_NE(clients.back()->bind_loopback(), 0);
    }
    // Each client's hello, until all of them are held (a hello may be lost).
    std::vector<SocketPtr> held;
    const auto setupEnd = Clock::now() + std::chrono::seconds(5);
    auto lastHello = setupEnd - std::chrono::seconds(10);
    while (held.size() < kPeers && Clock::now() < setupEnd) {
        if (Clock::now() - lastHello >= std::chrono::milliseconds(300)) {
            lastHello = Clock::now();
            for (auto& c : clients) c->send_to("", server.port);
        }
        server.poll(0.01);
        ISocket* taken[kPeers];
        const int n = server.mgr->accept(taken, kPeers);
        for (int i = 0; i < n; ++i) held.push_back(hosts.own(taken[i]));
    }
    ASSERT_EQ(held.size(), static_cast<std::size_t>(kPeers));

    // Every client sends every 0.1 s; the host polls with room for two, then
    // does other work for 10 ms, and takes the messages of what it was told of.
    std::map<ISocket*, int> heard;
    std::vector<ISocket*> active(kMaxActive);
    const auto start = Clock::now();
    auto lastSend = start - std::chrono::seconds(1);
    char message[64];
    while (Clock::now() - start < std::chrono::milliseconds(2500)) {
        if (Clock::now() - lastSend >= std::chrono::milliseconds(100)) {
            lastSend = Clock::now();
            for (auto& c : clients) c->send_to("ping", server.port);
        }
        const int n = server.mgr->poll(0.0, active.data(), kMaxActive);
        ASSERT_LE(n, kMaxActive);
        for (int i = 0; i < n; ++i) {
            while (active[static_cast<std::size_t>(i)]->get_message(message, sizeof message) > 0) {
                ++heard[active[static_cast<std::size_t>(i)]];
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int timedOut = 0;
    for (const SocketPtr& p : held) timedOut += p->is_closed() ? 1 : 0;
    EXPECT_EQ(timedOut, 0) << "peers that kept sending were timed out";
    EXPECT_EQ(server.errors.count(EA_session, EO_peerTimedOut), 0);
    EXPECT_EQ(heard.size(), static_cast<std::size_t>(kPeers)) << "peers were never listed";
}

// The keep-alives of many peers fall due together, and a host with a small
// array sends to a few of them a call: a keep-alive waiting for its turn counts
// as sent, so each peer gets one per interval, not one per poll it waited.
TEST(UdpIntake, AKeepAliveWaitingForItsTurnIsNotQueuedAgain) {
    const ravlin::test::PrivateNetwork network;  // counted peers: none of another process
    constexpr int kPeers = 40;
    constexpr int kMaxActive = 2;
    constexpr double kInterval = 0.2;
    constexpr double kSeconds = 1.2;
    Hosts hosts;
    Host& server = hosts.make(false, true, [](RavlinSettings& s) {
        s.peerTimeout = 0;
        s.keepAliveInterval = kInterval;
    });
    std::vector<std::unique_ptr<PlainSocket>> clients;
    for (int i = 0; i < kPeers; ++i) {
        clients.push_back(std::make_unique<PlainSocket>(PlainSocket::udp()));
        ASSERT_NE(clients.back()->bind_loopback(), 0);
        ASSERT_TRUE(clients.back()->send_to("", server.port));
    }
    std::vector<SocketPtr> held;
    for (int i = 0; i < 200 && held.size() < kPeers; ++i) {
        server.poll(0.01);
        ISocket* taken[kPeers];
        const int n = server.mgr->accept(taken, kPeers);
        for (int k = 0; k < n; ++k) held.push_back(hosts.own(taken[k]));
    }
    ASSERT_EQ(held.size(), static_cast<std::size_t>(kPeers));
    std::string bytes;
    unsigned short port = 0;
    for (auto& c : clients) {
        while (c->receive_from(0.0, &bytes, &port)) {  // the admission answers
        }
    }

    std::vector<ISocket*> active(kMaxActive);
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::duration<double>(kSeconds)) {
        ASSERT_LE(server.mgr->poll(0.0, active.data(), kMaxActive), kMaxActive);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Those queued last are sent by the polls after the time.
    for (int i = 0; i < 2 * kPeers / kMaxActive; ++i)
        server.mgr->poll(0.0, active.data(), kMaxActive);
    const int most = static_cast<int>(kSeconds / kInterval) + 2;
    for (int i = 0; i < kPeers; ++i) {
        int keepAlives = 0;
        while (clients[static_cast<std::size_t>(i)]->receive_from(0.0, &bytes, &port)) {
            if (bytes.empty()) ++keepAlives;
        }
        EXPECT_GE(keepAlives, 1) << "peer " << i;
        EXPECT_LE(keepAlives, most) << "peer " << i;
    }
}

}  // namespace
