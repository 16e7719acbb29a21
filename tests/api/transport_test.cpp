// Two managers over 127.0.0.1 and over ::1, end to end, through the exported API
// only. The behaviour TCP and UDP share runs as one table over both modes and
// both loopbacks; the rows over ::1 skip where the machine has no IPv6.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/hosts.h"
#include "support/names.h"
#include "support/private_network.h"

namespace {

using Strings = std::vector<std::string>;

// The name becomes part of the test's name, and the flag is passed on to Hosts::make.
struct Mode {
    const char* name;
    bool reliable;
};
// GoogleTest finds this by the argument's type, so it has to stand in the same namespace as Mode.
// Without it a failing row would print as raw bytes.
void PrintTo(const Mode& m, std::ostream* os) {
    *os << m.name;
}

// The address the clients reach the accepting managers at.
struct Loopback {
    // Kept apart from the address because GoogleTest allows only letters, digits and underscores
    // in a test's name, which rules out "::1".
    const char* name;
    const char* host;
    bool ipv6;
};
void PrintTo(const Loopback& l, std::ostream* os) {
    *os << l.host;
}
const auto kLoopbacks =
    ::testing::Values(Loopback{"Ipv4", "127.0.0.1", false}, Loopback{"Ipv6", "::1", true});

// Skips a row over ::1 where there is none; connects the managers at its address.
void use_loopback(const Loopback& l, Hosts& hosts) {
    // GTEST_SKIP returns from this function only. The fixtures call it as the last step of SetUp,
    // so the skip still keeps the test body from running.
    if (l.ipv6 && !ravlin::test::ipv6_loopback_available()) {
        GTEST_SKIP() << ravlin::test::kNoIpv6Loopback;
    }
    // Must be set before a test connects, as the address to reach is taken from here.
    hosts.peerHost = l.host;
}

using TransportRow = std::tuple<Mode, Loopback>;
std::string row_name(const ::testing::TestParamInfo<TransportRow>& info) {
    // Joins the two names, giving for example "TcpIpv4" or "UdpIpv6".
    return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
}

// Runs each test once per mode and loopback. Tests hold their sockets in local variables, which go
// before the fixture and its hosts_, so a socket does not outlive its manager.
class Transport : public ::testing::TestWithParam<TransportRow> {
  protected:
    void SetUp() override { use_loopback(std::get<1>(GetParam()), hosts_); }
    bool reliable() const { return std::get<0>(GetParam()).reliable; }
    Host& server(const Hosts::Tweak& tweak = nullptr) {
        return hosts_.make(reliable(), true, tweak);
    }
    Host& client(const Hosts::Tweak& tweak = nullptr) {
        return hosts_.make(reliable(), false, tweak);
    }

    // A connected pair: the client's socket and the server's, both handed out.
    // Over UDP the admission answer is taken off the client's queue.
    // (Not near and far: windows.h defines those as empty macros.)
    struct Pair {
        SocketPtr local;
        SocketPtr remote;
    };
    Pair connect(Host& from, Host& to) {
        // The server's side stays empty until accept_one has pumped the new peer through.
        Pair p{hosts_.connect(from, to.port), hosts_.own(nullptr)};
        p.remote = hosts_.accept_one(to);
        // A failure here does not stop the test, so callers check both sockets before they use
        // them.
        EXPECT_NE(p.remote, nullptr);
        if (!reliable() && p.local) {
            // Over UDP the server answers a new peer with an empty message. Left in the queue, it
            // would come first in whatever the test reads.
            EXPECT_TRUE(hosts_.pump_until([&] { return !take_messages(p.local.get()).empty(); }));
        }
        return p;
    }

    // Pumps until `s` has received `count` messages, and returns them all.
    Strings receive(ISocket* s, std::size_t count, double seconds = 5.0) {
        Strings got;
        hosts_.pump_until(
            [&] {
                for (std::string& m : take_messages(s)) got.push_back(std::move(m));
                // Everything waiting is taken each round, so the result can be longer than count,
                // and shorter when time runs out. Comparing it whole therefore catches extra
                // messages as well as lost ones.
                return got.size() >= count;
            },
            seconds);
        return got;
    }

    Hosts hosts_;
};

TEST_P(Transport, MessagesTravelBothWaysInOrderAndEmptyOnesArriveAsLengthZero) {
    Host& a = client();
    Host& b = server();
    Pair p = connect(a, b);
    ASSERT_TRUE(p.local && p.remote);

    // The lists hold an empty message in the middle and at the front, so one that was swallowed or
    // read as the end of the queue would shift everything behind it.
    const Strings toServer = {"first", "", std::string(1400, 'x'), "last"};
    const Strings toClient = {"", "reply", std::string(700, 'y')};
    for (const std::string& m : toServer) ASSERT_TRUE(put(p.local.get(), m));
    for (const std::string& m : toClient) ASSERT_TRUE(put(p.remote.get(), m));

    EXPECT_EQ(receive(p.remote.get(), toServer.size()), toServer);
    EXPECT_EQ(receive(p.local.get(), toClient.size()), toClient);
    EXPECT_FALSE(p.local->is_closed());
    EXPECT_FALSE(p.remote->is_closed());
}

TEST_P(Transport, KeepAlivesAreSentAfterTheInterval) {
    // Only the client gets the short interval, so the empty messages are looked for on the
    // server's side.
    Host& a = client([](RavlinSettings& s) { s.keepAliveInterval = 0.05; });
    Host& b = server();
    Pair p = connect(a, b);
    ASSERT_TRUE(p.local && p.remote);

    // The host sends nothing; what arrives are the manager's empty messages.
    Strings got = receive(p.remote.get(), 3);
    EXPECT_EQ(got, Strings(3, ""));
}

TEST_P(Transport, SilentPeerIsClosedAfterTheTimeOutAndListedInThatCall) {
    Host& a = client();
    Host& b = server([](RavlinSettings& s) { s.peerTimeout = 0.2; });
    Pair p = connect(a, b);
    ASSERT_TRUE(p.local && p.remote);

    bool listedWhenClosed = false;
    // Up to 200 polls of 0.01 seconds allow about two seconds, ten times the time-out.
    for (int i = 0; i < 200 && !p.remote->is_closed(); ++i) {
        a.poll(0.0);
        b.poll(0.01);
        // The loop ends with the poll that closed the peer, so this keeps the answer for that very
        // call; a listing in a later one would not count.
        listedWhenClosed = p.remote->is_closed() && b.listed(p.remote.get());
    }
    EXPECT_TRUE(p.remote->is_closed());
    EXPECT_TRUE(listedWhenClosed);
    // An ASSERT, because the next line reads the last report and there has to be one.
    ASSERT_EQ(b.errors.count(EA_session, EO_peerTimedOut), 1);
    EXPECT_EQ(b.errors.reports.back().socket, p.remote.get());
}

TEST_P(Transport, KeepAlivesKeepAPeerFromTimingOut) {
    // An interval of 0.03 against a time-out of 0.3 leaves room for about ten keep-alives before
    // the server would give up.
    Host& a = client([](RavlinSettings& s) { s.keepAliveInterval = 0.03; });
    Host& b = server([](RavlinSettings& s) { s.peerTimeout = 0.3; });
    Pair p = connect(a, b);
    ASSERT_TRUE(p.local && p.remote);

    // Three times the time-out, so a peer whose keep-alives did not count would be closed well
    // before the end.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
    while (std::chrono::steady_clock::now() < end && !p.remote->is_closed()) {
        a.poll(0.005);
        b.poll(0.005);
        // Keep-alives arrive as empty messages and take up places in the queue, so they are
        // removed as they come.
        take_messages(p.remote.get());
    }
    EXPECT_FALSE(p.remote->is_closed()) << "what the peer sent did not count as a sign of life";
    EXPECT_EQ(b.errors.count(EA_session, EO_peerTimedOut), 0);
}

TEST_P(Transport, TimeOutsBeyondMaxActiveWaitForTheNextCall) {
    Host& a1 = client();
    Host& a2 = client();
    // Long enough that the first peer cannot time out while the second connects
    // (the helper's polls would take its listing), even on a loaded machine.
    Host& b = server([](RavlinSettings& s) { s.peerTimeout = 0.5; });
    Pair p1 = connect(a1, b);
    Pair p2 = connect(a2, b);
    ASSERT_TRUE(p1.remote && p2.remote);

    // Both peers fall silent; each call may list only one of them.
    int closedSeen = 0;
    for (int i = 0; i < 300 && closedSeen < 2; ++i) {
        // With room for one entry, two peers that time out together cannot both be listed by the
        // same call.
        ASSERT_LE(b.poll(0.01, 1), 1);
        // Adds up over the calls. The total reaches 2 only if the peer left out of one call is
        // listed in another.
        for (ISocket* s : b.active) closedSeen += s->is_closed() ? 1 : 0;
    }
    EXPECT_EQ(closedSeen, 2);
    EXPECT_TRUE(p1.remote->is_closed() && p2.remote->is_closed());
}

// Counts calls without touching the socket. It is a local of the test, so the tests that register
// one take it off the socket again before it goes.
class Counter : public INotify {
  public:
    void on_activity() override { ++calls; }
    int calls = 0;
};

TEST_P(Transport, NotifiedSocketsAreToldOncePerPollAndNeverListed) {
    Host& a = client();
    Host& b = server();
    Pair p = connect(a, b);
    ASSERT_TRUE(p.local && p.remote);
    Counter counter;
    SetRavlinSocketNotify(p.remote.get(), &counter);

    for (int i = 0; i < 5; ++i) ASSERT_TRUE(put(p.local.get(), "m" + std::to_string(i)));
    Strings got;
    for (int i = 0; i < 500 && got.size() < 5; ++i) {
        a.poll(0.0);
        // Read just before the server's poll, so the difference below belongs to that one call
        // even when several messages arrive in it.
        int before = counter.calls;
        b.poll(0.01);
        EXPECT_FALSE(b.listed(p.remote.get()));
        EXPECT_LE(counter.calls - before, 1);
        for (std::string& m : take_messages(p.remote.get())) got.push_back(m);
    }
    EXPECT_EQ(got, (Strings{"m0", "m1", "m2", "m3", "m4"}));
    EXPECT_GE(counter.calls, 1);
    // The counter is destroyed before the pair, which was declared earlier, so the socket must not
    // keep a pointer to it.
    SetRavlinSocketNotify(p.remote.get(), nullptr);
}

// A peer that closes (here: timed out) takes one entry of the host's array,
// in the call that closed it, and none after: that entry is how the host
// learns of the close. One with an INotify is told through it instead and
// takes no entry.
TEST_P(Transport, AClosedPeerIsListedOnceOrToldThroughItsNotify) {
    for (bool notified : {false, true}) {
        SCOPED_TRACE(notified ? "with an INotify" : "without one");
        Host& a = client();
        Host& b = server([](RavlinSettings& s) { s.peerTimeout = 0.2; });
        Pair p = connect(a, b);
        ASSERT_TRUE(p.local && p.remote);
        Counter counter;
        if (notified) SetRavlinSocketNotify(p.remote.get(), &counter);
        int listedClosed = 0, toldClosed = 0;
        // The client stays silent from here on, so the server times it out.
        for (int i = 0; i < 60; ++i) {
            // The loop does not stop at the close. The remaining rounds of the 60 would show a
            // second listing or a second call, and the totals would then exceed 1.
            const int before = counter.calls;
            b.poll(0.01);
            // Tested after the poll, so the call that closes the peer is counted and those before
            // it are not.
            if (!p.remote->is_closed()) continue;
            listedClosed += b.listed(p.remote.get()) ? 1 : 0;
            toldClosed += counter.calls - before;
        }
        EXPECT_TRUE(p.remote->is_closed());
        EXPECT_EQ(listedClosed, notified ? 0 : 1);
        EXPECT_EQ(toldClosed, notified ? 1 : 0);
        // The counter goes at the end of this round, ahead of the socket, so the pointer is taken
        // back first.
        SetRavlinSocketNotify(p.remote.get(), nullptr);
    }
}

TEST_P(Transport, MaxActiveOneListsOneOfTwoBusyPeersPerCall) {
    Host& a1 = client();
    Host& a2 = client();
    Host& b = server();
    Pair p1 = connect(a1, b);
    Pair p2 = connect(a2, b);
    ASSERT_TRUE(p1.remote && p2.remote);

    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(put(p1.local.get(), "one"));
        ASSERT_TRUE(put(p2.local.get(), "two"));
    }
    a1.poll(0.0);
    a2.poll(0.0);
    std::size_t got1 = 0, got2 = 0;
    for (int i = 0; i < 500 && (got1 < 10 || got2 < 10); ++i) {
        ISocket* array[4] = {nullptr, nullptr, nullptr, nullptr};
        ISocket* const marker = p1.local.get();
        // The marker is a socket of the client's manager, which the server has no reason to write.
        // If an entry past the first changes, poll went beyond its maxActive of 1.
        array[1] = array[2] = array[3] = marker;
        // Calls the manager directly instead of through the Host helper, so that the test can
        // inspect the array itself.
        int n = b.mgr->poll(0.01, array, 1);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 1);
        EXPECT_TRUE(array[1] == marker && array[2] == marker && array[3] == marker);
        // Both peers are drained whichever one was listed, so the totals show that the limit on
        // listing loses no messages.
        got1 += take_messages(p1.remote.get()).size();
        got2 += take_messages(p2.remote.get()).size();
        a1.poll(0.0);
        a2.poll(0.0);
    }
    EXPECT_EQ(got1, 10u);
    EXPECT_EQ(got2, 10u);
}

TEST_P(Transport, AcceptHandsOutTheOldestPeersFirst) {
    Host& b = server();
    std::vector<Host*> clients = {&client(), &client(), &client()};
    std::vector<SocketPtr> local;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        local.push_back(hosts_.connect(*clients[i], b.port));
        ASSERT_TRUE(put(local.back().get(), "peer " + std::to_string(i)));
        clients[i]->poll(0.0);  // the hello (UDP) and the message leave in this order
        // The server polls before the next client connects, which makes the order of admission the
        // order of this loop.
        b.poll(0.05);
    }
    // Further polls pick up anything that had not yet arrived on a slow machine.
    for (int i = 0; i < 10; ++i) b.poll(0.01);

    ISocket* got[3] = {nullptr, nullptr, nullptr};
    ASSERT_EQ(b.mgr->accept(got, 2), 2);
    // Ownership is taken before the next accept, which writes into the same array.
    SocketPtr first = hosts_.own(got[0]), second = hosts_.own(got[1]);
    ASSERT_EQ(b.mgr->accept(got, 3), 1);
    SocketPtr third = hosts_.own(got[0]);
    // This entry held the second peer a moment ago. Finding it null shows that accept clears the
    // entries it does not fill.
    EXPECT_EQ(got[1], nullptr);
    EXPECT_EQ(got[2], nullptr);
    EXPECT_EQ(receive(first.get(), 1), Strings{"peer 0"});
    EXPECT_EQ(receive(second.get(), 1), Strings{"peer 1"});
    EXPECT_EQ(receive(third.get(), 1), Strings{"peer 2"});
    EXPECT_EQ(b.mgr->accept(got, 3), 0);
}

TEST_P(Transport, PollRefusesAnEmptyArray) {
    Host& a = client();
    ISocket* array[1];
    // A capacity of zero and a null array are refused separately, each with its own report, hence
    // the count of 2 below.
    EXPECT_EQ(a.mgr->poll(0.0, array, 0), -1);
    EXPECT_EQ(a.mgr->poll(0.0, nullptr, 1), -1);
    EXPECT_EQ(a.errors.count(EA_session, EO_invalidParameters), 2);
    EXPECT_TRUE(a.errors.mentions("SocketManager::poll() maxActive"));
}

TEST_P(Transport, FailedNameLookupIsReportedInTheAddressArea) {
    Host& a = client();
    ISocket* s = nullptr;
    EXPECT_EQ(a.mgr->connect(nullptr, 1, &s), -1);
    EXPECT_EQ(s, nullptr);
    ASSERT_FALSE(a.errors.reports.empty());
    // The code holds the area and the kind of error in separate bits, so the area is masked out
    // before it is compared.
    EXPECT_EQ(a.errors.reports.back().code & EA_mask, EA_address);
    EXPECT_EQ(a.errors.reports.back().systemError, 11001);
    EXPECT_TRUE(a.errors.mentions("::gethostbyname()"));
}

// Two modes times two loopbacks give four rows for every test of the fixture.
INSTANTIATE_TEST_SUITE_P(
    Modes, Transport,
    ::testing::Combine(::testing::Values(Mode{"Tcp", true}, Mode{"Udp", false}), kLoopbacks),
    row_name);

// What only TCP does: the end of a stream, a refused connect, and a poll with no socket to wait
// on.
class TcpTransport : public ::testing::TestWithParam<Loopback> {
  protected:
    void SetUp() override { use_loopback(GetParam(), hosts_); }
    Hosts hosts_;
};

TEST_P(TcpTransport, PeerThatClosesIsSeenClosedAfterItsLastMessages) {
    Host& a = hosts_.make(true, false);
    Host& b = hosts_.make(true, true);
    SocketPtr local = hosts_.connect(a, b.port);
    SocketPtr remote = hosts_.accept_one(b);
    ASSERT_TRUE(local && remote);
    ASSERT_TRUE(put(local.get(), "goodbye"));
    a.poll(0.0);  // sends it
    local.reset();

    EXPECT_TRUE(hosts_.pump_until([&] { return remote->is_closed(); }));
    // Read only after the socket was seen closed, so the last message must survive the close.
    EXPECT_EQ(take_messages(remote.get()), Strings{"goodbye"});
}

TEST_P(TcpTransport, ManagerWithNothingToWatchDoesNotWait) {
    Host& a = hosts_.make(true, false);
    auto start = std::chrono::steady_clock::now();
    // A manager that neither accepts nor has a connection could sleep the full 30 seconds, since
    // nothing would wake it. It has to return at once with nothing listed.
    EXPECT_EQ(a.poll(30.0), 0);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), 10.0) << "poll waited with no socket to watch";
    EXPECT_TRUE(a.errors.reports.empty());
}

// The closed port is one no other process can open meanwhile, nor is it a port
// of theirs that this test's connect would reach.
TEST_P(TcpTransport, ConnectToAClosedPortFails) {
    // Made before the manager, so that the manager's sockets are opened with the private loopback
    // already in place.
    const ravlin::test::PrivateNetwork network;
    Host& a = hosts_.make(true, false);
    ISocket* s = nullptr;
    // The refusal comes back from connect itself, with no socket handed out. Over UDP the same
    // call succeeds, as ConnectToNobodySucceedsAndTheTimeOutClosesIt shows.
    EXPECT_EQ(a.mgr->connect(hosts_.peerHost, ravlin::test::free_port_for_both(), &s), -1);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(a.errors.reports.size(), 1u);
    EXPECT_EQ(a.errors.reports[0].code & EA_mask, EA_connection);
    EXPECT_EQ(a.errors.reports[0].code & EO_mask, EO_peerRefusedConnection);
    EXPECT_TRUE(a.errors.mentions("::connect()"));
}

INSTANTIATE_TEST_SUITE_P(Loopbacks, TcpTransport, kLoopbacks,
                         [](const auto& info) { return std::string(info.param.name); });

// What only UDP does: peers admitted by their first datagram, and datagrams dropped when they are
// too long or find a full queue. The empty admission answer is not taken off here, so tests that
// read on the client's side meet it first.
class UdpExchange : public ::testing::TestWithParam<Loopback> {
  protected:
    void SetUp() override { use_loopback(GetParam(), hosts_); }
    Host& server(const Hosts::Tweak& tweak = nullptr) { return hosts_.make(false, true, tweak); }
    Host& client(const Hosts::Tweak& tweak = nullptr) { return hosts_.make(false, false, tweak); }
    Strings pump_messages(ISocket* s, std::size_t count) {
        Strings got;
        hosts_.pump_until([&] {
            // Takes all that is waiting, so a comparison of the result also catches a message that
            // should have been dropped.
            for (std::string& m : take_messages(s)) got.push_back(m);
            return got.size() >= count;
        });
        return got;
    }
    Hosts hosts_;
};

TEST_P(UdpExchange, HelloIsAnsweredAndLaterDatagramsWaitUnlistedInThePendingSocket) {
    Host& a = client();
    Host& b = server();
    SocketPtr local = hosts_.connect(a, b.port);
    ASSERT_TRUE(put(local.get(), "early"));
    a.poll(0.0);  // the hello, then "early"
    // The hello admits the peer; the empty answer reaches the client as a message.
    EXPECT_EQ(pump_messages(local.get(), 1), Strings{""});
    ASSERT_TRUE(put(local.get(), "still early"));
    a.poll(0.0);
    // "still early" arrives during these polls, yet they return 0, because the host has not been
    // handed this socket and could make nothing of it.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b.poll(0.01), 0) << "a pending peer is never listed";

    SocketPtr remote = hosts_.accept_one(b);
    ASSERT_NE(remote, nullptr);
    // Both datagrams were kept in the pending socket's queue, in order, until accept handed it
    // out.
    EXPECT_EQ(take_messages(remote.get()), (Strings{"early", "still early"}));
    ASSERT_TRUE(put(local.get(), "late"));
    a.poll(0.0);
    // Once accepted, the same socket is listed like any other when a datagram comes in.
    EXPECT_TRUE(hosts_.pump_until([&] { return b.listed(remote.get()); }));
    EXPECT_EQ(take_messages(remote.get()), Strings{"late"});
}

TEST_P(UdpExchange, ManagerThatDoesNotAcceptIgnoresUnknownSenders) {
    Host& quiet = client();
    // The manager has a port although it does not accept, so the stranger's datagrams do reach it.
    const unsigned short port = quiet.port;
    Host& stranger = client();
    SocketPtr s = hosts_.connect(stranger, port);
    ASSERT_TRUE(put(s.get(), "hello?"));
    for (int i = 0; i < 5; ++i) {
        stranger.poll(0.0);
        EXPECT_EQ(quiet.poll(0.01), 0);
    }
    EXPECT_TRUE(quiet.errors.reports.empty());
    EXPECT_TRUE(take_messages(s.get()).empty()) << "no answer from a manager that does not accept";
}

TEST_P(UdpExchange, OversizedDatagramIsDroppedAndReportedNeverDeliveredCut) {
    // The sender's own limit is raised to 3000, or it would refuse the message itself. At 1401
    // bytes the datagram is one byte over what the server takes.
    Host& a = client([](RavlinSettings& s) { s.maxMessageSize = 3000; });
    Host& b = server();  // takes 1400 bytes at most
    SocketPtr local = hosts_.connect(a, b.port);
    SocketPtr remote = hosts_.accept_one(b);
    ASSERT_NE(remote, nullptr);
    ASSERT_TRUE(put(local.get(), std::string(1401, 'x')));
    ASSERT_TRUE(put(local.get(), "after"));
    // "after" has to be the first thing delivered. A shortened piece of the long datagram would
    // stand ahead of it.
    EXPECT_EQ(pump_messages(remote.get(), 1), Strings{"after"});
    EXPECT_EQ(b.errors.count(EA_session, EO_outOfResources), 1);
    EXPECT_TRUE(b.errors.mentions("::recv() on UDP socket"));
}

TEST_P(UdpExchange, DatagramForAFullQueueIsDroppedAndReportedTheNextThatFitsIsKept) {
    Host& a = client();
    Host& b = server([](RavlinSettings& s) { s.maxMessageCount = 3; });
    SocketPtr local = hosts_.connect(a, b.port);
    SocketPtr remote = hosts_.accept_one(b);
    ASSERT_NE(remote, nullptr);
    // The queue holds three, so "1" to "3" are kept and "4" is dropped.
    for (const char* m : {"1", "2", "3", "4"}) ASSERT_TRUE(put(local.get(), m));
    ASSERT_TRUE(hosts_.pump_until([&] { return b.errors.count(EA_session, EO_bufferFull) == 1; }));
    EXPECT_EQ(b.errors.reports.back().socket, remote.get());
    char one[8];
    // Reading "1" frees one place, which "5" then takes. The dropped "4" does not come back, so
    // "2", "3" and "5" remain.
    ASSERT_EQ(remote->get_message(one, sizeof one), 1);
    ASSERT_TRUE(put(local.get(), "5"));
    EXPECT_EQ(pump_messages(remote.get(), 3), (Strings{"2", "3", "5"}));
}

TEST_P(UdpExchange, DatagramForAPendingPeersFullQueueIsReportedWithoutTheSocket) {
    Host& a = client();
    Host& b = server([](RavlinSettings& s) { s.maxMessageCount = 1; });
    SocketPtr local = hosts_.connect(a, b.port);
    // The empty answer shows that the server has admitted the peer, so the two datagrams below go
    // to a pending socket whose queue holds one message.
    EXPECT_EQ(pump_messages(local.get(), 1), Strings{""});  // admitted, not yet accepted
    for (const char* m : {"kept", "dropped"}) ASSERT_TRUE(put(local.get(), m));
    ASSERT_TRUE(hosts_.pump_until([&] { return b.errors.count(EA_session, EO_bufferFull) == 1; }));
    EXPECT_EQ(b.errors.reports.back().socket, nullptr) << "the host has not seen that socket";

    SocketPtr remote = hosts_.accept_one(b);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(take_messages(remote.get()), Strings{"kept"});
}

TEST_P(UdpExchange, PeerClosedByATimeOutIsAdmittedAnewAndThatDatagramIsDropped) {
    Host& a = client();
    Host& b = server([](RavlinSettings& s) { s.peerTimeout = 0.1; });
    SocketPtr local = hosts_.connect(a, b.port);
    SocketPtr first = hosts_.accept_one(b);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pump_messages(local.get(), 1), Strings{""});  // the first admission answer
    // The client sends nothing while this waits, so the server's time-out of 0.1 seconds runs out.
    ASSERT_TRUE(hosts_.pump_until([&] { return first->is_closed(); }));

    // Coming from the address of a closed peer, this datagram serves as a new hello. It is used up
    // by the admission, so the second socket receives "third" and not "again".
    ASSERT_TRUE(put(local.get(), "again"));
    EXPECT_EQ(pump_messages(local.get(), 1), Strings{""});  // answered as a new peer
    SocketPtr second = hosts_.accept_one(b);
    ASSERT_NE(second, nullptr);
    // The first socket is still held here, so its address cannot have been reused and comparing
    // the pointers means something.
    EXPECT_NE(second.get(), first.get());
    ASSERT_TRUE(put(local.get(), "third"));
    EXPECT_EQ(pump_messages(second.get(), 1), Strings{"third"});
}

// Its hellos go to a free port, which on a shared loopback the system may hand
// to another process's manager meanwhile; here the loopback is the test's own.
TEST_P(UdpExchange, ConnectToNobodySucceedsAndTheTimeOutClosesIt) {
    const ravlin::test::PrivateNetwork network;
    Host& a = client([](RavlinSettings& s) { s.peerTimeout = 0.1; });
    // A UDP connect needs no answer, so it succeeds with nobody there; only the time-out reveals
    // the silence.
    SocketPtr s = hosts_.connect(a, ravlin::test::free_port_for_both());
    ASSERT_NE(s, nullptr);
    // Both conditions are tested after the same poll, because a closed socket is listed only in
    // the call that closes it.
    EXPECT_TRUE(hosts_.pump_until([&] { return s->is_closed() && a.listed(s.get()); }));
    EXPECT_EQ(a.errors.count(EA_session, EO_peerTimedOut), 1);
}

INSTANTIATE_TEST_SUITE_P(Loopbacks, UdpExchange, kLoopbacks,
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
