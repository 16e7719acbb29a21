// A remote peer that keeps causing one report: a datagram flood into a full
// queue, against a manager with the default debug output on; and the lines of
// ordinary use, which are never held back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "ravlin/host.h"
#include "ravlin/sockets.h"
#include "support/capture.h"
#include "support/hosts.h"
#include "support/loopback.h"
#include "support/names.h"
#include "support/plain_peer.h"

namespace {

namespace platform = ravlin::platform;

constexpr int kDatagrams = 2000;

// The flood's datagrams that the manager received: a loaded system may drop
// some before they arrive.
long g_received = 0;
long counting_recv_from(platform::Handle h, void* data, std::size_t size, platform::Address* from) {
    long n = platform::real_io().recv_from(h, data, size, from);
    if (n == 64) ++g_received;
    return n;
}

struct FloodCase {
    const char* name;
    bool callback;
};

// Lines of the capture that contain `text`.
int lines_with(const DebugCapture& capture, const std::string& text) {
    int n = 0;
    for (const std::string& l : capture.lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// The number a summary line of the limiter gives for lines like `text`.
unsigned left_out(const DebugCapture& capture, const std::string& text) {
    unsigned total = 0;
    for (const std::string& l : capture.lines) {
        unsigned n = 0;
        if (l.find(text) != std::string::npos &&
            std::sscanf(l.c_str(), "Ravlin: %u more lines like this were left out", &n) == 1) {
            total += n;
        }
    }
    return total;
}

TEST(DebugFlood, LinesOfOneKindAreLimitedAndCountedEveryReportReachesACallback) {
    for (const FloodCase& c : {FloodCase{"debug channel", false}, FloodCase{"callback", true}}) {
        SCOPED_TRACE(c.name);
        ProcessState state;
        SetRavlinErrorNotify(nullptr);
        DebugCapture capture;
        ErrorRecorder log;
        RavlinSettings settings;  // debug is on by default
        settings.reliable = false;
        settings.accepting = true;
        settings.port = 0;  // the system picks it
        settings.maxMessageCount = 1;
        settings.errorNotify = c.callback ? &log : nullptr;
        ISocketManager* mgr = CreateRavlin(&settings);
        ASSERT_NE(mgr, nullptr);
        const unsigned short port = GetRavlinLocalPort(mgr);

        platform::Handle peer = platform::socket_create(false);
        ASSERT_TRUE(platform::bind_loopback(peer, 0));
        const sockaddr_in to = platform::loopback_address(port);
        ASSERT_EQ(platform::real_io().send_to(peer, "", 0, to), 0);  // the hello
        ISocket* remote = nullptr;
        ISocket* active[8];
        for (int i = 0; i < 200 && remote == nullptr; ++i) {
            mgr->poll(0.01, active, 8);
            mgr->accept(&remote, 1);
        }
        ASSERT_NE(remote, nullptr);

        // In small batches, each taken in by a poll: the first fills the queue,
        // every later one is dropped and reported.
        ravlin::test::IoOverride io;
        platform::io().recv_from = counting_recv_from;
        g_received = 0;
        const char datagram[64] = {};
        for (int sent = 0; sent < kDatagrams;) {
            for (int i = 0; i < 20; ++i, ++sent) {
                ASSERT_EQ(platform::real_io().send_to(peer, datagram, sizeof datagram, to), 64);
            }
            mgr->poll(0.0, active, 8);
        }
        for (int i = 0; i < 20; ++i) mgr->poll(0.005, active, 8);
        delete remote;
        mgr->dispose();  // writes what is still left out
        platform::close(peer);

        ASSERT_GT(g_received, kDatagrams / 2);
        const std::string kind = "buffer full";
        if (c.callback) {
            EXPECT_EQ(log.count(EA_session, EO_bufferFull), g_received - 1);
            EXPECT_EQ(lines_with(capture, kind), 0);
        } else {
            const int written = lines_with(capture, kind) - lines_with(capture, "left out");
            EXPECT_GE(written, 1);
            std::printf("[ figures ] %ld datagrams into a full queue: %d lines written\n",
                        g_received - 1, written);
            EXPECT_EQ(written + left_out(capture, kind), static_cast<unsigned>(g_received - 1))
                << capture.all().substr(0, 2000);
        }
    }
}

// As fast as one sender goes for a second: the lines written per second, the
// figure that was 309,299 before lines of a flood were limited.
TEST(DebugFlood, ASixtyFourByteDatagramFloodWritesFewLines) {
    ProcessState state;
    SetRavlinErrorNotify(nullptr);
    DebugCapture capture;
    RavlinSettings settings;  // debug is on by default
    settings.reliable = false;
    settings.accepting = true;
    settings.port = 0;
    settings.maxMessageCount = 1;
    ISocketManager* mgr = CreateRavlin(&settings);
    ASSERT_NE(mgr, nullptr);
    const unsigned short port = GetRavlinLocalPort(mgr);
    platform::Handle peer = platform::socket_create(false);
    ASSERT_TRUE(platform::bind_loopback(peer, 0));
    const sockaddr_in to = platform::loopback_address(port);
    ASSERT_EQ(platform::real_io().send_to(peer, "", 0, to), 0);
    ISocket* remote = nullptr;
    ISocket* active[8];
    for (int i = 0; i < 200 && remote == nullptr; ++i) {
        mgr->poll(0.01, active, 8);
        mgr->accept(&remote, 1);
    }
    ASSERT_NE(remote, nullptr);

    ravlin::test::IoOverride io;
    platform::io().recv_from = counting_recv_from;
    g_received = 0;
    const char datagram[64] = {};
    const auto start = std::chrono::steady_clock::now();
    double seconds = 0;
    while (seconds < 1.0) {
        for (int i = 0; i < 50; ++i)
            platform::real_io().send_to(peer, datagram, sizeof datagram, to);
        mgr->poll(0.0, active, 8);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    delete remote;
    mgr->dispose();  // writes what is still left out
    platform::close(peer);
    const int written = lines_with(capture, "buffer full") - lines_with(capture, "left out");
    std::printf(
        "[ figures ] 64-byte flood: %.0f datagrams/s taken in, %.0f lines/s written, %u "
        "left out\n",
        static_cast<double>(g_received) / seconds, written / seconds,
        left_out(capture, "buffer full"));
    EXPECT_LE(written, static_cast<int>(ravlin::LineLimiter::kLinesPerWindow * (seconds + 1)));
}

// Lines a host causes itself, or that each tell of one event, are all written:
// however many peers time out in one poll, and however often the host's small
// array fills up.
TEST(DebugFlood, OrdinaryLinesAreNeverHeldBack) {
    ProcessState state;
    SetRavlinErrorNotify(nullptr);
    const auto quiet = [](RavlinSettings& s) {
        s.debug = true;
        s.errorNotify = nullptr;
    };
    for (int peers : {12, 300}) {
        SCOPED_TRACE(peers);
        DebugCapture capture;
        ravlin::test::Hosts hosts;
        Host& server = hosts.make(false, true, [&](RavlinSettings& s) {
            quiet(s);
            s.peerTimeout = 0.5f;
        });
        std::vector<ravlin::test::PlainSocket> silent;
        for (int i = 0; i < peers; ++i) {
            silent.push_back(ravlin::test::PlainSocket::udp());
            ASSERT_NE(silent.back().bind_loopback(), 0);
            ASSERT_TRUE(silent.back().send_to("", server.port));
            if (i % 50 == 49) server.poll(0.0);  // before the system's queue overflows
        }
        std::vector<ravlin::test::SocketPtr> remotes;
        hosts.pump_until([&] {
            ISocket* got[64];
            for (int i = 0, n = server.mgr->accept(got, 64); i < n; ++i)
                remotes.push_back(hosts.own(got[i]));
            return remotes.size() == static_cast<std::size_t>(peers);
        });
        ASSERT_EQ(remotes.size(), static_cast<std::size_t>(peers));
        std::vector<ISocket*> active(1024);
        int closed = 0;
        for (int i = 0; i < 300 && closed < peers; ++i) {
            server.mgr->poll(0.01, active.data(), 1024);
            closed = 0;
            for (auto& r : remotes) closed += r->is_closed() ? 1 : 0;
        }
        const int lines = lines_with(capture, "peer timed out");
        std::printf("[ figures ] %d peers timed out: %d lines\n", peers, lines);
        EXPECT_EQ(lines, peers);
        remotes.clear();
        hosts.dispose_all();
    }

    // A 60 Hz poll(0) loop with maxActive 1 and three clients that keep sending.
    DebugCapture capture;
    ravlin::test::Hosts hosts;
    Host& server = hosts.make(true, true, quiet);
    std::vector<ravlin::test::SocketPtr> clients;
    std::vector<ravlin::test::SocketPtr> remotes;
    std::vector<Host*> clientHosts;
    for (int i = 0; i < 3; ++i) {
        Host& c = hosts.make(true, false);
        clientHosts.push_back(&c);
        clients.push_back(hosts.connect(c, server.port));
        remotes.push_back(hosts.accept_one(server));
        ASSERT_TRUE(clients.back() && remotes.back());
    }
    int filled = 0;
    const std::string frameState(100, 's');
    for (int frame = 0; frame < 120; ++frame) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            while (ravlin::test::put(clients[i].get(), frameState)) {
            }
            clientHosts[i]->poll(0.0);
        }
        ISocket* one[1];
        if (server.mgr->poll(0.0, one, 1) == 1) ++filled;
        for (auto& r : remotes) take_messages(r.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    const int lines = lines_with(capture, "filled up the active socket array");
    std::printf("[ figures ] 60 Hz loop: %d polls filled the array, %d lines\n", filled, lines);
    EXPECT_GT(filled, 60);
    EXPECT_EQ(lines, filled);
    EXPECT_EQ(lines_with(capture, "left out"), 0);
    clients.clear();
    remotes.clear();
    hosts.dispose_all();
}

}  // namespace
