// The host API over the exported interface: the bound port, options, socket and
// manager figures, the connect that does not block and the orderly close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ravlin/ravlin.h"
#include "support/hosts.h"
#include "support/names.h"
#include "support/plain_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

// The size goes in before the call, since the library fills a record no further than its size and
// refuses one that is too short. A failed call is recorded but does not stop the test: the caller
// then checks a record that began as zeros.
RavlinSocketInfo info_of(ISocket* s) {
    RavlinSocketInfo info{};
    info.size = sizeof info;
    EXPECT_EQ(GetRavlinSocketInfo(s, &info), 1);
    return info;
}

// Works as the socket form does: a zeroed record, its size set first, and a failure that is noted
// while the test goes on.
RavlinManagerInfo info_of(ISocketManager* m) {
    RavlinManagerInfo info{};
    info.size = sizeof info;
    EXPECT_EQ(GetRavlinManagerInfo(m, &info), 1);
    return info;
}

// Measured on the steady clock, so that a change of the system time cannot cut short or stretch
// the loops that use it as their time limit.
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A port of 127.0.0.1 on which nothing listens right now.
unsigned short closed_port() {
    // The probe lives only until the return, so the number is a snapshot: connect to it right
    // away, before something else can take the port.
    PlainSocket probe = PlainSocket::tcp();
    return probe.bind_loopback();
}

// A Ravlin TCP client connected to a plain listener, and the plain end.
struct PlainServed {
    // In the tests this record is declared after their Hosts and so is destroyed before it, which
    // lets the socket go while its manager still exists.
    PlainSocket listener = PlainSocket::tcp();
    PlainSocket peer;
    SocketPtr socket;
};
// The parts go out through `p` because gtest's ASSERT macros need a function that returns void. A
// failed ASSERT here ends this helper and marks the test as failed, but does not by itself return
// from the test.
void connect_plain(Hosts& hosts, Host& client, PlainServed& p) {
    const unsigned short port = p.listener.bind_loopback(4);
    ASSERT_NE(port, 0);
    p.socket = hosts.connect(client, port);
    ASSERT_NE(p.socket, nullptr);
    p.peer = p.listener.accept();
    ASSERT_TRUE(p.peer.valid());
}

TEST(HostApi, PortZeroBindsAChosenPortThatPeersReach) {
    // Both transports run the same steps, each with Hosts of its own; `reliable` is printed with a
    // failure to tell the rounds apart.
    for (bool reliable : {true, false}) {
        Hosts hosts;
        Host& server = hosts.make(reliable, true, [](RavlinSettings& s) { s.port = 0; });
        // The settings held 0, so the real port has to be asked for; the client below can reach
        // the server only through this number.
        const unsigned short port = GetRavlinLocalPort(server.mgr);
        ASSERT_NE(port, 0) << reliable;
        Host& client = hosts.make(reliable, false);
        // A TCP manager that does not accept has no socket of its own.
        EXPECT_EQ(GetRavlinLocalPort(client.mgr) != 0, !reliable);
        SocketPtr local = hosts.connect(client, port);
        ASSERT_NE(local, nullptr);
        SocketPtr remote = hosts.accept_one(server);
        ASSERT_NE(remote, nullptr) << reliable;
        ASSERT_TRUE(put(local.get(), "over the chosen port"));
        std::vector<std::string> got;
        EXPECT_TRUE(hosts.pump_until([&] {
            for (std::string& m : take_messages(remote.get())) {
                // Empty messages are passed over because a UDP connection opens with an empty
                // hello, which may be taken before the text.
                if (!m.empty()) got.push_back(m);
            }
            return !got.empty();
        }));
        EXPECT_EQ(got, std::vector<std::string>{"over the chosen port"}) << reliable;
    }
    // A null manager gives 0, the same answer as a TCP manager that does not accept.
    EXPECT_EQ(GetRavlinLocalPort(nullptr), 0);
}

TEST(HostApi, EachOptionChecksItsRange) {
    // NaN compares false with everything, so a range check written as "below the least or above
    // the greatest" would let it through. That is why each option is tried with it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        int option;
        double value;
        int result;
    };
    // Values on both sides of each bound. The pending cap takes whole numbers from 1 to 1048576,
    // so 2.5 is refused though it lies within the range. The pending timeout may be 0, while the
    // connect timeout must be above 0. The last two rows use numbers that are no option at all.
    const Case cases[] = {
        {RO_maxPending, 1, 1},
        {RO_maxPending, 1048576, 1},
        {RO_maxPending, 0, -1},
        {RO_maxPending, 1048577, -1},
        {RO_maxPending, 2.5, -1},
        {RO_maxPending, nan, -1},
        {RO_pendingTimeout, 0, 1},
        {RO_pendingTimeout, 86400, 1},
        {RO_pendingTimeout, -0.1, -1},
        {RO_pendingTimeout, 86401, -1},
        {RO_pendingTimeout, nan, -1},
        {RO_connectTimeout, 0.001, 1},
        {RO_connectTimeout, 86400, 1},
        {RO_connectTimeout, 0, -1},
        {RO_connectTimeout, inf, -1},
        {RO_connectTimeout, nan, -1},
        {0, 1, -1},
        {99, 1, -1},
    };
    Hosts hosts;
    Host& host = hosts.make(true, false);
    for (const Case& c : cases) {
        // The reports of all rows gather in one recorder, so each row is judged by the growth: 1
        // for a refusal, 0 for an accepted value.
        const std::size_t before = host.errors.reports.size();
        EXPECT_EQ(SetRavlinOption(host.mgr, c.option, c.value), c.result)
            << c.option << " " << c.value;
        // Every refusal is reported; an accepted value is not.
        EXPECT_EQ(host.errors.reports.size() - before, c.result < 0 ? 1u : 0u)
            << c.option << " " << c.value;
    }
    EXPECT_EQ(SetRavlinOption(nullptr, RO_maxPending, 10), -1);
}

// Each close reason, produced for real; a closed socket takes no more messages.
TEST(HostApi, EveryCloseReasonComesFromWhatReallyHappened) {
    struct Case {
        const char* name;
        bool unread;                     // the peer leaves a message unread
        // A plain function pointer is enough here, as the lambdas in the table capture nothing.
        void (*end)(PlainSocket& peer);  // what the plain peer does
        double peerTimeout;
        int reason;
    };
    // The reset is a close with SO_LINGER 0 that also leaves received bytes
    // unread: either makes the system reset the connection.
    const Case cases[] = {
        {"peer closes", false, [](PlainSocket& p) { p.close(); }, 0, RC_peerClosed},
        {"peer resets", true, [](PlainSocket& p) { p.reset(); }, 0, RC_reset},
        {"peer stays silent", false, [](PlainSocket&) {}, 0.3, RC_timedOut},
    };
    for (const Case& c : cases) {
        Hosts hosts;
        // Only the silent row sets a peer timeout above 0. There the peer does nothing, and the
        // 0.3 alone has to close the socket.
        Host& client =
            hosts.make(true, false, [&](RavlinSettings& s) { s.peerTimeout = c.peerTimeout; });
        PlainServed p;
        connect_plain(hosts, client, p);
        // The state before the end is checked too, so that the reason found later must come from
        // what the peer did.
        EXPECT_EQ(info_of(p.socket.get()).state, RS_open) << c.name;
        EXPECT_EQ(info_of(p.socket.get()).closeReason, RC_none) << c.name;
        if (c.unread) {
            ASSERT_TRUE(put(p.socket.get(), "never read"));
            // Waits until the message has reached the peer. If the peer reset sooner, there might
            // be no unread bytes on its side, and the row would not test what it says.
            hosts.pump_until([&] { return p.peer.readable(0); });
        }
        c.end(p.peer);
        bool listed = false;
        EXPECT_TRUE(hosts.pump_until([&] {
            // Kept once true, since a later round need not list the socket again. It is looked at
            // before is_closed(), so the round that closes the socket counts as well.
            listed = listed || client.listed(p.socket.get());
            return p.socket->is_closed();
        })) << c.name;
        EXPECT_TRUE(listed) << c.name;
        const RavlinSocketInfo info = info_of(p.socket.get());
        EXPECT_EQ(info.state, RS_closed) << c.name;
#if defined(_WIN32)
        // Wine, which runs the Windows tests here, receives the end of a reset
        // connection as an orderly close; Windows itself reports the reset.
        if (c.reason == RC_reset && info.closeReason == RC_peerClosed) continue;
#endif
        EXPECT_EQ(info.closeReason, c.reason) << c.name;
        // The refusal is immediate: no poll runs between the close and this call.
        EXPECT_EQ(p.socket->put_message("late", 4), -1) << c.name;
    }
}

TEST(HostApi, ARefusedConnectClosesWithConnectFailed) {
    Hosts hosts;
    Host& client = hosts.make(true, false);
    ISocket* raw = nullptr;
    // The result may be 1 or -1 depending on when the system reports the refusal, and both
    // branches below are valid outcomes.
    const int r = ConnectRavlin(client.mgr, "127.0.0.1", closed_port(), 0, &raw);
    SocketPtr s = hosts.own(raw);
    // A refusal the system knows at once fails as connect does; otherwise poll sees it.
    if (r == 1) {
        EXPECT_TRUE(hosts.pump_until([&] { return s->is_closed(); }));
        EXPECT_EQ(info_of(s.get()).closeReason, RC_connectFailed);
        EXPECT_EQ(s->put_message("x", 1), -1);
    } else {
        EXPECT_EQ(r, -1);
        // A failed connect hands out no socket, so there is nothing for the host to delete.
        EXPECT_EQ(raw, nullptr);
    }
    // Whichever way the refusal came to light, it is reported exactly once and under the same call
    // name.
    EXPECT_EQ(client.errors.count(EA_connection, EO_peerRefusedConnection), 1);
    EXPECT_TRUE(client.errors.mentions("::connect()"));
}

TEST(HostApi, ConnectRavlinToAnUnansweredPeerReturnsAtOnceAndFailsAfterItsTime) {
    Unanswered silent;
    ASSERT_NE(silent.port, 0) << "no listener with a full backlog";
    Hosts hosts;
    Host& server = hosts.make(true, true);
    Host& client = hosts.make(true, false);
    ISocket* raw = nullptr;
    // The last number, 0.5, is this connect's own time limit; the loop below allows 10 seconds, so
    // a slow machine does not fail the test.
    ASSERT_EQ(ConnectRavlin(client.mgr, "127.0.0.1", silent.port, 0.5, &raw), 1);
    SocketPtr waiting = hosts.own(raw);
    // Still connecting right after the return shows that the call did not wait for the peer.
    EXPECT_EQ(info_of(waiting.get()).state, RS_connecting);
    // A connecting socket takes messages into its queue. This one must not be counted as sent once
    // the connect fails, which messagesSent checks at the end.
    EXPECT_TRUE(put(waiting.get(), "never sent"));
    // The same loop serves another peer while the connect is under way.
    SocketPtr served = hosts.connect(client, server.port);
    SocketPtr remote = hosts.accept_one(server);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(info_of(client.mgr).peers, 1u);  // the connecting one is not open yet
    int received = 0;
    bool listed = false;
    const auto start = Clock::now();
    // Both managers are polled by hand with short waits, so that traffic on the served socket and
    // the wait for the silent peer go on side by side.
    while (!waiting->is_closed() && seconds_since(start) < 10) {
        // The result is not checked: what matters is that some ticks arrive, not how many.
        put(served.get(), "tick");
        client.poll(0.01);
        listed = listed || client.listed(waiting.get());
        server.poll(0.01);
        received += static_cast<int>(take_messages(remote.get()).size());
    }
    EXPECT_TRUE(listed);
    EXPECT_GT(received, 0);
    const RavlinSocketInfo info = info_of(waiting.get());
    EXPECT_EQ(info.state, RS_closed);
    EXPECT_EQ(info.closeReason, RC_connectFailed);
    // "never sent" was queued but did not leave, so the total stays at 0.
    EXPECT_EQ(info.messagesSent, 0u);
    EXPECT_EQ(client.errors.count(EA_connection, EO_peerTimedOut), 1);
    EXPECT_TRUE(client.errors.mentions("::connect()"));
}

TEST(HostApi, MessagesPutWhileConnectingArriveInOrderOnceOpen) {
    Hosts hosts;
    Host& server = hosts.make(true, true);
    Host& client = hosts.make(true, false);
    ISocket* raw = nullptr;
    ASSERT_EQ(ConnectRavlin(client.mgr, "127.0.0.1", server.port, 0, &raw), 1);
    SocketPtr local = hosts.own(raw);
    // Nothing has been polled yet, so the socket still counts as connecting although the server is
    // on the same machine. The puts below rely on this: all 40 go in before the connection opens.
    ASSERT_EQ(info_of(local.get()).state, RS_connecting);
    Strings sent;
    for (int i = 0; i < 40; ++i) {
        sent.push_back("message " + std::to_string(i));
        ASSERT_TRUE(put(local.get(), sent.back()));
    }
    // All 40 are still queued, as no poll has had a chance to send them.
    EXPECT_EQ(info_of(local.get()).messagesQueuedOut, 40u);
    bool listedOpen = false;
    EXPECT_TRUE(hosts.pump_until([&] {
        // Going from connecting to open must itself list the socket, so that a host learns of it
        // from poll without asking each socket for its state.
        listedOpen = listedOpen || client.listed(local.get());
        return info_of(local.get()).state == RS_open;
    }));
    EXPECT_TRUE(listedOpen);
    SocketPtr remote = hosts.accept_one(server);
    ASSERT_NE(remote, nullptr);
    Strings got;
    // The result is dropped on purpose: if time runs out, the comparison below fails and shows
    // which messages came.
    hosts.pump_until([&] {
        for (std::string& m : take_messages(remote.get())) got.push_back(m);
        return got.size() >= sent.size();
    });
    EXPECT_EQ(got, sent);
}

TEST(HostApi, ConnectRavlinOverUdpBehavesAsConnect) {
    Hosts hosts;
    Host& server = hosts.make(false, true);
    Host& client = hosts.make(false, false);
    ISocket* raw = nullptr;
    ASSERT_EQ(ConnectRavlin(client.mgr, "127.0.0.1", server.port, 0, &raw), 1);
    SocketPtr local = hosts.own(raw);
    // Over UDP there is no connecting state to pass through: the socket is open as soon as the
    // call returns, before any poll.
    EXPECT_EQ(info_of(local.get()).state, RS_open);
    EXPECT_EQ(info_of(local.get()).messagesQueuedOut, 1u);  // the hello
    SocketPtr remote = hosts.accept_one(server);
    EXPECT_NE(remote, nullptr);
}

TEST(HostApi, QueueFiguresMatchWhatWasPutAndTaken) {
    Hosts hosts;
    Host& server = hosts.make(true, true);
    Host& client = hosts.make(true, false);
    SocketPtr local = hosts.connect(client, server.port);
    SocketPtr remote = hosts.accept_one(server);
    ASSERT_NE(remote, nullptr);
    // Five messages of 1, 2, 0, 4 and 5 bytes, 12 in all. The empty one is there because it is
    // counted differently once it is sent.
    const Strings messages = {"a", "bb", "", "dddd", "eeeee"};
    for (const std::string& m : messages) ASSERT_TRUE(put(local.get(), m));
    RavlinSocketInfo out = info_of(local.get());
    // Putting only queues: until a poll runs, all five wait, the empty one included, and the sent
    // total is 0.
    EXPECT_EQ(out.messagesQueuedOut, 5u);
    EXPECT_EQ(out.bytesQueuedOut, 12u);
    EXPECT_EQ(out.messagesSent, 0u);

    // Waiting for the receiver's queue to hold all five also settles the sender's figures, since
    // what has arrived must have left.
    ASSERT_TRUE(hosts.pump_until([&] { return info_of(remote.get()).messagesQueuedIn == 5; }));
    out = info_of(local.get());
    EXPECT_EQ(out.messagesQueuedOut, 0u);
    EXPECT_EQ(out.bytesQueuedOut, 0u);
    // The empty message goes down as a keep-alive, so the five queued become 4 messages and 1
    // keep-alive. The bytes stay at 12.
    EXPECT_EQ(out.messagesSent, 4u);
    EXPECT_EQ(out.bytesSent, 12u);
    EXPECT_EQ(out.keepAlivesSent, 1u);
    RavlinSocketInfo in = info_of(remote.get());
    EXPECT_EQ(in.bytesQueuedIn, 12u);
    EXPECT_EQ(in.messagesReceived, 4u);
    EXPECT_EQ(in.keepAlivesReceived, 1u);

    char room[16];
    ASSERT_EQ(remote->get_message(room, sizeof room), 1);
    // "a" and "bb" are now taken, 3 bytes together, which leaves 5 - 2 = 3 messages and 12 - 3 = 9
    // bytes in the queue.
    ASSERT_EQ(remote->get_message(room, sizeof room), 2);
    in = info_of(remote.get());
    EXPECT_EQ(in.messagesQueuedIn, 3u);
    EXPECT_EQ(in.bytesQueuedIn, 9u);
    EXPECT_EQ(in.messagesReceived, 4u);  // totals count arrivals, not what was taken
}

TEST(HostApi, RecordsAreFilledNoFurtherThanTheirSize) {
    Hosts hosts;
    Host& server = hosts.make(true, true);
    Host& client = hosts.make(true, false);
    SocketPtr local = hosts.connect(client, server.port);
    SocketPtr remote = hosts.accept_one(server);
    ASSERT_NE(remote, nullptr);
    ASSERT_TRUE(put(local.get(), "x"));

    // A caller of an older, shorter record: what lies beyond its size stays as it was.
    RavlinSocketInfo info;
    // A known pattern in each byte makes any write beyond the given size show up.
    std::memset(&info, 0xAB, sizeof info);
    // The record is declared to end just before bytesQueuedOut: the fields ahead of it are filled,
    // and that one must keep its 0xAB bytes.
    info.size = offsetof(RavlinSocketInfo, bytesQueuedOut);
    EXPECT_EQ(GetRavlinSocketInfo(local.get(), &info), 1);
    EXPECT_EQ(info.state, RS_open);
    EXPECT_EQ(info.messagesQueuedOut, 1u);
    EXPECT_EQ(info.bytesQueuedOut, 0xABABABABu);
    EXPECT_EQ(info.size, offsetof(RavlinSocketInfo, bytesQueuedOut));

    // There is also a least size: a record that ends before closeReason is refused, not partly
    // filled.
    info.size = offsetof(RavlinSocketInfo, closeReason);
    EXPECT_EQ(GetRavlinSocketInfo(local.get(), &info), -1);
    info.size = sizeof info;
    EXPECT_EQ(GetRavlinSocketInfo(nullptr, &info), -1);
    EXPECT_EQ(GetRavlinSocketInfo(local.get(), nullptr), -1);

    RavlinManagerInfo m{};
    // The same rule for the manager's record, which is too short when it ends before `peers`.
    m.size = offsetof(RavlinManagerInfo, peers);
    EXPECT_EQ(GetRavlinManagerInfo(server.mgr, &m), -1);
    m.size = sizeof m;
    EXPECT_EQ(GetRavlinManagerInfo(nullptr, &m), -1);
    EXPECT_EQ(GetRavlinManagerInfo(server.mgr, nullptr), -1);
    m = info_of(server.mgr);
    EXPECT_EQ(m.localPort, server.port);
    EXPECT_EQ(m.peers, 1u);
    // The one client has been accepted, so it counts as a peer and no longer as pending.
    EXPECT_EQ(m.pending, 0u);
}

// What a plain TCP peer counted on its side is what Ravlin reports, for the
// socket and, after it is gone, for the manager.
TEST(HostApi, TcpTotalsMatchWhatAPlainPeerCounted) {
    Hosts hosts;
    // The short keep-alive interval makes keep-alives likely during the exchange, so the test can
    // see that they stay out of the message totals.
    Host& client = hosts.make(true, false, [](RavlinSettings& s) { s.keepAliveInterval = 0.05; });
    PlainServed p;
    connect_plain(hosts, client, p);
    std::uint64_t peerSentBytes = 0;
    std::string stream;
    for (int i = 0; i < 300; ++i) {
        // Lengths run from 1 to 97 and start over: message 0 has 1 byte, message 96 has 97,
        // message 97 has 1 again. None is empty, so none can pass for a keep-alive.
        std::string m(static_cast<std::size_t>(i % 97 + 1), static_cast<char>('a' + i % 26));
        stream += frame(m);
        // Counts the text without its framing, which is what the library's byte totals are
        // compared with.
        peerSentBytes += m.size();
    }
    // Two empty frames, which the library must count as keep-alives received and not as messages.
    stream += frame("") + frame("");
    ASSERT_TRUE(p.peer.send_all(stream));
    const int peerSentMessages = 300;

    int ravlinSent = 0;
    std::uint64_t ravlinSentBytes = 0;
    int taken = 0;
    std::string received;
    std::size_t peerGotMessages = 0, peerGotEmpty = 0;
    std::uint64_t peerGotBytes = 0;
    // The peer is read in the same loop that polls the client, so a read that blocked would stop
    // both sides.
    p.peer.set_non_blocking();
    const auto start = Clock::now();
    // Runs until three things are done: 302 messages taken (the 300 and the two empty ones), 200
    // sent, and 200 seen by the peer. The 10 seconds only end a run that has gone wrong.
    while (seconds_since(start) < 10 &&
           (taken < peerSentMessages + 2 || ravlinSent < 200 || peerGotMessages < 200)) {
        // One put a round, of 1 to 50 bytes. If it is refused, the counters stand still and the
        // next round tries the same length again.
        if (ravlinSent < 200 &&
            put(p.socket.get(), std::string(static_cast<std::size_t>(ravlinSent % 50 + 1), 'r'))) {
            ravlinSentBytes += static_cast<std::uint64_t>(ravlinSent % 50 + 1);
            ++ravlinSent;
        }
        client.poll(0.001);
        taken += static_cast<int>(take_messages(p.socket.get()).size());
        received += p.peer.receive(0.001);
        // Takes the whole frames out of `received`; a frame cut off by the read waits there for
        // the next bytes.
        for (const std::string& m : unframe(received)) {
            if (m.empty()) {
                ++peerGotEmpty;
            } else {
                ++peerGotMessages;
                peerGotBytes += m.size();
            }
        }
    }
    const RavlinSocketInfo info = info_of(p.socket.get());
    EXPECT_EQ(info.messagesReceived, 300u);
    EXPECT_EQ(info.bytesReceived, peerSentBytes);
    EXPECT_EQ(info.keepAlivesReceived, 2u);
    EXPECT_EQ(info.messagesSent, peerGotMessages);
    EXPECT_EQ(info.bytesSent, peerGotBytes);
    EXPECT_EQ(peerGotMessages, 200u);
    EXPECT_EQ(peerGotBytes, ravlinSentBytes);
    // Keep-alives went out while the loop ran idle between messages, counted apart.
    EXPECT_LE(info.keepAlivesSent, peerGotEmpty);
    EXPECT_EQ(info.messagesDropped, 0u);
    EXPECT_LT(info.secondsSinceReceive, 10.0);

    // With the socket gone, its figures must live on in the manager's totals, while the count of
    // peers falls to 0.
    p.socket.reset();
    const RavlinManagerInfo m = info_of(client.mgr);
    EXPECT_EQ(m.messagesReceived, 300u);
    EXPECT_EQ(m.bytesReceived, peerSentBytes);
    EXPECT_EQ(m.messagesSent, peerGotMessages);
    EXPECT_EQ(m.bytesSent, peerGotBytes);
    EXPECT_EQ(m.peers, 0u);
}

TEST(HostApi, UdpTotalsMatchWhatAPlainPeerCounted) {
    Hosts hosts;
    Host& client = hosts.make(false, false);
    PlainSocket peer = PlainSocket::udp();
    const unsigned short port = peer.bind_loopback();
    ASSERT_NE(port, 0);
    SocketPtr s = hosts.connect(client, port);
    ASSERT_NE(s, nullptr);
    std::string datagram;
    unsigned short ravlinPort = 0;
    // Reading the hello also gives the client's own port, which the peer needs in order to send
    // anything back.
    ASSERT_TRUE(hosts.pump_until([&] { return peer.receive_from(0.001, &datagram, &ravlinPort); }));
    EXPECT_EQ(datagram, "");  // the hello
    // One at a time: the manager's small receive buffer holds only a few datagrams.
    std::uint64_t peerSentBytes = 0;
    int taken = 0;
    for (int i = 0; i <= 20; ++i) {
        // The last one is above maxMessageSize: dropped, and counted so.
        std::string m(i < 20 ? static_cast<std::size_t>(i + 1) : 2000, 'p');
        ASSERT_TRUE(peer.send_to(m, ravlinPort));
        if (i < 20) peerSentBytes += m.size();
        ASSERT_TRUE(hosts.pump_until([&] {
            taken += static_cast<int>(take_messages(s.get()).size());
            // After datagram i the count must be i + 1, but no more than 20. For the last one it
            // stays at 20 and the dropped count goes from 0 to 1, which shows that the datagram
            // did arrive.
            return taken == std::min(i + 1, 20) &&
                   info_of(s.get()).messagesDropped == (i < 20 ? 0u : 1u);
        })) << i;
    }
    std::uint64_t ravlinSentBytes = 0;
    for (int i = 0; i < 10; ++i) {
        // Lengths 3 to 12, which is 75 bytes in ten messages.
        ASSERT_TRUE(put(s.get(), std::string(static_cast<std::size_t>(i + 3), 'r')));
        ravlinSentBytes += static_cast<std::uint64_t>(i + 3);
    }
    int peerGot = 0;
    std::uint64_t peerGotBytes = 0;
    hosts.pump_until([&] {
        // Empties the peer's socket in each round, so one round may bring several datagrams.
        while (peer.receive_from(0, &datagram, &ravlinPort)) {
            ++peerGot;
            peerGotBytes += datagram.size();
        }
        return peerGot == 10;
    });
    const RavlinSocketInfo info = info_of(s.get());
    EXPECT_EQ(info.messagesReceived, 20u);
    EXPECT_EQ(info.bytesReceived, peerSentBytes);
    EXPECT_EQ(info.messagesDropped, 1u);
    EXPECT_EQ(info.messagesSent, 10u);
    EXPECT_EQ(info.bytesSent, peerGotBytes);
    EXPECT_EQ(peerGotBytes, ravlinSentBytes);
    EXPECT_EQ(info.keepAlivesSent, 1u);  // the hello
}

// After 10,000 queued messages a plain peer receives every one, in order, then
// the end of the stream; the socket still reads until the peer closes.
TEST(HostApi, ShutdownSendsTheWholeQueueThenTheEndOfTheStream) {
    Hosts hosts;
    // All 10,000 messages are put before the first poll, so both limits must leave room for the
    // whole queue. The texts "0" to "9999" alone come to 38,890 bytes.
    Host& client = hosts.make(true, false, [](RavlinSettings& s) {
        s.maxMessageCount = 10000;
        s.queueSize = 60000;
    });
    PlainServed p;
    connect_plain(hosts, client, p);
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(put(p.socket.get(), std::to_string(i))) << i;
    EXPECT_EQ(ShutdownRavlinSocket(p.socket.get()), 1);
    EXPECT_EQ(p.socket->put_message("more", 4), -1);
    EXPECT_EQ(ShutdownRavlinSocket(p.socket.get()), 1);  // a second call changes nothing
    // Shutdown refuses new messages at once, but the socket stays open while its queue goes out.
    EXPECT_EQ(info_of(p.socket.get()).state, RS_open);

    std::string stream;
    Strings got;
    bool ended = false;
    const auto start = Clock::now();
    // Polls and reads take turns, because the client can send on only as the peer makes room by
    // reading.
    while (!ended && seconds_since(start) < 20) {
        client.poll(0.001);
        stream += p.peer.receive(0.001, &ended);
        for (std::string& m : unframe(stream)) got.push_back(std::move(m));
    }
    EXPECT_TRUE(ended);
    ASSERT_EQ(got.size(), 10000u);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
    // Nothing is left over, so the stream ended on the boundary of a message and not inside one.
    EXPECT_TRUE(stream.empty());

    // Still readable: what the peer sends now arrives, and its close ends the socket.
    ASSERT_TRUE(p.peer.send_all(frame("after the end")));
    Strings late;
    EXPECT_TRUE(hosts.pump_until([&] {
        for (std::string& m : take_messages(p.socket.get())) late.push_back(m);
        return !late.empty();
    }));
    EXPECT_EQ(late, Strings{"after the end"});
    p.peer.close();
    EXPECT_TRUE(hosts.pump_until([&] { return p.socket->is_closed(); }));
    EXPECT_EQ(info_of(p.socket.get()).closeReason, RC_peerClosed);
    // A repeated shutdown was accepted while the socket was open; on a closed one it is refused.
    EXPECT_EQ(ShutdownRavlinSocket(p.socket.get()), -1);
    EXPECT_EQ(ShutdownRavlinSocket(nullptr), -1);
}

TEST(HostApi, ShutdownOverUdpSendsTheQueuedDatagramsThenCloses) {
    Hosts hosts;
    Host& client = hosts.make(false, false);
    PlainSocket peer = PlainSocket::udp();
    const unsigned short port = peer.bind_loopback();
    ASSERT_NE(port, 0);
    SocketPtr s = hosts.connect(client, port);
    ASSERT_NE(s, nullptr);
    const Strings sent = {"one", "two", "three"};
    // No poll has run since the connect, so these three queue up behind the hello.
    for (const std::string& m : sent) ASSERT_TRUE(put(s.get(), m));
    EXPECT_EQ(ShutdownRavlinSocket(s.get()), 1);
    EXPECT_EQ(s->put_message("four", 4), -1);
    EXPECT_TRUE(hosts.pump_until([&] { return s->is_closed(); }));
    // Here the socket closes by itself once its queue is sent, with a reason of its own; the TCP
    // socket above waited for the peer's close.
    EXPECT_EQ(info_of(s.get()).closeReason, RC_shutdown);
    Strings got;
    std::string datagram;
    unsigned short from = 0;
    while (peer.receive_from(0.5, &datagram, &from)) got.push_back(datagram);
    // The peer reads only now, after the close: the datagrams were waiting in its socket. The
    // empty first one is the hello.
    EXPECT_EQ(got, (Strings{"", "one", "two", "three"}));
}

// Sockets the host still holds when their manager is disposed: closed and
// detached, every call refuses safely, and deleting them later frees them.
TEST(HostApi, SocketsHeldAtDisposeAreClosedAndDetached) {
    for (bool reliable : {true, false}) {
        RavlinSettings s;
        s.reliable = reliable;
        s.accepting = true;
        s.debug = false;
        // The recorders outlive both dispose() calls, so a manager can still report while it is
        // being taken down.
        ravlin::test::ErrorRecorder serverLog, clientLog;
        s.errorNotify = &serverLog;
        ISocketManager* server = CreateRavlin(&s);
        ASSERT_NE(server, nullptr);
        // The same settings serve the second manager, with only these two fields changed.
        s.accepting = false;
        s.errorNotify = &clientLog;
        ISocketManager* client = CreateRavlin(&s);
        ASSERT_NE(client, nullptr);
        ISocket* local = nullptr;
        ASSERT_EQ(client->connect("127.0.0.1", GetRavlinLocalPort(server), &local), 1);
        ISocket* remote = nullptr;
        ISocket* active[4];
        // Polled by hand, as these managers are not made through Hosts: the test must dispose of
        // them itself while it holds their sockets. At most 500 rounds are tried, and `remote`
        // stays null until a client can be accepted.
        for (int i = 0; i < 500 && remote == nullptr; ++i) {
            client->poll(0.002, active, 4);
            server->poll(0.002, active, 4);
            server->accept(&remote, 1);
        }
        ASSERT_NE(remote, nullptr);
        // No poll follows, so the managers are disposed of with this message still in the queue.
        ASSERT_TRUE(put(local, "left behind"));

        server->dispose();
        client->dispose();
        for (ISocket* held : {local, remote}) {
            EXPECT_TRUE(held->is_closed()) << reliable;
            EXPECT_EQ(held->put_message("x", 1), -1) << reliable;
            char room[64];
            EXPECT_EQ(held->get_message(room, sizeof room), -1) << reliable;
            EXPECT_EQ(ShutdownRavlinSocket(held), -1) << reliable;
            // Has no result to compare: the call just has to return on a socket that has lost its
            // manager.
            SetRavlinSocketNotify(held, nullptr);
            const RavlinSocketInfo info = info_of(held);
            EXPECT_EQ(info.state, RS_closed) << reliable;
            EXPECT_EQ(info.closeReason, RC_disposed) << reliable;
            delete held;  // the sanitizer run sees a double free or a leak
        }
    }
}

// A blocking connect to a peer that never answers gives up after the connect
// time with 10060; a refused one still fails at once.
TEST(HostApi, BlockingConnectIsBoundedByTheConnectTime) {
    Unanswered silent;
    ASSERT_NE(silent.port, 0) << "no listener with a full backlog";
    Hosts hosts;
    Host& client = hosts.make(true, false);
    // Set on the manager, since the interface's own connect() takes no time limit as ConnectRavlin
    // does.
    ASSERT_EQ(SetRavlinOption(client.mgr, RO_connectTimeout, 0.3), 1);
    ISocket* raw = nullptr;
    auto start = Clock::now();
    EXPECT_EQ(client.mgr->connect("127.0.0.1", silent.port, &raw), -1);
    // Far below the minutes the system would try for; the bound is what matters.
    EXPECT_LT(seconds_since(start), 30.0);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(client.errors.count(EA_connection, EO_peerTimedOut), 1);
    EXPECT_TRUE(client.errors.mentions("::connect()"));

    start = Clock::now();
    // The limit of 0.3 still applies, but the refusal comes under its own error code, so the
    // timeout reported above does not add to the count checked below.
    EXPECT_EQ(client.mgr->connect("127.0.0.1", closed_port(), &raw), -1);
    EXPECT_LT(seconds_since(start), 30.0);
    EXPECT_EQ(client.errors.count(EA_connection, EO_peerRefusedConnection), 1);
}

}  // namespace
