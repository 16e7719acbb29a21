// Sealed sessions on the wire, through the I/O seam: no message text ever
// travels readable, and data packets changed, cut, replayed or held back on
// the way are dropped (and counted) or opened late while the session goes on,
// every reliable message arriving once, in order.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "ravlin/ravlin.h"
#include "session/wire.h"

namespace {

using namespace ravlin;
using Clock = std::chrono::steady_clock;

// What the in-path changer does, one data packet in `every`, in turn.
struct Changer {
    // Zero switches the changer off: packets pass unaltered and seen stands still.
    int every = 0;
    int seen = 0;
    int changed = 0;
    int truncated = 0;
    int replayed = 0;
    int held = 0;
    // Packets to deliver once nothing new is waiting, with their sources.
    std::deque<std::pair<std::vector<std::uint8_t>, platform::Address>> later;
    std::vector<std::string> sent;  // every datagram sent
};
// The hooks are plain functions without state of their own, so they reach the running fixture's
// Changer through this pointer.
Changer* g_changer = nullptr;
platform::Io g_real;

long changing_recv_from(platform::Handle h, void* data, std::size_t size, platform::Address* from) {
    Changer& c = *g_changer;
    long n = g_real.recv_from(h, data, size, from);
    // Packets put aside come out only when the real socket gives a negative result, so they land
    // behind those already waiting.
    if (n < 0 && !c.later.empty()) {
        auto [p, source] = c.later.front();
        c.later.pop_front();
        *from = source;
        std::memcpy(data, p.data(), p.size());
        return static_cast<long>(p.size());
    }
    // Errors and one-byte datagrams go straight through, because the packet type is read from
    // bytes[1].
    if (n < 2) return n;
    auto* bytes = static_cast<std::uint8_t*>(data);
    // The order of these tests matters: seen grows only for data packets, and only while every is
    // set. With every = 3, packets 3, 6, 9 and 12 give turns 1, 2, 3 and 0: cut, repeated, held
    // back, changed.
    if (bytes[1] != session::kData || c.every == 0 || ++c.seen % c.every != 0) return n;
    switch ((c.seen / c.every) % 4) {
        case 0:
            bytes[n - 1] ^= 0x20;  // the tag
            ++c.changed;
            return n;
        case 1:
            ++c.truncated;
            // Only the reported length shrinks; the last five bytes stay in the buffer, but the
            // caller is not told of them.
            return n - 5;
        case 2:
            c.later.emplace_back(std::vector<std::uint8_t>(bytes, bytes + n), *from);  // again
            ++c.replayed;
            return n;
        default:
            // Held back: delivered after what comes next.
            c.later.emplace_back(std::vector<std::uint8_t>(bytes, bytes + n), *from);
            ++c.held;
            // The caller gets the next waiting packet instead, unaltered and not counted in seen.
            // If there is none, it gets the negative result and the held packet comes out at a
            // later call.
            return g_real.recv_from(h, data, size, from);
    }
}

long recording_send_to(platform::Handle h, const void* data, std::size_t size,
                       const platform::Address& to) {
    g_changer->sent.emplace_back(static_cast<const char*>(data), size);
    return g_real.send_to(h, data, size, to);
}

// Runs both ends in one process over the loopback, with the server holding the secret key and the
// client the matching public one. Both managers go through the same hooked I/O table, so one
// Changer sees the traffic of both directions.
class SealedWire : public ::testing::Test {
  protected:
    void SetUp() override {
        std::array<unsigned char, RAVLIN_KEY_SIZE> pub{}, sec{};
        ASSERT_EQ(GenerateRavlinKeyPair(pub.data(), sec.data()), 1);
        RavlinSettings s;
        s.debug = false;
        s.accepting = true;
        s.maxMessageSize = 2000;
        s.queueSize = 40000;
        s.maxMessageCount = 400;
        server_ = CreateRavlinSessions(&s);
        RavlinSettings c = s;
        c.accepting = false;
        client_ = CreateRavlinSessions(&c);
        ASSERT_TRUE(server_ && client_);
        ASSERT_EQ(SetRavlinStaticKey(server_, sec.data()), 1);
        ASSERT_EQ(PinRavlinServerKey(client_, pub.data()), 1);
        // Set before the hooks go in, since they use the pointer without testing it; g_real must
        // likewise be filled first, as they forward to it.
        g_changer = &changer_;
        g_real = platform::real_io();
        platform::io().recv_from = changing_recv_from;
        platform::io().send_to = recording_send_to;
        ASSERT_EQ(ConnectRavlin(client_, "127.0.0.1", GetRavlinLocalPort(server_), 5, &toServer_),
                  1);
        ASSERT_TRUE(pump([&] { return toClient_ != nullptr && open(toServer_); }));
    }
    void TearDown() override {
        // The real functions come back first, so whatever deleting and disposing sends no longer
        // passes the hooks. Sockets go before the managers they came from.
        platform::io() = g_real;
        delete toServer_;
        delete toClient_;
        if (client_) client_->dispose();
        if (server_) server_->dispose();
        g_changer = nullptr;
    }
    template <class F>
    bool pump(F done, double seconds = 10) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        ISocket* active[8];
        while (Clock::now() < end) {
            server_->poll(0.002, active, 8);
            client_->poll(0.002, active, 8);
            if (toClient_ == nullptr) server_->accept(&toClient_, 1);
            if (done()) return true;
        }
        return false;
    }
    static RavlinSocketInfo info(ISocket* s) {
        RavlinSocketInfo i{};
        i.size = sizeof i;
        GetRavlinSocketInfo(s, &i);
        return i;
    }
    static bool open(ISocket* s) { return info(s).state == RS_open; }

    Changer changer_;
    ISocketManager* server_ = nullptr;
    ISocketManager* client_ = nullptr;
    ISocket* toServer_ = nullptr;
    ISocket* toClient_ = nullptr;
};

TEST_F(SealedWire, ChangedCutReplayedAndLatePacketsAreDroppedOrOpenedAndTheSessionGoesOn) {
    // Switched on only now, so the connection set-up in SetUp went through unaltered.
    changer_.every = 3;
    const int n = 300;
    const std::string marker = "plain-text-marker";
    for (int i = 0; i < n; ++i) {
        // The length varies with i, so a mixed-up message shows in its size too: i = 45 gives the
        // marker, "45" and five dots, 24 bytes.
        const std::string m = marker + std::to_string(i) + std::string(i % 40, '.');
        ASSERT_EQ(toServer_->put_message(m.data(), static_cast<unsigned>(m.size())),
                  static_cast<int>(m.size()));
        if (i % 5 == 4) pump([] { return false; }, 0.004);
    }
    std::vector<std::string> got;
    char buffer[4096];
    ASSERT_TRUE(pump([&] {
        for (int k; (k = toClient_->get_message(buffer, sizeof buffer)) >= 0;) {
            got.emplace_back(buffer, static_cast<std::size_t>(k));
        }
        return got.size() >= static_cast<std::size_t>(n);
    }));
    // The loop above stops at n or more, so a message delivered twice could push the count past n
    // and fail here.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(got[static_cast<std::size_t>(i)],
                  marker + std::to_string(i) + std::string(i % 40, '.'));
    }
    EXPECT_TRUE(open(toServer_) && open(toClient_));
    // The four turns rotate and "changed" comes last, so three of each take twelve picks, that is
    // 36 data packets at one in three.
    EXPECT_GT(changer_.changed, 2);
    EXPECT_GT(changer_.truncated, 2);
    EXPECT_GT(changer_.replayed, 2);
    EXPECT_GT(changer_.held, 2);
    // Every changed, cut or replayed packet was rejected, not handed on.
    const long long rejected = info(toClient_).packetsRejected + info(toServer_).packetsRejected;
    EXPECT_GE(rejected, changer_.changed + changer_.truncated + changer_.replayed);
    for (const std::string& d : changer_.sent) {
        ASSERT_EQ(d.find(marker), std::string::npos) << "a message travelled readable";
    }
}

}  // namespace
