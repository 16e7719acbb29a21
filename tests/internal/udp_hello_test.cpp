// The UDP admission exchange over a lossy path: the connecting side repeats its
// hello until a datagram comes back or the connect time passes, and the
// accepting side answers a repeated hello from a peer still waiting for accept,
// and nothing else: keep-alives and floods of empty datagrams go unanswered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "ravlin/host.h"
#include "socketbase/socket.h"
#include "support/hosts.h"
#include "support/manager_probe.h"
#include "support/names.h"
#include "support/plain_peer.h"
#include "support/private_network.h"

namespace {

using Strings = std::vector<std::string>;
namespace platform = ravlin::platform;

// Empty datagrams to a port are counted, and the first ones dropped, as a lossy
// path would drop them.
// While `hold` is set, the empty datagrams to the port are kept back, as a slow
// path would delay them, until release_held sends them.
struct Loss {
    unsigned short port = 0;  // host order
    int drop = 0;
    int sent = 0;
    bool hold = false;
    std::vector<std::pair<platform::Handle, platform::Address>> held;
};
Loss g_toServer;
Loss g_toClient;

long lossy_send_to(platform::Handle h, const void* data, std::size_t size,
                   const platform::Address& to) {
    for (Loss* loss : {&g_toServer, &g_toClient}) {
        if (size != 0 || ntohs(to.net_port()) != loss->port) continue;
        ++loss->sent;
        if (loss->drop > 0) {
            --loss->drop;
            return static_cast<long>(size);  // gone on the way
        }
        if (loss->hold) {
            loss->held.emplace_back(h, to);
            return static_cast<long>(size);
        }
    }
    return platform::real_io().send_to(h, data, size, to);
}

void release_held(Loss& loss) {
    loss.hold = false;
    for (const auto& d : loss.held) platform::real_io().send_to(d.first, "", 0, d.second);
    loss.held.clear();
}

class UdpHello : public ::testing::Test {
  protected:
    UdpHello() { platform::io().send_to = lossy_send_to; }
    ~UdpHello() override { platform::io() = platform::real_io(); }

    // A client connected to a new server, with its connect time in seconds.
    SocketPtr connect(Host& client, Host& server, double connectTime) {
        ravlin::test::ManagerProbe(*static_cast<SocketManager*>(client.mgr)).connectTimeout() =
            connectTime;
        g_toServer = Loss{};
        g_toClient = Loss{};
        g_toServer.port = server.port;
        SocketPtr s = hosts_.connect(client, server.port);
        g_toClient.port = platform::local_port(
            ravlin::test::ManagerProbe(*static_cast<SocketManager*>(client.mgr)).listening());
        return s;
    }

    // Empty datagrams are counted: a stray hello of another process, to a port
    // the system handed out again, would be one more. Made before the hosts,
    // gone after them.
    const ravlin::test::PrivateNetwork network_;
    Hosts hosts_;
};

TEST_F(UdpHello, AdmissionCompletesWhenHellosOrAnswersAreLost) {
    struct Case {
        const char* name;
        int hellosLost;
        int answersLost;
        // The server's host takes the peer before the hello is repeated: an
        // accepted peer's empty datagrams are keep-alives, so the repeat is not
        // answered, and the client hears first what the host sends.
        bool acceptedAtOnce;
    };
    const Case cases[] = {
        {"nothing lost", 0, 0, false},          {"first hello lost", 1, 0, false},
        {"three hellos lost", 3, 0, false},     {"first answer lost", 0, 1, false},
        {"hello and answer lost", 1, 1, false}, {"answer lost, peer accepted at once", 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host& client = hosts_.make(false, false);
        Host& server = hosts_.make(false, true);
        SocketPtr local = connect(client, server, 5.0);
        ASSERT_NE(local, nullptr);
        g_toServer.drop = c.hellosLost;
        g_toClient.drop = c.answersLost;
        SocketPtr remote = c.acceptedAtOnce ? hosts_.accept_one(server) : hosts_.own(nullptr);
        if (remote) {
            ASSERT_TRUE(put(remote.get(), "hi"));
        }

        Strings answers;
        ASSERT_TRUE(hosts_.pump_until(
            [&] {
                for (std::string& m : take_messages(local.get())) answers.push_back(m);
                return !answers.empty();
            },
            4.0));
        EXPECT_EQ(answers[0], c.acceptedAtOnce ? "hi" : "");
        if (!c.acceptedAtOnce) {
            EXPECT_EQ(g_toServer.sent, 1 + c.hellosLost + c.answersLost) << "one hello per loss";
        }

        if (!remote) remote = hosts_.accept_one(server);
        ASSERT_NE(remote, nullptr);
        // The repeated hellos reach the host as empty messages, as keep-alives do.
        for (const std::string& m : take_messages(remote.get())) EXPECT_EQ(m, "");
        ASSERT_TRUE(put(local.get(), "after"));
        Strings got;
        ASSERT_TRUE(hosts_.pump_until([&] {
            for (std::string& m : take_messages(remote.get())) got.push_back(m);
            return !got.empty() && got.back() == "after";
        }));

        // Answered: no further hello however long the client polls.
        const int hellos = g_toServer.sent;
        hosts_.pump_until([] { return false; }, 0.6);
        EXPECT_EQ(g_toServer.sent, hellos);
        EXPECT_EQ(ravlin::test::ManagerProbe(static_cast<SocketManager*>(client.mgr)).greeting(),
                  0u);
        local.reset();
        remote.reset();
        hosts_.dispose_all();
    }
}

TEST_F(UdpHello, HellosToAPeerThatNeverAnswersStopAtTheConnectTime) {
    // A connect time of 1 s, from the manager's option or from ConnectRavlin's own.
    struct Case {
        const char* name;
        double managerTime;
        double connectTime;  // ConnectRavlin's; 0: connect
    };
    const Case cases[] = {
        {"connect", 1.0, 0.0},
        {"ConnectRavlin", 5.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host& client = hosts_.make(false, false);
        // Does not accept, so it never answers.
        Host& silent = hosts_.make(false, false);
        SocketPtr s = connect(client, silent, c.managerTime);
        if (c.connectTime > 0) {
            s.reset();
            g_toServer = Loss{};
            g_toServer.port = silent.port;
            ISocket* raw = nullptr;
            ASSERT_EQ(ConnectRavlin(client.mgr, "127.0.0.1", silent.port, c.connectTime, &raw), 1);
            s = hosts_.own(raw);
        }
        hosts_.pump_until([] { return false; }, 1.5);
        const int hellos = g_toServer.sent;
        // At 0 s, then after gaps of 0.25 and 0.5 s: the next would be past 1 s. A
        // slow machine may see the second gap end past the connect time.
        EXPECT_GE(hellos, 2);
        EXPECT_LE(hellos, 3);
        hosts_.pump_until([] { return false; }, 0.6);
        EXPECT_EQ(g_toServer.sent, hellos);
        EXPECT_FALSE(s->is_closed()) << "without peerTimeout the socket stays, as before";
        s.reset();
        hosts_.dispose_all();
    }
}

TEST_F(UdpHello, ClosingASocketStopsItsHellos) {
    Host& client = hosts_.make(false, false);
    Host& silent = hosts_.make(false, false);
    SocketPtr s = connect(client, silent, 5.0);
    client.poll(0.0);
    EXPECT_EQ(ravlin::test::ManagerProbe(static_cast<SocketManager*>(client.mgr)).greeting(), 1u);
    s.reset();
    EXPECT_EQ(ravlin::test::ManagerProbe(static_cast<SocketManager*>(client.mgr)).greeting(), 0u);
    hosts_.pump_until([] { return false; }, 0.4);
    EXPECT_EQ(g_toServer.sent, 1);
}

// Empty datagrams the client's host receives over `seconds` of polling.
int empties_heard(Hosts& hosts, ISocket* s, double seconds) {
    int empties = 0;
    hosts.pump_until(
        [&] {
            for (const std::string& m : take_messages(s)) empties += m.empty() ? 1 : 0;
            return false;
        },
        seconds);
    return empties;
}

// A peer whose only datagrams are empty ones: keep-alives of a host that has
// nothing to say, a first message that happens to be empty, or a flood.
TEST_F(UdpHello, OnlyTheHelloIsAnsweredNotKeepAlivesNorAnEmptyFirstMessage) {
    struct Case {
        const char* name;
        bool accepted;        // the server's host accepts the peer at once
        bool emptyFirst;      // the client's host puts an empty message right after connect
        int emptiesExpected;  // the answer, then nothing over 1.7 s of keep-alives
    };
    const Case cases[] = {
        {"keep-alives, accepted", true, false, 1},
        {"empty first message, accepted", true, true, 1},
        {"empty first message, pending", false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host& client =
            hosts_.make(false, false, [](RavlinSettings& s) { s.keepAliveInterval = 0.3f; });
        Host& server = hosts_.make(false, true);  // its own keep-alives off
        SocketPtr local = connect(client, server, 5.0);
        ASSERT_NE(local, nullptr);
        if (c.emptyFirst) {
            ASSERT_TRUE(put(local.get(), ""));
        }
        SocketPtr remote = c.accepted ? hosts_.accept_one(server) : hosts_.own(nullptr);
        // Pending, the keep-alives are taken for repeated hellos at the steps of
        // the hello's back-off: only the first 0.2 s are free of them.
        const int heard = empties_heard(hosts_, local.get(), c.accepted ? 1.7 : 0.2);
        std::printf("[ figures ] %s: %d empty messages heard (answers sent: %d)\n", c.name, heard,
                    g_toClient.sent);
        EXPECT_EQ(heard, c.emptiesExpected);
        if (!remote) remote = hosts_.accept_one(server);
        ASSERT_TRUE(put(remote.get(), "x"));
        Strings got;
        ASSERT_TRUE(hosts_.pump_until([&] {
            for (std::string& m : take_messages(local.get())) got.push_back(m);
            return !got.empty() && got.back() == "x";
        }));
        for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], "") << i;
        local.reset();
        remote.reset();
        hosts_.dispose_all();
    }
}

TEST_F(UdpHello, AFloodOfEmptyDatagramsGetsAFewAnswersPendingAndNoneAccepted) {
    for (bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "accepted" : "pending");
        Host& server = hosts_.make(false, true);
        ravlin::test::PlainSocket flood = ravlin::test::PlainSocket::udp();
        const unsigned short from = flood.bind_loopback();
        ASSERT_NE(from, 0);
        g_toClient = Loss{};
        g_toClient.port = from;
        ASSERT_TRUE(flood.send_to("", server.port));  // the hello: admitted and answered
        SocketPtr remote = accepted ? hosts_.accept_one(server) : hosts_.own(nullptr);
        if (!accepted) hosts_.pump_until([] { return false; }, 0.05);
        const int admission = g_toClient.sent;
        ASSERT_EQ(admission, 1);
        // 20,000 empty datagrams over about 2 s, in bursts that each poll takes in.
        const int kFlood = 20000;
        for (int sent = 0; sent < kFlood;) {
            for (int i = 0; i < 100; ++i, ++sent) flood.send_to("", server.port);
            server.poll(0.01);
        }
        const int answers = g_toClient.sent - admission;
        std::printf("[ figures ] %s: %d answers to %d empty datagrams\n",
                    accepted ? "accepted" : "pending", answers, kFlood);
        if (accepted) {
            EXPECT_EQ(answers, 0);
        } else {
            // At most one per step of the back-off (0.25, 0.75, 1.75, 3.75 s...).
            EXPECT_GE(answers, 1);
            EXPECT_LE(answers, 4);
        }
        if (!remote) remote = hosts_.accept_one(server);
        take_messages(remote.get());
        remote.reset();
        hosts_.dispose_all();
    }
}

TEST_F(UdpHello, AnswersToRepeatedHellosThatArriveLateAreNotMessages) {
    Host& client = hosts_.make(false, false);
    Host& server = hosts_.make(false, true);
    SocketPtr local = connect(client, server, 5.0);
    ASSERT_NE(local, nullptr);
    // A slow path: the answers take longer than the first gaps of the hello.
    g_toClient.hold = true;
    hosts_.pump_until([] { return false; }, 0.9);  // hellos at 0, 0.25 and 0.75 s
    const int answers = g_toClient.sent;
    EXPECT_GE(answers, 2) << "the repeated hellos are answered, the server's host has not accepted";
    release_held(g_toClient);
    SocketPtr remote = hosts_.accept_one(server);
    ASSERT_NE(remote, nullptr);
    hosts_.pump_until([] { return false; }, 0.1);
    ASSERT_TRUE(put(remote.get(), "x"));
    Strings got;
    ASSERT_TRUE(hosts_.pump_until([&] {
        for (std::string& m : take_messages(local.get())) got.push_back(m);
        return !got.empty() && got.back() == "x";
    }));
    std::printf("[ figures ] %d answers on the way, the host got %zu messages\n", answers,
                got.size());
    EXPECT_EQ(got, (Strings{"", "x"}));
    take_messages(remote.get());
}

}  // namespace
