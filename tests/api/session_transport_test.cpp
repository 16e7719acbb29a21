// Sessions over UDP between two managers on 127.0.0.1: the opening exchange,
// every delivery class and lane, messages above the path size, the figures,
// back-pressure, the orderly close and what a session manager refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "ravlin/ravlin.h"

namespace {

using Clock = std::chrono::steady_clock;

// The tests below do sums with these limits. The mixed sizes of the first test add up to 23734
// bytes, and the 40 messages of the shutdown test to 36000, so both fit the queue of 40000 before
// anything is polled.
RavlinSettings session_settings(bool accepting) {
    RavlinSettings s;
    s.debug = false;
    s.accepting = accepting;
    s.maxMessageSize = 16000;
    s.queueSize = 40000;
    s.maxMessageCount = 100;
    return s;
}

// A server and a client manager with one session between them, open on both sides.
class SessionPair : public ::testing::Test {
  protected:
    void SetUp() override {
        RavlinSettings s = session_settings(true);
        server_ = CreateRavlinSessions(&s);
        ASSERT_NE(server_, nullptr);
        RavlinSettings c = session_settings(false);
        client_ = CreateRavlinSessions(&c);
        ASSERT_NE(client_, nullptr);
        ASSERT_EQ(ConnectRavlin(client_, "127.0.0.1", GetRavlinLocalPort(server_), 5, &toServer_),
                  1);
        // The server's socket exists only once accept() hands it out, so accepting is part of the
        // wait. This is the only place that accepts; later calls of pump() just poll.
        ASSERT_TRUE(pump([&] {
            if (toClient_ == nullptr) server_->accept(&toClient_, 1);
            return toClient_ != nullptr && state(toServer_) == RS_open;
        }));
    }

    // Runs after a failed SetUp too, when some of the four may be null. A test that deletes a
    // socket itself must clear the member first.
    void TearDown() override {
        delete toServer_;
        delete toClient_;
        if (client_ != nullptr) client_->dispose();
        if (server_ != nullptr) server_->dispose();
    }

    // Polls both managers until `done` or five seconds.
    template <class F>
    bool pump(F done, double seconds = 5) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        ISocket* active[8];
        while (Clock::now() < end) {
            server_->poll(0.002, active, 8);
            client_->poll(0.002, active, 8);
            if (done()) return true;
        }
        return false;
    }

    static int state(ISocket* s) {
        RavlinSocketInfo info{};
        info.size = sizeof info;
        GetRavlinSocketInfo(s, &info);
        return info.state;
    }

    static RavlinSocketInfo info(ISocket* s) {
        // The size has to be set before the call, as it tells the library how much of the record
        // it may fill.
        RavlinSocketInfo i{};
        i.size = sizeof i;
        GetRavlinSocketInfo(s, &i);
        return i;
    }

    ISocketManager* server_ = nullptr;
    ISocketManager* client_ = nullptr;
    ISocket* toServer_ = nullptr;
    ISocket* toClient_ = nullptr;
};

// The content follows from lane, index and position, so a receiver can rebuild it and compare
// every byte. In body(1, 2, 5000) the first bytes are 1 and 2, and the third is 13 + 10 + 2 = 25.
// Larger sums wrap in the cast to char, alike on both sides.
std::vector<char> body(unsigned lane, unsigned index, std::size_t size) {
    std::vector<char> m(size);
    for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<char>(lane * 13 + index * 5 + i);
    if (size >= 2) {
        m[0] = static_cast<char>(lane);
        m[1] = static_cast<char>(index);
    }
    return m;
}

TEST_F(SessionPair, EveryClassAndLaneArrivesWholeAndReliableOnesInOrder) {
    struct Put {
        unsigned delivery, lane;
        std::size_t size;
    };
    // Sizes from empty to several times the path size.
    const Put puts[] = {{RD_reliableOrdered, 0, 0},       {RD_reliableOrdered, 0, 1},
                        {RD_reliableOrdered, 1, 5000},    {RD_reliableUnordered, 2, 1300},
                        {RD_unreliableSequenced, 3, 200}, {RD_reliableOrdered, 0, 16000},
                        {RD_reliableOrdered, 1, 2},       {RD_reliableOrdered, 0, 1231}};
    unsigned index = 0;
    for (const Put& p : puts) {
        // The index is the message's place in the table, which lets the receiving side build the
        // same body again from the table alone.
        auto m = body(p.lane, index++, p.size);
        ASSERT_EQ(PutRavlinMessage(toServer_, m.data(), static_cast<unsigned>(m.size()), p.delivery,
                                   p.lane),
                  static_cast<int>(p.size));
    }
    std::vector<std::vector<char>> got;
    ASSERT_TRUE(pump([&] {
        std::vector<char> in(16000);
        // The table begins with an empty message, so a length of 0 must be kept; only a negative
        // length ends the loop.
        for (int n; (n = toClient_->get_message(in.data(), 16000)) >= 0;)
            got.emplace_back(in.begin(), in.begin() + n);
        return got.size() == std::size(puts);
    }));
    // Each message whole; on lane 0 and lane 1, in the order put.
    std::vector<unsigned> lane0, lane1;
    for (auto& g : got) {
        bool found = false;
        // Nothing fixes the order between lanes, so each message is looked up by its content. The
        // places found on lanes 0 and 1 are collected in order of arrival, while those on lanes 2
        // and 3 need only be found.
        for (unsigned i = 0; i < std::size(puts); ++i) {
            if (g == body(puts[i].lane, i, puts[i].size)) {
                found = true;
                if (puts[i].lane == 0) lane0.push_back(i);
                if (puts[i].lane == 1) lane1.push_back(i);
            }
        }
        EXPECT_TRUE(found) << "a message of " << g.size() << " bytes that nobody put";
    }
    EXPECT_EQ(lane0, (std::vector<unsigned>{0, 1, 5, 7}));
    EXPECT_EQ(lane1, (std::vector<unsigned>{2, 6}));
    RavlinSocketInfo i = info(toServer_);
    EXPECT_GT(i.roundTripTime, 0);
    EXPECT_GE(i.roundTripVariance, 0);
    // More packets than the eight messages, because the large ones are split. The bounds at zero
    // on the other figures rule out -1, which stands for unknown.
    EXPECT_GT(i.packetsSent, 8);
    EXPECT_GE(i.packetsLost, 0);
    EXPECT_GT(i.congestionWindow, 0);
    EXPECT_GE(i.bytesInFlight, 0);
    EXPECT_EQ(i.messagesSent, std::size(puts));
}

TEST_F(SessionPair, ShutdownDeliversTheQueueAndThePeerSeesAnOrderlyClose) {
    for (unsigned i = 0; i < 40; ++i) {
        auto m = body(0, i, 900);
        ASSERT_EQ(toClient_->put_message(m.data(), 900), 900);
    }
    ASSERT_EQ(ShutdownRavlinSocket(toClient_), 1);
    // Shutdown refuses new messages at once, although the 40 already queued still have to go out.
    EXPECT_EQ(toClient_->put_message("x", 1), -1);
    // Nothing is read until both ends are closed, so the loop below also shows that a closed
    // socket still gives out what it had received.
    ASSERT_TRUE(pump([&] { return toServer_->is_closed() && toClient_->is_closed(); }));
    EXPECT_EQ(info(toServer_).closeReason, RC_peerClosed);
    EXPECT_EQ(info(toClient_).closeReason, RC_shutdown);
    char in[1000];
    for (unsigned i = 0; i < 40; ++i) {
        ASSERT_EQ(toServer_->get_message(in, sizeof in), 900) << i;
        EXPECT_EQ(std::vector<char>(in, in + 900), body(0, i, 900));
    }
    EXPECT_EQ(toServer_->get_message(in, sizeof in), -1);
}

TEST_F(SessionPair, ADeletedSessionIsSeenClosedAtOnceNotTimedOut) {
    delete toClient_;
    toClient_ = nullptr;
    auto start = Clock::now();
    ASSERT_TRUE(pump([&] { return toServer_->is_closed(); }));
    // A close within a second means the peer was told of the deletion and did not have to infer it
    // from silence.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
    EXPECT_EQ(info(toServer_).closeReason, RC_peerClosed);
}

TEST_F(SessionPair, AReaderThatTakesNothingHoldsTheSenderBackWithoutLoss) {
    std::vector<char> m(1000, 'x');
    unsigned put = 0;
    // The condition never holds, so the half second runs out in full. Each round tops up the queue
    // with whatever room the last polls made.
    pump(
        [&] {
            while (toServer_->put_message(m.data(), 1000) == 1000) ++put;
            return false;
        },
        0.5);
    // The sender's queue of unsent messages and the reader's incoming window.
    EXPECT_LE(put, (40000u + 262144u) / 1000u + 1u);
    // The queue alone holds 40 messages of 1000 bytes. More than that shows data moved on to the
    // reader, and the upper bound of 303 shows it stopped there.
    EXPECT_GT(put, 40u);
    EXPECT_EQ(toServer_->put_message(m.data(), 1000), -1);
    EXPECT_EQ(CanPutRavlinMessage(toServer_, 1000), 0);
    // Each direction has its own queue, and nothing has been put from this end.
    EXPECT_EQ(CanPutRavlinMessage(toClient_, 1000), 1);
    unsigned got = 0;
    ASSERT_TRUE(pump([&] {
        char in[1000];
        while (toClient_->get_message(in, sizeof in) == 1000) ++got;
        return got == put;
    }));
    // The sender is refused while the reader lags; messages already taken must not be thrown away
    // to make room.
    EXPECT_EQ(info(toClient_).messagesDropped, 0u);
}

TEST_F(SessionPair, ManagerFiguresAndOptions) {
    RavlinManagerInfo mi{};
    mi.size = sizeof mi;
    ASSERT_EQ(GetRavlinManagerInfo(server_, &mi), 1);
    EXPECT_EQ(mi.peers, 1u);
    EXPECT_EQ(mi.pending, 0u);
    EXPECT_EQ(mi.localPort, GetRavlinLocalPort(server_));
    EXPECT_EQ(SetRavlinOption(server_, RO_sessionPathSize, 1500), 1);
    EXPECT_EQ(SetRavlinOption(server_, RO_sessionPathSize, 100), -1);
    EXPECT_EQ(SetRavlinOption(server_, RO_sessionLaneWeight2, 8), 1);
    EXPECT_EQ(SetRavlinOption(server_, RO_sessionReceiveWindow, 1 << 20), 1);
    EXPECT_EQ(SetRavlinOption(server_, RO_sessionReceiveWindow, 1e9), -1);
    EXPECT_EQ(SetRavlinOption(server_, RO_sessionLaneWeight3, 0), -1);
    EXPECT_EQ(SetRavlinOption(server_, 99, 1), -1);
    // A wait handle where a TCP manager has one (not on Windows, nor with
    // RAVLIN_WAIT=poll), the same one for the manager's life.
    RavlinSettings t;
    t.accepting = false;
    // Whether a wait handle exists depends on the platform and the environment, so a TCP manager
    // made under the same conditions supplies the expected answer.
    ISocketManager* tcp = CreateRavlin(&t);
    ASSERT_NE(tcp, nullptr);
    int handle = GetRavlinWaitHandle(server_);
    EXPECT_EQ(handle >= 0, GetRavlinWaitHandle(tcp) >= 0);
    EXPECT_EQ(GetRavlinWaitHandle(server_), handle);
    tcp->dispose();
    EXPECT_EQ(PutRavlinMessage(toServer_, "x", 1, 3, 0), -1);
    // Lanes count from 0, so RAVLIN_SESSION_LANES is the first number past the end.
    EXPECT_EQ(PutRavlinMessage(toServer_, "x", 1, RD_reliableOrdered, RAVLIN_SESSION_LANES), -1);
}

TEST(SessionTransport, AConnectNobodyAnswersFailsAtItsTimeOut) {
    RavlinSettings c = session_settings(false);
    // This manager has a port but does not accept, so the client's opening packets reach a live
    // port and get no answer.
    ISocketManager* quiet = CreateRavlinSessions(&c);
    ISocketManager* client = CreateRavlinSessions(&c);
    ASSERT_NE(quiet, nullptr);
    ISocket* s = nullptr;
    // The call succeeds because the attempt has only begun. The failure shows up later, in the
    // client's polls, once 0.3 seconds have passed.
    ASSERT_EQ(ConnectRavlin(client, "127.0.0.1", GetRavlinLocalPort(quiet), 0.3, &s), 1);
    ISocket* active[4];
    auto end = Clock::now() + std::chrono::seconds(5);
    while (!s->is_closed() && Clock::now() < end) {
        client->poll(0.01, active, 4);
        quiet->poll(0, active, 4);
    }
    RavlinSocketInfo i{};
    i.size = sizeof i;
    GetRavlinSocketInfo(s, &i);
    EXPECT_EQ(i.closeReason, RC_connectFailed);
    delete s;
    client->dispose();
    quiet->dispose();
}

TEST(SessionTransport, PutRavlinMessageOnAPlainSocketTakesOnlyTheDefaults) {
    RavlinSettings u;
    u.debug = false;
    u.reliable = false;
    u.accepting = true;
    ISocketManager* m = CreateRavlin(&u);
    ASSERT_NE(m, nullptr);
    ISocket* s = nullptr;
    // The socket connects to its own manager's port, which saves a second manager; the test looks
    // only at what each put returns and at the figures.
    ASSERT_EQ(m->connect("127.0.0.1", GetRavlinLocalPort(m), &s), 1);
    EXPECT_EQ(PutRavlinMessage(s, "ab", 2, RD_reliableOrdered, 0), 2);
    EXPECT_EQ(PutRavlinMessage(s, "ab", 2, RD_unreliableSequenced, 0), -1);
    EXPECT_EQ(PutRavlinMessage(s, "ab", 2, RD_reliableOrdered, 1), -1);
    RavlinSocketInfo i{};
    i.size = sizeof i;
    GetRavlinSocketInfo(s, &i);
    EXPECT_EQ(i.roundTripTime, -1);
    EXPECT_EQ(i.packetsSent, -1);
    delete s;
    m->dispose();
}

}  // namespace
