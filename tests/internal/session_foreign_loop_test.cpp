// A host loop of its own with no wait handle: it sleeps for what
// GetRavlinNextDeadline says and then polls with time-out 0. Over a link that
// loses one datagram in five, every reliable message still arrives (no
// deadline is missed: a missed one leaves nothing due while messages are under
// way), and while the sessions are idle the loop makes few polls (none spins).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "ravlin/ravlin.h"

namespace {

using namespace ravlin;
using Clock = std::chrono::steady_clock;

unsigned gSends = 0;

long lossy_send_to(platform::Handle h, const void* data, std::size_t size,
                   const platform::Address& to) {
    if (++gSends % 5 == 0) return static_cast<long>(size);  // lost on the way
    return platform::real_io().send_to(h, data, size, to);
}

// Every datagram either manager sends goes through the lossy link.
struct LossyLink {
    LossyLink() : saved(platform::io()) {
        gSends = 0;
        platform::io().send_to = lossy_send_to;
    }
    ~LossyLink() { platform::io() = saved; }
    platform::Io saved;
};

RavlinSettings settings(bool accepting) {
    RavlinSettings s;
    s.debug = false;
    s.accepting = accepting;
    s.queueSize = 40000;
    s.maxMessageCount = 300;
    s.keepAliveInterval = 0.25;
    s.peerTimeout = 5;
    return s;
}

// The earlier of two deadlines, -1 when neither manager has one.
double earliest(ISocketManager* a, ISocketManager* b) {
    double x = GetRavlinNextDeadline(a), y = GetRavlinNextDeadline(b);
    if (x < 0) return y;
    if (y < 0) return x;
    return std::min(x, y);
}

int state(ISocket* s) {
    RavlinSocketInfo info{};
    info.size = sizeof info;
    GetRavlinSocketInfo(s, &info);
    return info.state;
}

TEST(SessionForeignLoop, WaitingForTheNextDeadlineDeliversOverALossyLinkAndIdlesQuietly) {
    LossyLink link;
    RavlinSettings ss = settings(true), cs = settings(false);
    ISocketManager* server = CreateRavlinSessions(&ss);
    ISocketManager* client = CreateRavlinSessions(&cs);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    ISocket* toServer = nullptr;
    ISocket* toClient = nullptr;
    ASSERT_EQ(ConnectRavlin(client, "127.0.0.1", GetRavlinLocalPort(server), 5, &toServer), 1);
    constexpr unsigned kCount = 300;
    unsigned char payload[100];
    for (unsigned i = 0; i < kCount; ++i) {
        std::memset(payload, static_cast<int>(i), sizeof payload);
        std::memcpy(payload, &i, sizeof i);
        ASSERT_EQ(PutRavlinMessage(toServer, payload, sizeof payload, RD_reliableOrdered, i % 4),
                  100);
    }

    unsigned got[4] = {0, 0, 0, 0};
    unsigned received = 0;
    long polls = 0;
    ISocket* active[8];
    auto poll_both = [&] {
        server->poll(0, active, 8);
        client->poll(0, active, 8);
        polls += 2;
        if (toClient == nullptr) server->accept(&toClient, 1);
        if (toClient == nullptr) return;
        unsigned char in[200];
        for (int n; (n = toClient->get_message(in, sizeof in)) > 0;) {
            ASSERT_EQ(n, 100);
            unsigned i = 0;
            std::memcpy(&i, in, sizeof i);
            // In order within each lane.
            ASSERT_EQ(i, got[i % 4] * 4 + i % 4);
            ++got[i % 4];
            ++received;
        }
    };

    auto end = Clock::now() + std::chrono::seconds(20);
    bool stalled = false;
    while (received < kCount && Clock::now() < end) {
        poll_both();
        double wait = earliest(server, client);
        if (wait < 0) {
            stalled = true;  // nothing due while messages are under way
            break;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    EXPECT_FALSE(stalled);
    ASSERT_EQ(received, kCount);
    EXPECT_GE(gSends / 5, 4u);  // the link did lose datagrams
    EXPECT_LT(polls, 20000) << "the loop spun while messages were under way";

    // Idle for a second: keep-alives and their acknowledgements only.
    polls = 0;
    auto idleEnd = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < idleEnd) {
        poll_both();
        double wait = earliest(server, client);
        ASSERT_GE(wait, 0);  // the keep-alives are always due some time
        double left = std::chrono::duration<double>(idleEnd - Clock::now()).count();
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, left)));
    }
    EXPECT_LT(polls, 200) << "the idle loop spun";
    EXPECT_EQ(state(toServer), RS_open);
    EXPECT_EQ(state(toClient), RS_open);

    delete toServer;
    delete toClient;
    client->dispose();
    server->dispose();
}

TEST(SessionForeignLoop, NextDeadlineIsZeroWhileADatagramWaitsAndMinusOneWhenNothingIsDue) {
    RavlinSettings ss = settings(true);
    ss.keepAliveInterval = 0;
    ss.peerTimeout = 0;
    ISocketManager* server = CreateRavlinSessions(&ss);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(GetRavlinNextDeadline(server), -1);
    RavlinSettings cs = ss;
    cs.accepting = false;
    ISocketManager* client = CreateRavlinSessions(&cs);
    ASSERT_NE(client, nullptr);
    ISocket* toServer = nullptr;
    ASSERT_EQ(ConnectRavlin(client, "127.0.0.1", GetRavlinLocalPort(server), 5, &toServer), 1);
    // The connect's resend and its time limit are due later.
    double d = GetRavlinNextDeadline(client);
    EXPECT_GT(d, 0);
    EXPECT_LE(d, 0.25);
    // The initial the connect sent waits at the server until a poll takes it.
    bool waiting = false;
    for (int i = 0; i < 200 && !waiting; ++i) {
        waiting = GetRavlinNextDeadline(server) == 0;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(waiting);
    ISocket* active[4];
    server->poll(0, active, 4);
    EXPECT_EQ(GetRavlinNextDeadline(server), -1);  // a cookie keeps nothing
    delete toServer;
    client->dispose();
    server->dispose();
}

}  // namespace
