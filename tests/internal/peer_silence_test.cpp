// When a peer counts as silent: plain TCP peers over 127.0.0.1 that trickle a
// frame to hold a connection open, one that sends a large message slowly, and
// peers that send nothing but keep-alives to a host that limits idle peers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "ravlin/host.h"
#include "support/hosts.h"
#include "support/names.h"
#include "support/platform_loopback.h"

namespace {

namespace platform = ravlin::platform;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// A plain TCP peer of `port` that writes whatever the test tells it.
struct PlainPeer {
    platform::Handle h = platform::kNoHandle;
    explicit PlainPeer(unsigned short port) {
        h = platform::socket_create(true);
        if (h != platform::kNoHandle &&
            !ravlin::test::connect(h, ravlin::test::loopback_address(port))) {
            platform::close(h);
            h = platform::kNoHandle;
        }
    }
    ~PlainPeer() {
        if (h != platform::kNoHandle) platform::close(h);
    }
    PlainPeer(const PlainPeer&) = delete;
    PlainPeer& operator=(const PlainPeer&) = delete;
    bool send(const std::string& bytes) const {
        return platform::real_io().send(h, bytes.data(), bytes.size()) ==
               static_cast<long>(bytes.size());
    }
};

std::string prefix(std::size_t length) {
    return {static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
}

class PeerSilence : public ::testing::Test {
  protected:
    static constexpr double kTimeout = 0.5;
    Host& server(unsigned size = 1400) {
        return hosts_.make(true, true, [size](RavlinSettings& s) {
            s.peerTimeout = kTimeout;
            s.maxMessageSize = size;
            s.queueSize = size;
        });
    }
    Hosts hosts_;
};

// Each trickler sends a length prefix and then one byte of the frame every
// 100 ms, which would keep it open for ever if any byte counted as a sign of
// life. A keep-alive peer beside them shows that whole frames still do.
TEST_F(PeerSilence, PeersThatTrickleAFrameTimeOutWithinTwiceThePeerTimeOut) {
    constexpr int kTricklers = 100;
    Host& b = server();
    Host& good = hosts_.make(true, false, [](RavlinSettings& s) { s.keepAliveInterval = 0.1; });
    SocketPtr goodLocal = hosts_.connect(good, b.port);
    SocketPtr goodRemote = hosts_.accept_one(b);
    ASSERT_TRUE(goodLocal && goodRemote);

    std::vector<std::unique_ptr<PlainPeer>> tricklers;
    std::vector<SocketPtr> remotes;
    for (int i = 0; i < kTricklers; ++i) {
        tricklers.push_back(std::make_unique<PlainPeer>(b.port));
        ASSERT_NE(tricklers.back()->h, platform::kNoHandle);
        remotes.push_back(hosts_.accept_one(b));
        ASSERT_TRUE(remotes.back());
        ASSERT_TRUE(tricklers.back()->send(prefix(1000)));
    }
    const auto start = Clock::now();
    auto lastByte = start;
    int open = kTricklers;
    Seconds lastClose{0};
    while (open > 0 && Clock::now() - start < Seconds(5 * kTimeout)) {
        if (Clock::now() - lastByte >= std::chrono::milliseconds(100)) {
            lastByte = Clock::now();
            for (const auto& t : tricklers) t->send("x");
        }
        good.poll(0.0);
        b.poll(0.01);
        take_messages(goodRemote.get());
        int stillOpen = 0;
        for (const SocketPtr& r : remotes) stillOpen += r->is_closed() ? 0 : 1;
        if (stillOpen < open) lastClose = Clock::now() - start;
        open = stillOpen;
    }
    EXPECT_EQ(open, 0) << "trickling peers were kept open";
    // Every trickler's silence began no later than `start`.
    EXPECT_LE(lastClose.count(), 2 * kTimeout);
    EXPECT_EQ(b.errors.count(EA_session, EO_peerTimedOut), kTricklers);
    EXPECT_FALSE(goodRemote->is_closed()) << "keep-alives no longer count";
}

// 20,000 bytes in steps of 1,000 every 100 ms: the message takes four peer
// time-outs to arrive, yet its frame moves on every time-out by far more than
// a trickle does.
TEST_F(PeerSilence, LargeMessageOnASlowLinkKeepsItsPeerOpen) {
    Host& b = server(30000);
    PlainPeer peer(b.port);
    ASSERT_NE(peer.h, platform::kNoHandle);
    SocketPtr remote = hosts_.accept_one(b);
    ASSERT_TRUE(remote);

    std::string message(20000, '\0');
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + 1);
    const std::string stream = prefix(message.size()) + message;
    std::vector<std::string> got;
    std::size_t sent = 0;
    auto lastStep = Clock::now() - std::chrono::seconds(1);
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (got.empty() && !remote->is_closed() && Clock::now() < end) {
        if (sent < stream.size() && Clock::now() - lastStep >= std::chrono::milliseconds(100)) {
            lastStep = Clock::now();
            std::string step = stream.substr(sent, 1000);
            ASSERT_TRUE(peer.send(step));
            sent += step.size();
        }
        b.poll(0.01);
        got = take_messages(remote.get());
    }
    EXPECT_FALSE(remote->is_closed()) << "a message in transit did not count as a sign of life";
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == message);
    EXPECT_EQ(b.errors.count(EA_session, EO_peerTimedOut), 0);
}

// A frame longer than the host's largest message can never be queued; a peer
// that trickles one at 1 KiB per 0.6 time-outs, fast enough for the bytes in
// transit to count as life, is closed once the frame has had the time the
// longest message may take (two steps of 1 KiB at 1,400 bytes), not kept for
// the 60 steps its own length would claim.
TEST_F(PeerSilence, AFrameTooLongForTheHostIsClosedAtTheBoundOfTheLongestMessage) {
    Host& b = server();
    PlainPeer peer(b.port);
    ASSERT_NE(peer.h, platform::kNoHandle);
    SocketPtr remote = hosts_.accept_one(b);
    ASSERT_TRUE(remote);
    ASSERT_TRUE(peer.send(prefix(60000)));
    const auto start = Clock::now();
    auto lastStep = start - std::chrono::seconds(1);
    while (!remote->is_closed() && Clock::now() - start < Seconds(8 * kTimeout)) {
        if (Clock::now() - lastStep >= Seconds(0.6 * kTimeout)) {
            lastStep = Clock::now();
            ASSERT_TRUE(peer.send(std::string(1024, 'x')));
        }
        b.poll(0.01);
    }
    EXPECT_TRUE(remote->is_closed()) << "the trickled frame held its connection open";
    EXPECT_EQ(b.errors.count(EA_session, EO_peerTimedOut), 1);
}

// With RO_idleTimeout a peer that sends only keep-alives is closed as timed
// out once the limit has passed, over TCP and UDP alike, while a peer that
// also sends messages with bytes and one of a host without the limit stay.
TEST_F(PeerSilence, PeersThatSendOnlyKeepAlivesTimeOutAtTheIdleLimit) {
    for (bool reliable : {true, false}) {
        SCOPED_TRACE(reliable ? "TCP" : "UDP");
        Hosts hosts;
        auto keepAlives = [](RavlinSettings& s) { s.keepAliveInterval = 0.1; };
        Host& limited = hosts.make(reliable, true, [](RavlinSettings& s) { s.peerTimeout = 0.5; });
        Host& unlimited =
            hosts.make(reliable, true, [](RavlinSettings& s) { s.peerTimeout = 0.5; });
        // One client manager each: a UDP peer is its manager's address.
        SocketPtr idle = hosts.connect(hosts.make(reliable, false, keepAlives), limited.port);
        SocketPtr idleRemote = hosts.accept_one(limited);
        // The idle peer's limit runs from its accept, not from the end of the
        // set-up, which a loaded machine may stretch.
        const auto start = Clock::now();
        SocketPtr talker = hosts.connect(hosts.make(reliable, false, keepAlives), limited.port);
        SocketPtr talkerRemote = hosts.accept_one(limited);
        SocketPtr other = hosts.connect(hosts.make(reliable, false, keepAlives), unlimited.port);
        SocketPtr otherRemote = hosts.accept_one(unlimited);
        ASSERT_TRUE(idleRemote && talkerRemote && otherRemote);
        // Set once the peers are in: a limit set later holds for peers already handed out.
        EXPECT_EQ(SetRavlinOption(limited.mgr, RO_idleTimeout, -1.0), -1);
        ASSERT_EQ(SetRavlinOption(limited.mgr, RO_idleTimeout, 1.0), 1);

        auto lastTalk = start;
        while (!idleRemote->is_closed() && Clock::now() - start < Seconds(4.0)) {
            if (Clock::now() - lastTalk >= Seconds(0.3)) {
                lastTalk = Clock::now();
                put(talker.get(), "news");
            }
            // No poll after the close: over UDP the idle client's next keep-alive
            // would be a new sender, pending unseen at teardown.
            hosts.pump_until([&] { return idleRemote->is_closed(); }, 0.01);
            take_messages(idleRemote.get());
            take_messages(talkerRemote.get());
            take_messages(otherRemote.get());
        }
        const double closedAfter = Seconds(Clock::now() - start).count();
        EXPECT_TRUE(idleRemote->is_closed()) << "keep-alives alone kept the peer";
        EXPECT_GE(closedAfter, 0.9) << "closed before the idle limit";
        RavlinSocketInfo info{};
        info.size = sizeof info;
        ASSERT_EQ(GetRavlinSocketInfo(idleRemote.get(), &info), 1);
        EXPECT_EQ(info.closeReason, RC_timedOut);
        EXPECT_FALSE(talkerRemote->is_closed());
        EXPECT_FALSE(otherRemote->is_closed()) << "keep-alives no longer count without the limit";
        EXPECT_EQ(limited.errors.count(EA_session, EO_peerTimedOut), 1);
    }
}

}  // namespace
