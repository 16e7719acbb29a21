// A sealed server's admission under a flood: 20,000 first datagrams from
// distinct ports carrying garbage handshakes, as an initial or as a connect
// with a forged cookie, allocate nothing, admit nobody and draw back no more
// bytes than they brought; not one reaches the handshake's key exchange.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include <time.h>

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

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Polls for `seconds`; returns the processor time the host's polls took, which
// is the host's share of the flood (the senders run on the same thread).
double drain(SessionManager* m, double seconds) {
    ISocket* active[4];
    const double cpu = thread_cpu_seconds();
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) m->poll(0.001, active, 4);
    return thread_cpu_seconds() - cpu;
}

TEST(SealedAdmission, AFloodOfGarbageHandshakesAllocatesNothingAndIsAnsweredWithLess) {
    for (session::PacketType type : {session::kInitial, session::kConnect}) {
        SCOPED_TRACE(type == session::kInitial ? "initials" : "connects with forged cookies");
        // What comes in and goes out is counted: no other process shares this loopback.
        const test::PrivateNetwork network;
        RavlinSettings s;
        s.debug = false;
        s.accepting = true;
        auto* m = session::as_session_manager(CreateRavlinSessions(&s));
        ASSERT_NE(m, nullptr);
        std::array<unsigned char, RAVLIN_KEY_SIZE> pub{}, sec{};
        ASSERT_EQ(GenerateRavlinKeyPair(pub.data(), sec.data()), 1);
        ASSERT_EQ(SetRavlinStaticKey(m, sec.data()), 1);
        const std::uint16_t port = m->local_port();
        test::FloodSenders flood(false);  // through the host's own batch receive
        std::mt19937 random(28);
        drain(m, 0.01);
        const long before = test::resident_bytes();
        const auto start = std::chrono::steady_clock::now();
        double hostCpu = 0.0;
        for (std::uint32_t i = 0; i < 20000; ++i) {
            session::Opening o;
            o.type = type;
            o.clientId = i + 1;
            for (auto& b : o.cookie) b = static_cast<std::uint8_t>(random());
            o.handshake.resize(i % 2 ? 48 : 96);  // the sizes of NK and IK first messages
            for (auto& b : o.handshake) b = static_cast<std::uint8_t>(random());
            flood.send_from_new_port(port, session::write_opening(o));
            if (i % 200 == 199) hostCpu += drain(m, 0.001);
        }
        hostCpu += drain(m, 0.2);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long after = test::resident_bytes();
        const auto f = m->datagram_figures();
        RavlinManagerInfo info{};
        info.size = sizeof info;
        m->fill_info(&info);
        EXPECT_EQ(info.pending, 0u);
        EXPECT_GT(f.in, 19000u);  // loopback may drop some under the burst
        EXPECT_LE(f.bytesOut, f.bytesIn);
        if (type == session::kConnect) {
            EXPECT_EQ(f.out, 0u);  // a forged cookie gets nothing
        }
        // The polls' processor time for the whole flood is, at 20,000 such
        // datagrams a second, the share of a core the host spends on them.
        std::printf(
            "%llu datagrams in %.2f s, %llu bytes in, %llu out, resident memory %+.2f MB, "
            "host processor time %.3f s\n",
            static_cast<unsigned long long>(f.in), seconds,
            static_cast<unsigned long long>(f.bytesIn), static_cast<unsigned long long>(f.bytesOut),
            double(after - before) / 1e6, hostCpu);
#if !defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(after - before, 1 << 20);
#endif
        m->dispose();
    }
}

}  // namespace
