// GetRavlinNextDeadline against the manager's timers: a poll made just before
// the time it gives does nothing, one made just after it does what was due.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "ravlin/ravlin.h"
#include "support/hosts.h"
#include "support/plain_peer.h"

namespace {

using namespace ravlin::test;
using Clock = std::chrono::steady_clock;

RavlinSocketInfo info_of(ISocket* s) {
    RavlinSocketInfo info{};
    // The size must be filled in before the call. The struct is zeroed first, so a failed call
    // reports one failure and returns zeros, not random values.
    info.size = sizeof info;
    EXPECT_EQ(GetRavlinSocketInfo(s, &info), 1);
    return info;
}

unsigned pending_of(ISocketManager* m) {
    RavlinManagerInfo info{};
    info.size = sizeof info;
    EXPECT_EQ(GetRavlinManagerInfo(m, &info), 1);
    return info.pending;
}

// One timer of the manager under test, set up by `arrange`; `fired` tells
// whether it has done its work yet.
struct Scene {
    // Members are destroyed in reverse order, so fired and the sockets go before hosts, which
    // holds their managers. Keep hosts first. The fired lambdas refer back to this scene, so it
    // must stay where it is while they are in use.
    Hosts hosts;
    Host* server = nullptr;
    Host* client = nullptr;
    Host* watched = nullptr;  // the manager whose deadline is followed
    SocketPtr local;          // the watched manager's socket, when it has one
    SocketPtr remote;
    PlainSocket plain;
    std::unique_ptr<Unanswered> silent;
    std::function<bool()> fired;
};

struct Case {
    const char* name;
    std::function<void(Scene&)> arrange;
};

// A TCP or UDP pair, the client's hello answered (UDP), then left alone.
void open_pair(Scene& sc, bool reliable, const Hosts::Tweak& server, const Hosts::Tweak& client) {
    Host& s = sc.hosts.make(reliable, true, server);
    Host& c = sc.hosts.make(reliable, false, client);
    sc.local = sc.hosts.connect(c, s.port);
    sc.remote = sc.hosts.accept_one(s);
    ASSERT_NE(sc.remote, nullptr);
    // Waiting for this message on the client shows that traffic has passed and been read, so
    // nothing of the set-up is left to disturb the timers.
    ASSERT_TRUE(put(sc.remote.get(), "welcome"));
    ASSERT_TRUE(sc.hosts.pump_until([&] { return !take_messages(sc.local.get()).empty(); }));
    sc.server = &s;
    // The client is watched unless the case says otherwise afterwards.
    sc.client = sc.watched = &c;
}

const Case kCases[] = {
    {"TcpKeepAlive",
     [](Scene& sc) {
         open_pair(sc, true, nullptr, [](RavlinSettings& s) { s.keepAliveInterval = 0.3; });
         // The count is taken by value as it stands now, so a keep-alive sent during set-up does
         // not pass for the one awaited.
         const auto sent = info_of(sc.local.get()).keepAlivesSent;
         sc.fired = [&sc, sent] { return info_of(sc.local.get()).keepAlivesSent > sent; };
     }},
    {"UdpKeepAlive",
     [](Scene& sc) {
         open_pair(sc, false, nullptr, [](RavlinSettings& s) { s.keepAliveInterval = 0.3; });
         const auto sent = info_of(sc.local.get()).keepAlivesSent;
         sc.fired = [&sc, sent] { return info_of(sc.local.get()).keepAlivesSent > sent; };
     }},
    {"TcpPeerTimeout",
     [](Scene& sc) {
         // The test later polls only the watched client, so the server stays silent and the
         // client's limit of 0.4 s runs out.
         open_pair(sc, true, nullptr, [](RavlinSettings& s) { s.peerTimeout = 0.4; });
         sc.fired = [&sc] { return sc.local->is_closed(); };
     }},
    {"UdpPeerTimeout",
     [](Scene& sc) {
         open_pair(
             sc, false, [](RavlinSettings& s) { s.peerTimeout = 0.4; }, nullptr);
         // Here the server has the time limit, so its manager is followed and its end of the pair,
         // remote, is the socket that must close.
         sc.watched = sc.server;
         sc.fired = [&sc] { return sc.remote->is_closed(); };
     }},
    {"TcpPendingTimeout",
     [](Scene& sc) {
         Host& s = sc.hosts.make(true, true);
         // Set before the client exists, so the limit is in force when the connection arrives.
         ASSERT_EQ(SetRavlinOption(s.mgr, RO_pendingTimeout, 0.4), 1);
         Host& c = sc.hosts.make(true, false);
         sc.local = sc.hosts.connect(c, s.port);
         // The connection is never taken with accept_one(), so it stays pending until the limit
         // drops it and the count falls from 1 to 0.
         ASSERT_TRUE(sc.hosts.pump_until([&] { return pending_of(s.mgr) == 1; }));
         sc.watched = &s;
         sc.fired = [&s] { return pending_of(s.mgr) == 0; };
     }},
    {"UdpPendingTimeout",
     [](Scene& sc) {
         Host& s = sc.hosts.make(false, true);
         ASSERT_EQ(SetRavlinOption(s.mgr, RO_pendingTimeout, 0.4), 1);
         Host& c = sc.hosts.make(false, false);
         sc.local = sc.hosts.connect(c, s.port);
         ASSERT_TRUE(sc.hosts.pump_until([&] { return pending_of(s.mgr) == 1; }));
         sc.watched = &s;
         sc.fired = [&s] { return pending_of(s.mgr) == 0; };
     }},
    {"TcpConnectTimeLimit",
     [](Scene& sc) {
         sc.silent = std::make_unique<Unanswered>();
         // Port 0 means the silent listener could not be set up on this machine, and without it
         // the connection attempt would not be left hanging.
         ASSERT_NE(sc.silent->port, 0) << "no listener with a full backlog";
         Host& c = sc.hosts.make(true, false);
         ISocket* raw = nullptr;
         // The limit of 0.4 s belongs to this one connection attempt, not to the manager's
         // settings.
         ASSERT_EQ(ConnectRavlin(c.mgr, "127.0.0.1", sc.silent->port, 0.4, &raw), 1);
         sc.local = sc.hosts.own(raw);
         sc.watched = &c;
         sc.fired = [&sc] { return sc.local->is_closed(); };
     }},
    {"UdpRepeatedHello",
     [](Scene& sc) {
         sc.plain = PlainSocket::udp();
         const unsigned short port = sc.plain.bind_loopback();
         Host& c = sc.hosts.make(false, false);
         sc.local = sc.hosts.connect(c, port);
         // Sends the first hello, which is then read off the plain socket. The plain socket never
         // answers, so the next hello to arrive must be a repeat.
         c.poll(0);
         std::string bytes;
         unsigned short from = 0;
         ASSERT_TRUE(sc.plain.receive_from(2.0, &bytes, &from));  // the first hello
         sc.watched = &c;
         sc.fired = [&sc] {
             std::string hello;
             unsigned short sender = 0;
             // This check waits up to 50 ms and takes the hello it finds, so it cannot be asked
             // twice about the same one.
             return sc.plain.receive_from(0.05, &hello, &sender);
         };
     }},
};

// googletest finds this by argument-dependent lookup, so it must share Case's namespace; without
// it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class NextDeadline : public ::testing::TestWithParam<Case> {};

TEST_P(NextDeadline, APollJustAfterItDoesWhatWasDueAndOneBeforeItDoesNot) {
    Scene sc;
    GetParam().arrange(sc);
    // A failed ASSERT inside arrange only leaves that function, so the test has to stop here
    // itself.
    if (HasFatalFailure()) return;
    ISocketManager* mgr = sc.watched->mgr;
    // Asked before the deadline is read, because this check may itself take 50 ms.
    ASSERT_FALSE(sc.fired());
    const double due = GetRavlinNextDeadline(mgr);
    // The deadline is given in seconds from the call. Reading the clock after it can only place
    // the computed time slightly late, never early, so a poll after that time is truly past the
    // deadline.
    const auto asked = Clock::now();
    // More than 50 ms must remain, or the early poll 30 ms ahead of the deadline would have no
    // room.
    ASSERT_GT(due, 0.05) << "the timer fell due while the scene was set up";
    ASSERT_LT(due, 1.0);
    const auto at = asked + std::chrono::duration<double>(due);
    // Shortly before: nothing is due yet. Checked only when this poll really
    // ended before the deadline (a loaded machine may oversleep).
    std::this_thread::sleep_until(at - std::chrono::milliseconds(30));
    sc.watched->poll(0);
    if (Clock::now() < at - std::chrono::milliseconds(1)) {
        const double again = GetRavlinNextDeadline(mgr);
        // A poll that did nothing must not move the deadline: with 0.3 s at first, about 0.03 s
        // should be left now. The 5 ms allow for the time between the two clock readings.
        EXPECT_NEAR(again, std::chrono::duration<double>(at - Clock::now()).count(), 0.005);
        EXPECT_FALSE(sc.fired()) << "a poll before the deadline did its work";
    }
    std::this_thread::sleep_until(at + std::chrono::milliseconds(2));
    // A single poll, with no retry, must do the work; a loop that slept exactly this long would
    // otherwise wake for nothing.
    sc.watched->poll(0);
    EXPECT_TRUE(sc.fired()) << "the first poll after the deadline did not do its work";
}

// Without peers or timers nothing falls due; the host's loop may sleep for good.
TEST(NextDeadlineNone, IsMinusOneWhenNothingCanFallDue) {
    EXPECT_EQ(GetRavlinNextDeadline(nullptr), -1.0);
    Hosts hosts;
    Host& s = hosts.make(true, true);
    Host& c = hosts.make(true, false);
    EXPECT_EQ(GetRavlinNextDeadline(s.mgr), -1.0);
    SocketPtr local = hosts.connect(c, s.port);
    SocketPtr remote = hosts.accept_one(s);
    ASSERT_NE(remote, nullptr);
    // Even a connected pair has no deadline when the settings are left as they are: keep-alives
    // and time limits are what create one.
    EXPECT_EQ(GetRavlinNextDeadline(s.mgr), -1.0);
    EXPECT_EQ(GetRavlinNextDeadline(c.mgr), -1.0);
    // A deadline that moved later as the socket sent is given at its new time.
    Host& k = hosts.make(true, false, [](RavlinSettings& st) { st.keepAliveInterval = 0.5; });
    SocketPtr kept = hosts.connect(k, s.port);
    SocketPtr keptRemote = hosts.accept_one(s);
    ASSERT_NE(keptRemote, nullptr);
    // After this pause at most 0.3 s of the 0.5 s interval are left, so a result above 0.4 s shows
    // that sending "news" started the interval again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(put(kept.get(), "news"));
    k.poll(0);
    EXPECT_GT(GetRavlinNextDeadline(k.mgr), 0.4);
}

// googletest accepts only letters, digits and underscores in these names and needs them unique,
// which holds for new rows of kCases too.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Timers, NextDeadline, ::testing::ValuesIn(kCases), case_name);

}  // namespace
