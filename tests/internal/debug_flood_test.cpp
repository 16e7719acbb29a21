// A remote peer that keeps causing one report: a datagram flood into a full
// queue, against a manager with the default debug output on.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "ravlin/host.h"
#include "ravlin/sockets.h"
#include "support/capture.h"
#include "support/hosts.h"
#include "support/loopback.h"
#include "support/names.h"
#include "support/platform_loopback.h"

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
        ASSERT_TRUE(ravlin::test::bind_loopback(peer, 0));
        const sockaddr_in to = ravlin::test::loopback_address(port);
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
            EXPECT_LE(written, 50) << "the flood was written line by line";
            EXPECT_EQ(written + left_out(capture, kind), static_cast<unsigned>(g_received - 1))
                << capture.all().substr(0, 2000);
        }
    }
}

}  // namespace
