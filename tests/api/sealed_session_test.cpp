// Sealed sessions between two managers on 127.0.0.1: the NK handshake with a
// pinned server key, the IK handshake that tells the server the client's key,
// reliable and unreliable messages through the sealed packets, and a client
// with the wrong pinned key failing with RC_handshakeFailed, nothing delivered.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ravlin/ravlin.h"

namespace {

using Clock = std::chrono::steady_clock;
using Key = std::array<unsigned char, RAVLIN_KEY_SIZE>;

// Both halves start zeroed and are written through data() by GenerateRavlinKeyPair, so a test must
// check that call's result before it uses them.
struct Pair {
    Key pub{};
    Key sec{};
};

// The NK test queues everything before it pumps, so these limits must hold a whole run. Its 200
// texts come to 21990 bytes, and the 8-byte snapshot makes 21998 of the 40000 allowed, in 201 of
// 400 messages.
RavlinSettings settings(bool accepting) {
    RavlinSettings s;
    s.debug = false;
    s.accepting = accepting;
    s.maxMessageSize = 4000;
    s.queueSize = 40000;
    s.maxMessageCount = 400;
    return s;
}

class SealedSession : public ::testing::Test {
  protected:
    void SetUp() override {
        // Making the server's key doubles as the check for sealed sessions. GTEST_SKIP returns
        // from SetUp here with both managers still null, and TearDown runs all the same.
        if (GenerateRavlinKeyPair(serverKey_.pub.data(), serverKey_.sec.data()) != 1) {
            GTEST_SKIP() << "built without sealed sessions";
        }
        RavlinSettings s = settings(true);
        server_ = CreateRavlinSessions(&s);
        ASSERT_NE(server_, nullptr);
        ASSERT_EQ(SetRavlinStaticKey(server_, serverKey_.sec.data()), 1);
        // The client gets no key here. Each test pins one before it connects, and giving the
        // client a static key of its own is what turns NK into IK.
        RavlinSettings c = settings(false);
        client_ = CreateRavlinSessions(&c);
        ASSERT_NE(client_, nullptr);
    }

    // Sockets go before the managers that made them. After a skip or a failed SetUp some pointers
    // are still null, hence the tests before dispose().
    void TearDown() override {
        delete toServer_;
        delete toClient_;
        if (client_ != nullptr) client_->dispose();
        if (server_ != nullptr) server_->dispose();
    }

    // Success means only that the attempt has begun. The handshake moves on inside pump(), so
    // callers wait on the socket's state afterwards.
    void connect() {
        ASSERT_EQ(ConnectRavlin(client_, "127.0.0.1", GetRavlinLocalPort(server_), 5, &toServer_),
                  1);
    }

    template <class F>
    bool pump(F done, double seconds = 5) {
        // One thread drives both ends, so neither side makes progress unless this loop polls it.
        // The condition is tested after each round, and false means the time ran out.
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        ISocket* active[8];
        while (Clock::now() < end) {
            server_->poll(0.002, active, 8);
            client_->poll(0.002, active, 8);
            // Accepting stops once a session is held. Another call could overwrite the pointer
            // that TearDown deletes.
            if (toClient_ == nullptr) server_->accept(&toClient_, 1);
            if (done()) return true;
        }
        return false;
    }

    static RavlinSocketInfo info(ISocket* s) {
        RavlinSocketInfo i{};
        i.size = sizeof i;
        GetRavlinSocketInfo(s, &i);
        return i;
    }

    bool open() {
        // Both ends are checked, because an accepted session on the server does not by itself show
        // that the client has reached RS_open.
        return pump([&] { return toClient_ != nullptr && info(toServer_).state == RS_open; });
    }

    Pair serverKey_;
    ISocketManager* server_ = nullptr;
    ISocketManager* client_ = nullptr;
    ISocket* toServer_ = nullptr;
    ISocket* toClient_ = nullptr;
};

std::string text(int i) {
    // The number makes each text unique and the padding varies its length: text(5) is "message
    // 5xxxxx", and text(199) is 11 + 199 = 210 bytes.
    return "message " + std::to_string(i) + std::string(i % 300, 'x');
}

TEST_F(SealedSession, NkCarriesReliableAndUnreliableMessagesBothWays) {
    ASSERT_EQ(PinRavlinServerKey(client_, serverKey_.pub.data()), 1);
    connect();
    ASSERT_TRUE(open());
    Key seen{};
    ASSERT_EQ(GetRavlinPeerKey(toServer_, seen.data()), 1);
    EXPECT_EQ(seen, serverKey_.pub);
    EXPECT_EQ(GetRavlinPeerKey(toClient_, seen.data()), 0);  // NK: the client has no key

    const int n = 200;
    for (int i = 0; i < n; ++i) {
        const std::string m = text(i);
        ASSERT_EQ(PutRavlinMessage(toServer_, m.data(), static_cast<unsigned>(m.size()),
                                   RD_reliableOrdered, 0),
                  static_cast<int>(m.size()));
        ASSERT_EQ(PutRavlinMessage(toClient_, m.data(), static_cast<unsigned>(m.size()),
                                   RD_reliableOrdered, 1),
                  static_cast<int>(m.size()));
    }
    const std::string snapshot = "snapshot";
    ASSERT_EQ(PutRavlinMessage(toServer_, snapshot.data(), static_cast<unsigned>(snapshot.size()),
                               RD_unreliableSequenced, 2),
              static_cast<int>(snapshot.size()));
    std::vector<std::string> atServer, atClient;
    char buffer[4096];
    ASSERT_TRUE(pump([&] {
        // A length of 0 would still be a message; only a negative result says that nothing is
        // waiting.
        for (int k; (k = toClient_->get_message(buffer, sizeof buffer)) >= 0;) {
            atServer.emplace_back(buffer, static_cast<std::size_t>(k));
        }
        for (int k; (k = toServer_->get_message(buffer, sizeof buffer)) >= 0;) {
            atClient.emplace_back(buffer, static_cast<std::size_t>(k));
        }
        return atServer.size() >= n + 1 && atClient.size() >= n;
    }));
    // The snapshot travels unreliably on its own lane and may turn up anywhere among the others,
    // so it is taken out before the order is compared.
    std::vector<std::string> reliable;
    for (const std::string& m : atServer) {
        if (m != snapshot) reliable.push_back(m);
    }
    ASSERT_EQ(reliable.size(), static_cast<std::size_t>(n));
    ASSERT_EQ(atClient.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(reliable[static_cast<std::size_t>(i)], text(i));
        EXPECT_EQ(atClient[static_cast<std::size_t>(i)], text(i));
    }
    EXPECT_EQ(atServer.size(), static_cast<std::size_t>(n + 1));  // the snapshot, once
}

TEST_F(SealedSession, IkTellsTheServerTheClientsKey) {
    Pair clientKey;
    ASSERT_EQ(GenerateRavlinKeyPair(clientKey.pub.data(), clientKey.sec.data()), 1);
    ASSERT_EQ(SetRavlinStaticKey(client_, clientKey.sec.data()), 1);
    ASSERT_EQ(PinRavlinServerKey(client_, serverKey_.pub.data()), 1);
    connect();
    ASSERT_TRUE(open());
    Key seen{};
    // Only the secret half was given to the client's manager, yet the server must report the
    // matching public half.
    ASSERT_EQ(GetRavlinPeerKey(toClient_, seen.data()), 1);
    EXPECT_EQ(seen, clientKey.pub);
    ASSERT_EQ(GetRavlinPeerKey(toServer_, seen.data()), 1);
    EXPECT_EQ(seen, serverKey_.pub);
    const char hello[] = "hello";
    // sizeof counts the terminating zero, so 6 bytes travel and the comparison below covers all 6.
    ASSERT_EQ(toServer_->put_message(hello, sizeof hello), static_cast<int>(sizeof hello));
    char buffer[64];
    int got = -1;
    ASSERT_TRUE(pump([&] { return (got = toClient_->get_message(buffer, sizeof buffer)) >= 0; }));
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), std::string(hello, sizeof hello));
}

TEST_F(SealedSession, AWrongPinnedKeyFailsTheHandshakeAndDeliversNothing) {
    // NK has to come first: both rounds use the same client manager, and the second gives it a
    // static key.
    for (bool ownKey : {false, true}) {
        SCOPED_TRACE(ownKey ? "IK" : "NK");
        Pair other;
        ASSERT_EQ(GenerateRavlinKeyPair(other.pub.data(), other.sec.data()), 1);
        if (ownKey) {
            ASSERT_EQ(SetRavlinStaticKey(client_, other.sec.data()), 1);
        }
        ASSERT_EQ(PinRavlinServerKey(client_, other.pub.data()), 1);
        connect();
        const char early[] = "queued before the handshake";
        // The result is left unchecked, since the test asks only that these bytes never reach the
        // server.
        toServer_->put_message(early, sizeof early);
        ASSERT_TRUE(pump([&] { return info(toServer_).state == RS_closed; }));
        EXPECT_EQ(info(toServer_).closeReason, RC_handshakeFailed);
        Key seen{};
        EXPECT_EQ(GetRavlinPeerKey(toServer_, seen.data()), 0);
        // The condition never holds, so this polls for the full 0.2 seconds and gives a late
        // admission time to show itself in toClient_.
        pump([] { return false; }, 0.2);
        EXPECT_EQ(toClient_, nullptr) << "the server admitted a client it could not read";
        RavlinManagerInfo m{};
        m.size = sizeof m;
        GetRavlinManagerInfo(server_, &m);
        EXPECT_EQ(m.messagesReceived, 0u);
        delete toServer_;
        // Cleared so that TearDown does not delete the socket a second time should the next round
        // stop before it connects.
        toServer_ = nullptr;
    }
}

}  // namespace
