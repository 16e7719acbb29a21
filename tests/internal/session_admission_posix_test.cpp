// Stateless admission of sessions: a flood of first datagrams from distinct
// ports allocates nothing and draws back no more bytes than it sent; a forged
// cookie or a known id from another port is not taken for a peer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "ravlin/ravlin.h"
#include "session/session_manager.h"
#include "session/wire.h"
#include "support/flood_senders.h"
#include "support/platform_loopback.h"
#include "support/private_network.h"
#include "support/process_figures.h"

namespace {

using namespace ravlin;
using session::SessionManager;

SessionManager* session_server() {
    RavlinSettings s;
    s.debug = false;
    s.accepting = true;
    return session::as_session_manager(CreateRavlinSessions(&s));
}

void drain(SessionManager* m, double seconds) {
    ISocket* active[4];
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) m->poll(0.001, active, 4);
}

// Every datagram that came in is counted. FloodSenders passes over strangers by
// their port, but on the shared loopback a stray may come from a port one of the
// flood's 20,000 sockets also had; a loopback of the test's own has no strangers.
TEST(SessionAdmission, AFloodOfFirstDatagramsAllocatesNothingAndIsAnsweredWithLess) {
    const ravlin::test::PrivateNetwork network;
    SessionManager* m = session_server();
    ASSERT_NE(m, nullptr);
    ravlin::test::FloodSenders flood;  // the server sees the flood alone
    std::uint16_t port = m->local_port();
    session::Opening o;
    o.type = session::kInitial;
    drain(m, 0.01);
    long before = ravlin::test::resident_bytes();
    for (std::uint32_t i = 0; i < 20000; ++i) {
        o.clientId = i + 1;
        flood.send_from_new_port(port, session::write_opening(o));
        if (i % 200 == 199) drain(m, 0.001);
    }
    drain(m, 0.2);
    long after = ravlin::test::resident_bytes();
    auto f = m->datagram_figures();
    RavlinManagerInfo info{};
    info.size = sizeof info;
    m->fill_info(&info);
    EXPECT_EQ(info.pending, 0u);
    EXPECT_GT(f.in, 19000u);  // loopback may drop some under the burst
    EXPECT_EQ(f.cookies, f.in);
    EXPECT_LE(f.bytesOut, f.bytesIn);
    std::printf(
        "%llu first datagrams, %llu bytes in, %llu bytes out, resident memory %+.2f MB, "
        "%d datagrams of other senders passed over (%s)\n",
        static_cast<unsigned long long>(f.in), static_cast<unsigned long long>(f.bytesIn),
        static_cast<unsigned long long>(f.bytesOut), double(after - before) / 1e6,
        flood.strangers_passed_over(), network.name());
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer holds freed memory back, so growth means nothing there.
    EXPECT_LT(after - before, 1 << 20);
#endif
    m->dispose();
}

TEST(SessionAdmission, ForgedCookiesAndForeignPortsAreNotPeers) {
    const ravlin::test::PrivateNetwork network;  // counts what came in
    SessionManager* m = session_server();
    ASSERT_NE(m, nullptr);
    ravlin::test::FloodSenders senders;
    std::uint16_t port = m->local_port();
    session::Opening c;
    c.type = session::kConnect;
    c.clientId = 5;
    c.limits = {1400, 4000, 50};
    senders.send_from_new_port(port, session::write_opening(c));  // a cookie of zeros
    // Too short to be a client's opening: not answered at all.
    std::vector<std::uint8_t> shortInitial = {session::kVersion, session::kInitial, 0, 0, 0, 1};
    senders.send_from_new_port(port, shortInitial);
    std::vector<std::uint8_t> data(40, 0);
    session::write_data_header({1234, 0}, data.data());
    senders.send_from_new_port(port, data);
    drain(m, 0.1);
    RavlinManagerInfo info{};
    info.size = sizeof info;
    m->fill_info(&info);
    EXPECT_EQ(info.pending, 0u);
    EXPECT_EQ(m->datagram_figures().out, 0u);
    m->dispose();
}

// A forged cookie keeps a connect's first data out as well: nothing is kept.
TEST(SessionAdmission, AConnectWithDataButAForgedCookieIsNotAPeer) {
    const ravlin::test::PrivateNetwork network;  // counts what came in
    SessionManager* m = session_server();
    ASSERT_NE(m, nullptr);
    ravlin::test::FloodSenders senders;
    session::Opening c;
    c.type = session::kConnect;
    c.clientId = 6;
    c.limits = {1400, 4000, 50};
    c.early.assign(40, 0);
    session::write_data_header({0, 0}, c.early.data());
    senders.send_from_new_port(m->local_port(), session::write_opening(c));
    drain(m, 0.1);
    RavlinManagerInfo info{};
    info.size = sizeof info;
    m->fill_info(&info);
    EXPECT_EQ(info.pending, 0u);
    EXPECT_EQ(m->datagram_figures().out, 0u);
    m->dispose();
}

RavlinSettings client_settings() {
    RavlinSettings s;
    s.debug = false;
    s.accepting = false;
    return s;
}

// A message put as the client connects reaches the server with the connect:
// when the host accepts the session the message is there, from two datagrams
// (initial and connect), and the client's side opens with it acknowledged.
TEST(SessionAdmission, TheFirstDataRidesWithTheConnect) {
    const ravlin::test::PrivateNetwork network;  // counts what came in
    SessionManager* m = session_server();
    ASSERT_NE(m, nullptr);
    RavlinSettings cs = client_settings();
    ISocketManager* client = CreateRavlinSessions(&cs);
    ASSERT_NE(client, nullptr);
    ISocket* s = nullptr;
    ASSERT_EQ(client->connect("127.0.0.1", m->local_port(), &s), 1);
    ASSERT_EQ(s->put_message("login", 5), 5);
    ISocket* accepted = nullptr;
    ISocket* active[4];
    char got[16] = {};
    int n = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (n < 0 && std::chrono::steady_clock::now() < end) {
        client->poll(0.001, active, 4);
        m->poll(0.001, active, 4);
        if (accepted == nullptr) m->accept(&accepted, 1);
        if (accepted != nullptr) n = accepted->get_message(got, sizeof got);
    }
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::string(got, 5), "login");
    EXPECT_EQ(m->datagram_figures().in, 2u) << "initial and connect";
    RavlinSocketInfo info{};
    info.size = sizeof info;
    end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        client->poll(0.001, active, 4);
        m->poll(0.001, active, 4);
        GetRavlinSocketInfo(s, &info);
        if (info.state == RS_open && info.bytesInFlight == 0) break;
    }
    EXPECT_EQ(info.state, RS_open);
    EXPECT_EQ(info.bytesInFlight, 0) << "the server acknowledged the first data";
    EXPECT_EQ(info.packetsRetransmitted, 0);
    delete accepted;
    delete s;
    client->dispose();
    m->dispose();
}

// A connect whose accept does not come is sent again after one and a half
// times the round trip its initial took, not after a fixed quarter second.
TEST(SessionAdmission, AConnectIsSentAgainAfterTheRoundTripTheCookieTook) {
    platform::Handle h = platform::socket_create(false, AF_INET);
    ASSERT_NE(h, platform::kNoHandle);
    ASSERT_TRUE(ravlin::test::bind_loopback(h, 0));
    ASSERT_TRUE(platform::set_non_blocking(h));
    RavlinSettings cs = client_settings();
    ISocketManager* client = CreateRavlinSessions(&cs);
    ASSERT_NE(client, nullptr);
    ISocket* s = nullptr;
    ASSERT_EQ(client->connect("127.0.0.1", platform::local_port(h), &s), 1);
    using Clock = std::chrono::steady_clock;
    const double answerAfter = 0.04;
    Clock::time_point initialAt{}, cookieAt{};
    std::uint32_t clientId = 0;
    std::vector<Clock::time_point> connects;
    platform::Address from;
    std::vector<std::uint8_t> in(2048);
    ISocket* active[4];
    auto end = Clock::now() + std::chrono::seconds(2);
    while (connects.size() < 2 && Clock::now() < end) {
        client->poll(0.001, active, 4);
        long n = platform::io().recv_from(h, in.data(), in.size(), &from);
        session::Opening o;
        if (n > 0 && session::read_opening(in.data(), static_cast<std::size_t>(n), &o)) {
            if (o.type == session::kInitial && initialAt == Clock::time_point{}) {
                initialAt = Clock::now();
                clientId = o.clientId;
            }
            if (o.type == session::kConnect) connects.push_back(Clock::now());
        }
        if (initialAt != Clock::time_point{} && cookieAt == Clock::time_point{} &&
            Clock::now() - initialAt >= std::chrono::duration<double>(answerAfter)) {
            cookieAt = Clock::now();
            session::Opening c;
            c.type = session::kCookie;
            c.clientId = clientId;
            auto bytes = session::write_opening(c);
            platform::io().send_to(h, bytes.data(), bytes.size(), from);
        }
    }
    ASSERT_EQ(connects.size(), 2u);
    double gap = std::chrono::duration<double>(connects[1] - connects[0]).count();
    EXPECT_GE(gap, answerAfter);
    EXPECT_LT(gap, 0.2) << "a fixed 0.25 s";
    delete s;
    client->dispose();
    platform::close(h);
}

}  // namespace
