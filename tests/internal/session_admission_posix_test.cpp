// Stateless admission of sessions: a flood of first datagrams from distinct
// ports allocates nothing and draws back no more bytes than it sent; a forged
// cookie or a known id from another port is not taken for a peer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/platform.h"
#include "ravlin/ravlin.h"
#include "session/session_manager.h"
#include "session/wire.h"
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

void send_from_new_port(std::uint16_t to, const std::vector<std::uint8_t>& bytes) {
    platform::Handle h = platform::socket_create(false, AF_INET);
    ASSERT_NE(h, platform::kNoHandle);
    ASSERT_TRUE(platform::bind_loopback(h, 0));
    platform::io().send_to(h, bytes.data(), bytes.size(), platform::loopback_address(to));
    platform::close(h);
}

void drain(SessionManager* m, double seconds) {
    ISocket* active[4];
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) m->poll(0.001, active, 4);
}

TEST(SessionAdmission, AFloodOfFirstDatagramsAllocatesNothingAndIsAnsweredWithLess) {
    SessionManager* m = session_server();
    ASSERT_NE(m, nullptr);
    std::uint16_t port = m->local_port();
    session::Opening o;
    o.type = session::kInitial;
    drain(m, 0.01);
    long before = ravlin::test::resident_bytes();
    for (std::uint32_t i = 0; i < 20000; ++i) {
        o.clientId = i + 1;
        send_from_new_port(port, session::write_opening(o));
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
    std::printf("%llu first datagrams, %llu bytes in, %llu bytes out, resident memory %+.2f MB\n",
                static_cast<unsigned long long>(f.in), static_cast<unsigned long long>(f.bytesIn),
                static_cast<unsigned long long>(f.bytesOut), double(after - before) / 1e6);
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer holds freed memory back, so growth means nothing there.
    EXPECT_LT(after - before, 1 << 20);
#endif
    m->dispose();
}

TEST(SessionAdmission, ForgedCookiesAndForeignPortsAreNotPeers) {
    SessionManager* m = session_server();
    ASSERT_NE(m, nullptr);
    std::uint16_t port = m->local_port();
    session::Opening c;
    c.type = session::kConnect;
    c.clientId = 5;
    c.limits = {1400, 4000, 50};
    send_from_new_port(port, session::write_opening(c));  // a cookie of zeros
    // Too short to be a client's opening: not answered at all.
    std::vector<std::uint8_t> shortInitial = {session::kVersion, session::kInitial, 0, 0, 0, 1};
    send_from_new_port(port, shortInitial);
    std::vector<std::uint8_t> data(40, 0);
    session::write_data_header({1234, 0}, data.data());
    send_from_new_port(port, data);
    drain(m, 0.1);
    RavlinManagerInfo info{};
    info.size = sizeof info;
    m->fill_info(&info);
    EXPECT_EQ(info.pending, 0u);
    EXPECT_EQ(m->datagram_figures().out, 0u);
    m->dispose();
}

}  // namespace
