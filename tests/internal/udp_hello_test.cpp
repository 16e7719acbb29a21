// The UDP admission exchange over a lossy path: the connecting side repeats its
// hello until a datagram comes back or the connect time passes, and the
// accepting side answers a repeated hello from a peer still waiting for accept.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "ravlin/host.h"
#include "socketbase/socket.h"
#include "support/hosts.h"
#include "support/manager_probe.h"
#include "support/names.h"

namespace {

using Strings = std::vector<std::string>;
namespace platform = ravlin::platform;

// Empty datagrams to a port are counted, and the first ones dropped, as a lossy
// path would drop them.
struct Loss {
    unsigned short port = 0;  // host order
    int drop = 0;
    int sent = 0;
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
    }
    return platform::real_io().send_to(h, data, size, to);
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

    Hosts hosts_;
};

TEST_F(UdpHello, AdmissionCompletesWhenHellosOrAnswersAreLost) {
    struct Case {
        const char* name;
        int hellosLost;
        int answersLost;
        bool acceptedAtOnce;  // the server's host takes the peer before the answer is repeated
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

        Strings answers;
        ASSERT_TRUE(hosts_.pump_until(
            [&] {
                for (std::string& m : take_messages(local.get())) answers.push_back(m);
                return !answers.empty();
            },
            4.0));
        EXPECT_EQ(answers[0], "");
        EXPECT_EQ(g_toServer.sent, 1 + c.hellosLost + c.answersLost) << "one hello per loss";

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

}  // namespace
