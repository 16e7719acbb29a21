// A manager's own socket takes IPv4 and IPv6 peers at once (its pending cap
// counting both), and a socket tells its peer's address in both forms:
// address() for IPv4 alone, and GetRavlinSocketAddress for either family.
// Skipped where there is no ::1.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ravlin/host.h"
#include "support/hosts.h"
#include "support/names.h"

namespace {

using Strings = std::vector<std::string>;

struct Mode {
    const char* name;
    bool reliable;
};
void PrintTo(const Mode& m, std::ostream* os) {
    *os << m.name;
}

class DualStack : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        if (!ravlin::test::ipv6_loopback_available()) GTEST_SKIP() << ravlin::test::kNoIpv6Loopback;
    }
    bool reliable() const { return GetParam().reliable; }

    // A client socket to `server` at `host`, and the server's socket for it.
    struct Pair {
        SocketPtr local;
        SocketPtr remote;
    };
    Pair connect(Host& client, Host& server, const char* host) {
        ISocket* s = nullptr;
        EXPECT_EQ(client.mgr->connect(host, server.port, &s), 1) << host;
        Pair p{hosts_.own(s), hosts_.own(nullptr)};
        if (p.local != nullptr && !reliable()) put(p.local.get(), "hello");  // admits it
        p.remote = hosts_.accept_one(server);
        // Over UDP any sender to the server's port is admitted: in a parallel
        // run, a client of another test may still send to the port the server
        // took after that test's host closed. The client's peer is the one at
        // its manager's port; a stranger taken before it is deleted.
        const unsigned short clientPort = GetRavlinLocalPort(client.mgr);
        for (int strangers = 0; !reliable() && p.remote && peer_port(p.remote.get()) != clientPort;
             ++strangers) {
            if (strangers == 4) {
                ADD_FAILURE() << "no peer at the client's port " << clientPort;
                break;
            }
            p.remote = hosts_.accept_one(server);
        }
        return p;
    }
    static unsigned short peer_port(ISocket* s) {
        sockaddr_storage full{};
        if (GetRavlinSocketAddress(s, &full) != 1) return 0;
        if (full.ss_family == AF_INET) {
            return ntohs(reinterpret_cast<const sockaddr_in&>(full).sin_port);
        }
        return ntohs(reinterpret_cast<const sockaddr_in6&>(full).sin6_port);
    }
    Strings receive(ISocket* s, std::size_t count) {
        Strings got;
        hosts_.pump_until([&] {
            for (std::string& m : take_messages(s)) got.push_back(std::move(m));
            return got.size() >= count;
        });
        return got;
    }

    Hosts hosts_;
};

// What a socket's peer address should be: the loopback of `family` and, where
// known, `port` (host order).
void expect_peer(ISocket* s, int family, unsigned short port, const char* what) {
    SCOPED_TRACE(what);
    sockaddr_storage full;
    std::memset(&full, 0xAB, sizeof full);
    ASSERT_EQ(GetRavlinSocketAddress(s, &full), 1);
    ASSERT_EQ(full.ss_family, family);
    const sockaddr_in legacy = s->address();
    if (family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &full, sizeof v4);
        EXPECT_EQ(ntohl(v4.sin_addr.s_addr), INADDR_LOOPBACK);
        if (port != 0) {
            EXPECT_EQ(ntohs(v4.sin_port), port);
        }
        EXPECT_NE(v4.sin_port, 0);
        // address() is the same record, byte for byte, as before IPv6 came.
        EXPECT_EQ(std::memcmp(&legacy, &v4, sizeof v4), 0);
    } else {
        sockaddr_in6 v6;
        std::memcpy(&v6, &full, sizeof v6);
        EXPECT_EQ(std::memcmp(&v6.sin6_addr, &in6addr_loopback, sizeof v6.sin6_addr), 0);
        if (port != 0) {
            EXPECT_EQ(ntohs(v6.sin6_port), port);
        }
        EXPECT_NE(v6.sin6_port, 0);
        const sockaddr_in none{};
        EXPECT_EQ(legacy.sin_family, AF_UNSPEC);
        EXPECT_EQ(std::memcmp(&legacy.sin_port, &none.sin_port, sizeof none - 2), 0)
            << "an IPv6 peer's address() is zeros";
    }
}

TEST_P(DualStack, OneAcceptingManagerServesAnIpv4AndAnIpv6ClientAtOnce) {
    Host& server = hosts_.make(reliable(), true);
    Host& client4 = hosts_.make(reliable(), false);
    Host& client6 = hosts_.make(reliable(), false);
    Pair p4 = connect(client4, server, "127.0.0.1");
    Pair p6 = connect(client6, server, "::1");
    ASSERT_TRUE(p4.local && p4.remote && p6.local && p6.remote);
    take_messages(p4.remote.get());
    take_messages(p6.remote.get());

    // Both clients' messages are in flight together; each reaches its own socket.
    const Strings from4 = {"four", std::string(1400, '4'), ""};
    const Strings from6 = {"six", std::string(900, '6'), "end"};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(put(p4.local.get(), from4[i]));
        ASSERT_TRUE(put(p6.local.get(), from6[i]));
    }
    EXPECT_EQ(receive(p4.remote.get(), 3), from4);
    EXPECT_EQ(receive(p6.remote.get(), 3), from6);
    ASSERT_TRUE(put(p4.remote.get(), "to four"));
    ASSERT_TRUE(put(p6.remote.get(), "to six"));
    // Over UDP the admission answer comes first.
    const Strings answer = reliable() ? Strings{} : Strings{""};
    Strings want4 = answer, want6 = answer;
    want4.push_back("to four");
    want6.push_back("to six");
    EXPECT_EQ(receive(p4.local.get(), want4.size()), want4);
    EXPECT_EQ(receive(p6.local.get(), want6.size()), want6);
    expect_peer(p4.remote.get(), AF_INET, 0, "the IPv4 client, arrived mapped");
    expect_peer(p6.remote.get(), AF_INET6, 0, "the IPv6 client");
}

// Each side's view of the other, for each way of naming the server.
TEST_P(DualStack, BothSidesTellThePeersAddressInItsOwnFamily) {
    struct Case {
        const char* host;
        int family;
        const char* what;
    };
    const Case cases[] = {
        {"127.0.0.1", AF_INET, "IPv4"},
        {"::ffff:127.0.0.1", AF_INET, "an IPv4-mapped IPv6 address, told as IPv4"},
        {"::1", AF_INET6, "IPv6"},
    };
    Host& server = hosts_.make(reliable(), true);
    for (const Case& c : cases) {
        Host& client = hosts_.make(reliable(), false);
        Pair p = connect(client, server, c.host);
        ASSERT_TRUE(p.local && p.remote) << c.what;
        expect_peer(p.local.get(), c.family, server.port, c.what);
        expect_peer(p.remote.get(), c.family, 0, c.what);
    }
}

TEST_P(DualStack, SocketAddressRefusesNullArguments) {
    Host& server = hosts_.make(reliable(), true);
    Host& client = hosts_.make(reliable(), false);
    Pair p = connect(client, server, "::1");
    ASSERT_TRUE(p.local);
    sockaddr_storage full{};
    EXPECT_EQ(GetRavlinSocketAddress(nullptr, &full), -1);
    EXPECT_EQ(GetRavlinSocketAddress(p.local.get(), nullptr), -1);
}

INSTANTIATE_TEST_SUITE_P(Modes, DualStack, ::testing::Values(Mode{"Tcp", true}, Mode{"Udp", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pending cap holds for IPv4 and IPv6 senders together, each known by its
// own address: the IPv6 sender turned away at the cap is admitted by a later
// hello once the IPv4 one has been accepted.
TEST(DualStackUdp, ThePendingCapCountsIpv4AndIpv6SendersAlike) {
    if (!ravlin::test::ipv6_loopback_available()) GTEST_SKIP() << ravlin::test::kNoIpv6Loopback;
    Hosts hosts;
    Host& server = hosts.make(false, true);
    ASSERT_EQ(SetRavlinOption(server.mgr, RO_maxPending, 1), 1);
    Host& client4 = hosts.make(false, false);
    Host& client6 = hosts.make(false, false);
    ISocket* raw = nullptr;
    ASSERT_EQ(client4.mgr->connect("127.0.0.1", server.port, &raw), 1);
    SocketPtr admitted = hosts.own(raw);
    char none[1];
    ASSERT_TRUE(hosts.pump_until([&] { return admitted->get_message(none, 1) == 0; }));
    // With a message sent it keeps its place; one that sent only hellos would
    // give it to the newcomer.
    ASSERT_TRUE(put(admitted.get(), "data"));
    hosts.pump_until([] { return false; }, 0.1);
    ASSERT_EQ(client6.mgr->connect("::1", server.port, &raw), 1);
    SocketPtr refused = hosts.own(raw);

    RavlinManagerInfo info{};
    info.size = sizeof info;
    EXPECT_TRUE(hosts.pump_until([&] {
        return GetRavlinManagerInfo(server.mgr, &info) == 1 && info.admissionsRefused > 0;
    }));
    EXPECT_EQ(info.pending, 1u);
    EXPECT_LT(refused->get_message(none, 1), 0) << "no answer beyond the cap";

    SocketPtr first = hosts.accept_one(server);
    ASSERT_NE(first, nullptr);
    expect_peer(first.get(), AF_INET, 0, "the IPv4 sender, within the cap");
    SocketPtr second = hosts.accept_one(server);  // its hello is repeated
    ASSERT_NE(second, nullptr);
    expect_peer(second.get(), AF_INET6, 0, "the IPv6 sender, once there was room");
    EXPECT_TRUE(hosts.pump_until([&] { return refused->get_message(none, 1) == 0; }));
}

}  // namespace
