// A host that waits on the session managers' wait handles with poll(2), with
// the next deadline as its time-out, and polls a manager only when its handle
// is readable or its deadline has come: messages go both ways (each one put
// wakes the host at once, no wait runs to its time-out), and once the sessions
// are idle the handles are quiet.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "ravlin/ravlin.h"

namespace {

using Clock = std::chrono::steady_clock;

RavlinSettings settings(bool accepting) {
    RavlinSettings s;
    s.debug = false;
    s.accepting = accepting;
    s.keepAliveInterval = 0;
    s.peerTimeout = 0;
    return s;
}

struct Host {
    ISocketManager* manager;
    ISocket* peer = nullptr;
    int handle = -1;
};

// One turn of the host's loop: waits on both handles for the earlier deadline
// (at most `cap` seconds when neither has one), then polls the managers whose
// handle is readable or whose deadline has come. False when the wait ran to
// `cap` with nothing due: a wake-up the handles missed.
bool turn(Host* hosts, double cap, int* polls) {
    double wait = -1;
    for (int i = 0; i < 2; ++i) {
        double d = GetRavlinNextDeadline(hosts[i].manager);
        if (d >= 0 && (wait < 0 || d < wait)) wait = d;
    }
    bool capped = wait < 0;
    if (capped) wait = cap;
    pollfd fds[2] = {{hosts[0].handle, POLLIN, 0}, {hosts[1].handle, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::ceil(wait * 1000)));
    if (n == 0 && capped) return false;
    ISocket* active[8];
    for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & POLLIN) != 0 || GetRavlinNextDeadline(hosts[i].manager) == 0) {
            hosts[i].manager->poll(0, active, 8);
            ++*polls;
        }
    }
    return true;
}

TEST(SessionWaitHandle, AHostWaitingOnTheHandlesExchangesMessagesBothWays) {
    RavlinSettings ss = settings(true), cs = settings(false);
    Host hosts[2] = {{CreateRavlinSessions(&ss)}, {CreateRavlinSessions(&cs)}};
    Host& server = hosts[0];
    Host& client = hosts[1];
    ASSERT_NE(server.manager, nullptr);
    ASSERT_NE(client.manager, nullptr);
    for (Host& h : hosts) {
        h.handle = GetRavlinWaitHandle(h.manager);
        ASSERT_GE(h.handle, 0);
        EXPECT_EQ(GetRavlinWaitHandle(h.manager), h.handle);  // one for the manager's life
    }
    ASSERT_EQ(ConnectRavlin(client.manager, "127.0.0.1", GetRavlinLocalPort(server.manager), 5,
                            &client.peer),
              1);

    // The client sends a number, the server answers with it plus one, up to kRounds.
    constexpr int kRounds = 50;
    int next = 0, answered = 0, polls = 0;
    ASSERT_GT(client.peer->put_message(&next, sizeof next), 0);
    auto end = Clock::now() + std::chrono::seconds(10);
    while (answered < kRounds && Clock::now() < end) {
        ASSERT_TRUE(turn(hosts, 3.0, &polls)) << "a wait ran to its time-out";
        if (server.peer == nullptr) server.manager->accept(&server.peer, 1);
        int v = 0;
        while (server.peer != nullptr &&
               server.peer->get_message(&v, sizeof v) == static_cast<int>(sizeof v)) {
            ++v;
            ASSERT_GT(server.peer->put_message(&v, sizeof v), 0);
        }
        while (client.peer->get_message(&v, sizeof v) == static_cast<int>(sizeof v)) {
            ASSERT_EQ(v, next + 1);
            next = v;
            ++answered;
            if (answered < kRounds) {
                ASSERT_GT(client.peer->put_message(&next, sizeof next), 0);
            }
        }
    }
    ASSERT_EQ(answered, kRounds);

    // The last acknowledgements settle, then nothing wakes the host.
    int idlePolls = 0;
    for (int i = 0; i < 20; ++i) turn(hosts, 0.05, &idlePolls);
    pollfd fds[2] = {{server.handle, POLLIN, 0}, {client.handle, POLLIN, 0}};
    EXPECT_EQ(::poll(fds, 2, 0), 0);
    EXPECT_EQ(GetRavlinNextDeadline(server.manager), -1);
    EXPECT_EQ(GetRavlinNextDeadline(client.manager), -1);

    delete client.peer;
    delete server.peer;
    client.manager->dispose();
    server.manager->dispose();
}

}  // namespace
