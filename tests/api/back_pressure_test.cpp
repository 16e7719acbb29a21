// Back-pressure between two managers over 127.0.0.1: what one side keeps
// queued must neither stop it from receiving nor make its sender look silent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/hosts.h"
#include "support/names.h"

namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

struct Mode {
    const char* name;
    bool reliable;
};
void PrintTo(const Mode& m, std::ostream* os) {
    *os << m.name;
}

class BackPressure : public ::testing::TestWithParam<Mode> {
  protected:
    bool reliable() const { return GetParam().reliable; }

    struct Pair {
        SocketPtr local;
        SocketPtr remote;
    };
    // A connected pair; over UDP the admission answer is taken off the client's queue.
    Pair connect(Host& from, Host& to) {
        Pair p{hosts_.connect(from, to.port), hosts_.own(nullptr)};
        p.remote = hosts_.accept_one(to);
        if (!reliable() && p.local) {
            hosts_.pump_until([&] { return !take_messages(p.local.get()).empty(); });
        }
        return p;
    }

    Hosts hosts_;
};

// A game loop streaming state: both hosts top their outgoing queues up before
// every poll(0), so those queues are never far from full.
TEST_P(BackPressure, HostsThatKeepTheirOutgoingQueuesFullStillReceive) {
    Host& a = hosts_.make(reliable(), false);
    Host& b = hosts_.make(reliable(), true);
    Pair p = connect(a, b);
    ASSERT_TRUE(p.local && p.remote);

    const std::string state(200, 's');
    std::size_t gotA = 0, gotB = 0;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while ((gotA < 200 || gotB < 200) && Clock::now() < end) {
        while (put(p.local.get(), state)) {
        }
        while (put(p.remote.get(), state)) {
        }
        a.poll(0.0);
        b.poll(0.0);
        gotA += take_messages(p.local.get()).size();
        gotB += take_messages(p.remote.get()).size();
        if (!reliable()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_GE(gotA, 200u);
    EXPECT_GE(gotB, 200u);
    EXPECT_FALSE(p.local->is_closed() || p.remote->is_closed());
}

INSTANTIATE_TEST_SUITE_P(Modes, BackPressure,
                         ::testing::Values(Mode{"Tcp", true}, Mode{"Udp", false}),
                         [](const auto& info) { return std::string(info.param.name); });

class TcpBackPressure : public ::testing::Test {
  protected:
    Hosts hosts_;
};

// The receiving host takes one message less often than its peer time-out while
// the peer sends every 50 ms: the bytes wait for the host, the peer is not silent.
TEST_F(TcpBackPressure, PeerWhoseBytesWaitForTheHostIsNotTimedOut) {
    Host& a = hosts_.make(true, false);
    Host& b = hosts_.make(true, true, [](RavlinSettings& s) {
        s.peerTimeout = 0.5;
        s.maxMessageCount = 5;
    });
    SocketPtr local = hosts_.connect(a, b.port);
    SocketPtr remote = hosts_.accept_one(b);
    ASSERT_TRUE(local && remote);

    Strings sent, got;
    std::deque<std::string> backlog;  // what the sender's full queue refused for now
    const auto start = Clock::now();
    auto lastTake = start;
    int next = 0;
    auto lastSend = start - std::chrono::seconds(1);
    while (Clock::now() - start < std::chrono::milliseconds(1800) && !remote->is_closed()) {
        if (Clock::now() - lastSend >= std::chrono::milliseconds(50)) {
            lastSend = Clock::now();
            sent.push_back("message " + std::to_string(next++) + std::string(300, '.'));
            backlog.push_back(sent.back());
        }
        while (!backlog.empty() && put(local.get(), backlog.front())) backlog.pop_front();
        a.poll(0.0);
        b.poll(0.01);
        if (Clock::now() - lastTake >= std::chrono::milliseconds(700)) {
            lastTake = Clock::now();
            char one[2048];
            int n = remote->get_message(one, sizeof one);
            if (n >= 0) got.emplace_back(one, static_cast<std::size_t>(n));
        }
    }
    EXPECT_FALSE(remote->is_closed()) << "a peer held back by this host was timed out";
    EXPECT_EQ(b.errors.count(EA_session, EO_peerTimedOut), 0);

    // The host drains now: everything arrives, in order.
    hosts_.pump_until(
        [&] {
            while (!backlog.empty() && put(local.get(), backlog.front())) backlog.pop_front();
            for (std::string& m : take_messages(remote.get())) got.push_back(std::move(m));
            return got.size() >= sent.size();
        },
        10.0);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "messages arrived out of order or changed";
    EXPECT_FALSE(remote->is_closed());
}

// With queueSize equal to maxMessageSize a queue holds one full-size message,
// and that is room enough to read.
TEST_F(TcpBackPressure, QueueSizeEqualToMaxMessageSizeDeliversAndSeesTheClose) {
    auto tight = [](RavlinSettings& s) {
        s.maxMessageSize = 1400;
        s.queueSize = 1400;
    };
    Host& a = hosts_.make(true, false, tight);
    Host& b = hosts_.make(true, true, tight);
    SocketPtr local = hosts_.connect(a, b.port);
    SocketPtr remote = hosts_.accept_one(b);
    ASSERT_TRUE(local && remote);

    Strings sent, got;
    for (int i = 0; i < 100; ++i) sent.push_back("message " + std::to_string(i));
    std::size_t queued = 0;
    hosts_.pump_until([&] {
        while (queued < sent.size() && put(local.get(), sent[queued])) ++queued;
        for (std::string& m : take_messages(remote.get())) got.push_back(std::move(m));
        return got.size() >= sent.size();
    });
    EXPECT_EQ(got, sent);

    local.reset();
    EXPECT_TRUE(hosts_.pump_until([&] { return remote->is_closed(); }))
        << "the close went unnoticed";
}

// The README's echo loop, as it is there: a message is taken only while its
// reply fits in the peer's outgoing queue.
void readme_echo(ISocketManager* manager, std::vector<ISocket*>& peers) {
    ISocket* active[16];
    int count = manager->poll(0, active, 16);
    ISocket* fresh[16];
    for (int i = 0, n = manager->accept(fresh, 16); i < n; ++i) peers.push_back(fresh[i]);
    for (int i = 0; i < count; ++i) {
        char message[1400];
        for (int len; CanPutRavlinMessage(active[i], sizeof message) == 1 &&
                      (len = active[i]->get_message(message, sizeof message)) >= 0;)
            if (len > 0) active[i]->put_message(message, len);
    }
}

// A client puts 300 messages and starts reading only after 1.5 s: the echo
// host's outgoing queue fills meanwhile, and no echo may be lost to it.
TEST_F(TcpBackPressure, TheReadmeEchoLoopLosesNothingToALateReader) {
    for (std::size_t size : {1400u, 1000u, 100u}) {
        SCOPED_TRACE(size);
        Host& server = hosts_.make(true, true);
        Host& client = hosts_.make(true, false);
        SocketPtr local = hosts_.connect(client, server.port);
        ASSERT_NE(local, nullptr);
        std::vector<ISocket*> peers;
        const int kMessages = 300;
        const std::string message(size, 'e');
        int put_ = 0;
        std::size_t echoed = 0;
        const auto start = Clock::now();
        while (echoed < static_cast<std::size_t>(kMessages) &&
               Clock::now() - start < std::chrono::seconds(20)) {
            while (put_ < kMessages && put(local.get(), message)) ++put_;
            client.poll(0.0);
            readme_echo(server.mgr, peers);
            if (Clock::now() - start >= std::chrono::milliseconds(1500)) {
                for (const std::string& m : take_messages(local.get())) {
                    EXPECT_EQ(m, message);
                    ++echoed;
                }
            }
        }
        RavlinSocketInfo info{};
        info.size = sizeof info;
        ASSERT_EQ(peers.size(), 1u);
        GetRavlinSocketInfo(peers[0], &info);
        std::printf("[ figures ] %zu bytes: %zu of %d echoes arrived, %llu sent by the host\n",
                    size, echoed, kMessages, info.messagesSent);
        EXPECT_EQ(echoed, static_cast<std::size_t>(kMessages));
        for (ISocket* p : peers) delete p;
        local.reset();
        hosts_.dispose_all();
    }
}

TEST(CanPutRavlinMessage, SaysWhetherPutMessageWouldTakeTheMessageNow) {
    Hosts hosts;
    Host& server = hosts.make(true, true, [](RavlinSettings& s) {
        s.maxMessageSize = 100;
        s.queueSize = 250;
        s.maxMessageCount = 3;
    });
    Host& client = hosts.make(true, false);
    SocketPtr local = hosts.connect(client, server.port);
    SocketPtr remote = hosts.accept_one(server);
    ASSERT_TRUE(local && remote);
    ISocket* s = remote.get();
    const std::string m100(100, 'm');
    EXPECT_EQ(CanPutRavlinMessage(nullptr, 1), -1);
    EXPECT_EQ(CanPutRavlinMessage(s, 101), 0) << "longer than maxMessageSize";
    EXPECT_EQ(CanPutRavlinMessage(s, 100), 1);
    ASSERT_TRUE(put(s, m100));
    ASSERT_TRUE(put(s, m100));
    EXPECT_EQ(CanPutRavlinMessage(s, 51), 0) << "past queueSize";
    EXPECT_EQ(CanPutRavlinMessage(s, 50), 1);
    ASSERT_TRUE(put(s, std::string(50, 'm')));
    EXPECT_EQ(CanPutRavlinMessage(s, 0), 0) << "maxMessageCount reached";
    EXPECT_FALSE(put(s, ""));
    ASSERT_EQ(ShutdownRavlinSocket(local.get()), 1);
    ASSERT_EQ(ShutdownRavlinSocket(s), 1);
    EXPECT_EQ(CanPutRavlinMessage(s, 0), 0) << "shut down";
    local.reset();
    remote.reset();
}

}  // namespace
