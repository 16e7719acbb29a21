// The address families a manager speaks: its IPv4 socket where the system has
// no IPv6, and a connect that tries each address of a peer in turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "ravlin/host.h"
#include "socketbase/socket.h"
#include "socketbase/socket_manager.h"
#include "support/capture.h"
#include "support/free_port.h"
#include "support/loopback.h"
#include "support/manager_probe.h"
#include "support/names.h"
#include "support/platform_loopback.h"
#include "support/socket_probe.h"

namespace {

namespace platform = ravlin::platform;

// A system without IPv6: IPv6 sockets cannot be made.
Handle no_ipv6_open(bool stream, int family) {
    // Only the IPv6 open fails, with the error number turned into the system's own form; other
    // families get a real socket.
    if (family == AF_INET6) {
        platform::set_last_socket_error(platform::native_error(10047));
        return kNoHandle;
    }
    return platform::real_io().open(stream, family);
}

// Collects error reports and debug lines while a test runs, and disposes of the managers made
// through make(). Sockets are not tracked here: each test deletes its own.
class AddressFamilies : public ::testing::Test {
  protected:
    void SetUp() override { SetRavlinErrorNotify(&notify_); }
    void TearDown() override {
        // The managers go while the recorder is still installed; it is taken out afterwards,
        // before the member it points to is destroyed.
        for (SocketManager* m : managers_) m->dispose();
        SetRavlinErrorNotify(nullptr);
    }
    SocketManager* make(bool reliable, bool accepting) {
        RavlinSettings s;
        s.debug = true;
        s.reliable = reliable;
        s.accepting = accepting;
        s.maxMessageCount = 50;  // no notes about defaulted limits
        s.maxMessageSize = 1400;
        s.queueSize = 4000;
        auto* mgr = static_cast<SocketManager*>(CreateRavlin(&s));
        // A manager that could not be made is not kept for TearDown; the caller gets the null
        // pointer and has to test it.
        if (mgr != nullptr) managers_.push_back(mgr);
        return mgr;
    }
    int reports_in_area(int area) const {
        int n = 0;
        for (const ravlin::test::Recorded& r : notify_.reports) n += (r.code & EA_mask) == area;
        return n;
    }

    // Declared first, so it is destroyed last, after the recorder and the capture.
    ProcessState state_;
    ErrorRecorder notify_;
    DebugCapture capture_;
    std::vector<SocketManager*> managers_;
};

TEST_F(AddressFamilies, WithoutIpv6EveryManagerFallsBackToIpv4WithOnlyADebugLine) {
    IoOverride restore;
    platform::io().open = no_ipv6_open;
    struct Case {
        const char* name;
        bool reliable, accepting;
        int ownFamily;
    };
    // A TCP manager that does not accept is expected to have no socket family of its own, hence
    // the 0; the other three must have fallen back to AF_INET.
    const Case cases[] = {
        {"TCP accepting", true, true, AF_INET},
        {"TCP not accepting", true, false, 0},
        {"UDP accepting", false, true, AF_INET},
        {"UDP not accepting", false, false, AF_INET},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so that the line looked for below must come from this case's
        // manager.
        capture_.lines.clear();
        SocketManager* mgr = make(c.reliable, c.accepting);
        ASSERT_NE(mgr, nullptr) << c.name;
        // The text after << is evaluated only when the check fails, so reports[0] is read only if
        // there is a report.
        EXPECT_TRUE(notify_.reports.empty()) << c.name << ": " << notify_.reports[0].text;
        EXPECT_NE(capture_.all().find("found no IPv6"), std::string::npos) << c.name;
        EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).ownFamily(), c.ownFamily) << c.name;
        EXPECT_FALSE(ravlin::test::ManagerProbe(*mgr).ipv6()) << c.name;

        // IPv6 addresses are not tried: the lookup finds none it could use.
        ISocket* s = nullptr;
        EXPECT_EQ(mgr->connect("::1", 9, &s), -1) << c.name;
        EXPECT_EQ(s, nullptr);
        // Fatal on purpose: the checks below index the first report. The code packs area and kind
        // of error together, so each is compared under its own mask.
        ASSERT_EQ(notify_.reports.size(), 1u) << c.name;
        EXPECT_EQ(notify_.reports[0].code & EA_mask, EA_address) << c.name;
        EXPECT_EQ(notify_.reports[0].code & EO_mask, EO_badAddress) << c.name;
        EXPECT_NE(notify_.reports[0].text.find("::gethostbyname()"), std::string::npos) << c.name;
        // Without this the next case would find the expected report of this one and fail its check
        // for an empty list.
        notify_.reports.clear();
    }
}

TEST_F(AddressFamilies, Ipv4OnlyManagersExchangeMessagesAsBefore) {
    IoOverride restore;
    platform::io().open = no_ipv6_open;
    for (bool reliable : {true, false}) {
        SocketManager* server = make(reliable, true);
        SocketManager* client = make(reliable, false);
        ASSERT_TRUE(server && client);
        ISocket* local = nullptr;
        ASSERT_EQ(client->connect("127.0.0.1", GetRavlinLocalPort(server), &local), 1);
        // Queued right after the connect, before either manager has been polled, so it also shows
        // that an early message is kept until it can go out.
        ASSERT_EQ(local->put_message("over IPv4", 9), 9);
        ISocket* remote = nullptr;
        char got[16] = {};
        int n = -1;
        ISocket* active[4];
        // n starts at -1 and stays negative until a message is read. Only the server's poll is
        // given time to wait, so 500 rounds of 0.01 bound the wait to about five seconds.
        for (int i = 0; i < 500 && n < 0; ++i) {
            client->poll(0.0, active, 4);
            server->poll(0.01, active, 4);
            if (remote == nullptr) server->accept(&remote, 1);
            if (remote != nullptr) n = remote->get_message(got, sizeof got);
        }
        // A negative n would turn into a huge length in the string constructor, so it is replaced
        // by 0 and the comparison fails cleanly.
        EXPECT_EQ(std::string(got, n < 0 ? 0 : n), "over IPv4") << (reliable ? "TCP" : "UDP");
        ASSERT_NE(remote, nullptr);
        // The peer's address is read in two ways, the general structure and the IPv4 one, and both
        // must name the same family.
        sockaddr_storage full{};
        ASSERT_EQ(GetRavlinSocketAddress(remote, &full), 1);
        EXPECT_EQ(full.ss_family, AF_INET);
        EXPECT_EQ(remote->address().sin_family, AF_INET);
        delete remote;
        delete local;
    }
    EXPECT_TRUE(notify_.reports.empty());
}

// A listening socket of `family` on the loopback; its port is read back.
struct Listener {
    Handle handle = kNoHandle;
    platform::Address address;
    explicit Listener(int family) {
        handle = platform::socket_create(true, family);
        // Port 0 lets the system pick a free port. The tests run left to right, so nothing is
        // bound or listened on without a handle; on an early return the address stays as
        // constructed, and the destructor still closes a handle that was made.
        if (handle == kNoHandle || !ravlin::test::bind_loopback(handle, 0, family) ||
            !platform::listen(handle, 4)) {
            return;
        }
        const std::uint16_t port = platform::local_port(handle);
        address = family == AF_INET6 ? platform::Address(ravlin::test::ipv6_loopback_address(port))
                                     : platform::Address(ravlin::test::loopback_address(port));
    }
    ~Listener() {
        if (handle != kNoHandle) platform::close(handle);
    }
};

TEST_F(AddressFamilies, ConnectTriesEachAddressInTurnInItsOwnFamily) {
    if (!ravlin::test::ipv6_loopback_available()) GTEST_SKIP() << ravlin::test::kNoIpv6Loopback;
    SocketManager* mgr = make(true, false);
    ASSERT_NE(mgr, nullptr);
    platform::Address closed;
    {
        // The address is copied out before the block ends and the destructor closes the socket,
        // which leaves a port that was just valid and now refuses connections.
        Listener gone(AF_INET);  // a port of 127.0.0.1 that nobody listens on after this
        closed = gone.address;
    }
    // Nothing accepts from this listener: the system completes a TCP connect from the backlog by
    // itself.
    Listener open6(AF_INET6);
    ASSERT_NE(open6.handle, kNoHandle);

    platform::Address reached;
    // The refused address comes first, so success means that the failure was passed over and a
    // socket of the other family was made. The handle returned is the test's to close.
    Handle h = mgr->open_connection({closed, open6.address}, &reached);
    ASSERT_NE(h, kNoHandle);
    EXPECT_TRUE(reached.is_ipv6());
    EXPECT_EQ(reached.net_port(), open6.address.net_port());
    EXPECT_TRUE(notify_.reports.empty()) << "a refused address that another one follows";
    platform::close(h);

    // None answers: one report, for the last address tried.
    EXPECT_EQ(mgr->open_connection({closed, closed}, &reached), kNoHandle);
    // Two refusals must give a single report. The list was empty until here, so the first entry
    // belongs to this call.
    ASSERT_EQ(notify_.reports.size(), 1u);
    EXPECT_EQ(notify_.reports[0].code & EA_mask, EA_connection);
    EXPECT_EQ(notify_.reports[0].code & EO_mask, EO_peerRefusedConnection);
    EXPECT_NE(notify_.reports[0].text.find("::connect()"), std::string::npos);
}

// A connect that does not wait carries on with the next address from poll once
// an attempt fails, in that address's family.
TEST_F(AddressFamilies, ConnectRavlinGoesOnToTheNextAddressWhenOneFails) {
    if (!ravlin::test::ipv6_loopback_available()) GTEST_SKIP() << ravlin::test::kNoIpv6Loopback;
    SocketManager* mgr = make(true, false);
    ASSERT_NE(mgr, nullptr);
    std::uint16_t closedPort = 0;
    {
        Listener gone(AF_INET6);
        closedPort = platform::local_port(gone.handle);
    }
    Listener open4(AF_INET);
    ASSERT_NE(open4.handle, kNoHandle);

    ISocket* raw = nullptr;
    // The result is 1 even though nobody listens on the port, because the refusal is only found
    // out later, in poll.
    ASSERT_EQ(ConnectRavlin(mgr, "::1", closedPort, 5.0, &raw), 1);
    auto* s = static_cast<ravlin::Socket*>(raw);
    // The address added below is of use only while the first attempt is pending; had it already
    // ended, there would be nothing left to carry on.
    ASSERT_TRUE(ravlin::test::SocketProbe(*s).connecting())
        << "a refused loopback connect is expected to end in poll";
    ravlin::test::SocketProbe(*s).untried() = {
        open4.address};  // as a name with a second, IPv4, address leaves it
    ISocket* active[4];
    // Ends as soon as the attempt is decided either way; the checks below tell a connection from a
    // closed socket.
    for (int i = 0; i < 500 && ravlin::test::SocketProbe(*s).connecting() && !s->is_closed(); ++i)
        mgr->poll(0.01, active, 4);
    EXPECT_FALSE(s->is_closed());
    EXPECT_FALSE(ravlin::test::SocketProbe(*s).connecting());
    const sockaddr_in peer = s->address();
    EXPECT_EQ(peer.sin_family, AF_INET);
    // Both sides are in network byte order, so they compare without conversion.
    EXPECT_EQ(peer.sin_port, open4.address.net_port());
    EXPECT_TRUE(notify_.reports.empty()) << notify_.reports[0].text;
    delete s;
}

// Sends to IPv6 peers fail as they do where IPv6 is switched off: no address to send from.
long no_ipv6_source_send_to(Handle h, const void* data, std::size_t size,
                            const platform::Address& to) {
    if (to.is_ipv6() && platform::unmapped(to).is_ipv6()) {
        platform::set_last_socket_error(platform::native_error(10049));
        return -1;
    }
    return platform::real_io().send_to(h, data, size, to);
}

TEST_F(AddressFamilies, AnIpv6PeerWithNoIpv6ToSendFromIsAnUnreachableNetwork) {
    IoOverride restore;
    // Only sending is replaced, so the manager still opens its usual socket, which the family
    // check below relies on.
    platform::io().send_to = no_ipv6_source_send_to;
    SocketManager* mgr = make(false, false);
    ASSERT_NE(mgr, nullptr);
    ASSERT_EQ(ravlin::test::ManagerProbe(*mgr).ownFamily(), AF_INET6)
        << "needs a dual-stack socket";
    ISocket* s = nullptr;
    // The connect itself succeeds, as the replaced send does not make it fail; the error arrives
    // as a report, which the polls below wait for.
    ASSERT_EQ(mgr->connect("::1", 9, &s), 1);
    ISocket* active[4];
    for (int i = 0; i < 50 && notify_.reports.empty(); ++i) mgr->poll(0.01, active, 4);
    ASSERT_FALSE(notify_.reports.empty());
    EXPECT_EQ(notify_.reports[0].code & EO_mask, EO_badAddress);
    // The send failed with 10049, but the report must carry 10051: the manager is expected to
    // translate the one into the other for such a peer.
    EXPECT_EQ(platform::canonical_error(notify_.reports[0].systemError), 10051);
    EXPECT_NE(notify_.reports[0].text.find("::sendto()"), std::string::npos);
    delete s;
}

}  // namespace
