// The debug lines of a session manager under a peer's flood: malformed
// datagrams write none, and time-outs write one line each however many peers
// vanish at once, as over TCP and UDP (only reports a peer can repeat at will
// are limited, and a session has none: each of its reports is once a session).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "ravlin/ravlin.h"
#include "support/capture.h"
#include "support/platform_loopback.h"

namespace {

using namespace ravlin;
using Clock = std::chrono::steady_clock;

constexpr const char* kTimedOut = "Ravlin: sessions: the peer timed out";

int lines_starting(const test::DebugCapture& capture, const std::string& text) {
    int n = 0;
    for (const std::string& l : capture.lines) n += l.rfind(text, 0) == 0 ? 1 : 0;
    return n;
}

template <class F>
bool pump(std::vector<ISocketManager*> managers, F done, double seconds) {
    ISocket* active[64];
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        for (ISocketManager* m : managers) m->poll(0.001, active, 64);
        if (done()) return true;
    }
    return false;
}

TEST(SessionDebugFlood, EveryPeerThatTimesOutWritesItsLine) {
    test::DebugCapture capture;
    RavlinSettings ss;
    ss.debug = true;
    ss.accepting = true;
    ss.keepAliveInterval = 0;
    ss.peerTimeout = 0.5;
    ISocketManager* server = CreateRavlinSessions(&ss);
    ASSERT_NE(server, nullptr);
    RavlinSettings cs = ss;
    cs.accepting = false;
    cs.debug = false;
    cs.peerTimeout = 0;
    ISocketManager* client = CreateRavlinSessions(&cs);
    ASSERT_NE(client, nullptr);
    constexpr int kPeers = 300;
    std::vector<ISocket*> out(kPeers, nullptr), in;
    for (ISocket*& s : out)
        ASSERT_EQ(ConnectRavlin(client, "127.0.0.1", GetRavlinLocalPort(server), 5, &s), 1);
    ASSERT_TRUE(pump(
        {server, client},
        [&] {
            ISocket* taken[64];
            for (int n; (n = server->accept(taken, 64)) > 0;) in.insert(in.end(), taken, taken + n);
            return in.size() == kPeers;
        },
        10));
    // The client vanishes without a word: every session of the server times out.
    client->dispose();
    for (ISocket* s : out) delete s;
    ASSERT_TRUE(pump(
        {server},
        [&] {
            for (ISocket* s : in)
                if (!s->is_closed()) return false;
            return true;
        },
        10));
    for (ISocket* s : in) delete s;
    server->dispose();

    // More than a flood line's limit of one text, all in well under a second.
    static_assert(kPeers > LineLimiter::kLinesPerWindow);
    EXPECT_EQ(lines_starting(capture, kTimedOut), kPeers);
}

TEST(SessionDebugFlood, MalformedDatagramsWriteNoLines) {
    test::DebugCapture capture;
    RavlinSettings ss;
    ss.debug = true;
    ss.accepting = true;
    ISocketManager* server = CreateRavlinSessions(&ss);
    ASSERT_NE(server, nullptr);
    platform::Handle h = platform::socket_create(false, AF_INET);
    ASSERT_NE(h, platform::kNoHandle);
    ASSERT_TRUE(test::bind_loopback(h, 0));
    platform::Address to = test::loopback_address(GetRavlinLocalPort(server));
    ISocket* active[4];
    // Every type, cut short or carrying junk: forged cookies, unknown ids, bad versions.
    std::vector<std::uint8_t> bytes(64, 0xAB);
    for (int i = 0; i < 2000; ++i) {
        bytes.resize(1 + static_cast<std::size_t>(i % 64));
        bytes[0] = static_cast<std::uint8_t>(i % 3 == 0 ? 0xAB : 1);        // a version, or none
        if (bytes.size() > 1) bytes[1] = static_cast<std::uint8_t>(i % 7);  // any type
        platform::io().send_to(h, bytes.data(), bytes.size(), to);
        if (i % 100 == 99) server->poll(0.001, active, 4);
    }
    server->poll(0.05, active, 4);
    platform::close(h);
    server->dispose();
    EXPECT_TRUE(capture.lines.empty()) << capture.all();
}

}  // namespace
