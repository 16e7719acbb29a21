// A call of poll that begins with a message queued may leave its first, zero-time
// wait out when that wait could find nothing the last one did not. Bytes that
// came between two calls must still be read and listed before the send when the
// read pass fills the host's array, whoever sent them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "socketbase/socket.h"
#include "support/hosts.h"
#include "support/loopback.h"
#include "support/manager_probe.h"
#include "support/names.h"
#include "support/platform_loopback.h"
#include "support/socket_probe.h"
#include "support/wait_backend.h"

namespace {

using Strings = std::vector<std::string>;
namespace platform = ravlin::platform;

Socket* inside(ISocket* s) {
    return static_cast<Socket*>(s);
}
SocketManager* inside(ISocketManager* m) {
    return static_cast<SocketManager*>(m);
}

struct Case {
    const char* name;
    bool reliable;
    bool plainSender;  // the bytes come from a plain socket, else from another manager
    double timeout;    // of the call that finds them
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class FirstWait : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        const Case& c = GetParam();
        host_ = &hosts_.make(c.reliable, true);
        if (c.plainSender) {
            plain_ = platform::socket_create(c.reliable);
            ASSERT_NE(plain_, platform::kNoHandle);
            const platform::Address to = ravlin::test::loopback_address(host_->port);
            if (c.reliable) {
                ASSERT_TRUE(ravlin::test::connect(plain_, to));
            } else {
                ASSERT_TRUE(ravlin::test::bind_loopback(plain_, 0));
                ASSERT_TRUE(ravlin::test::connect(plain_, to));
                ASSERT_EQ(::send(plain_, "", 0, 0), 0);  // the hello
            }
        } else {
            other_ = &hosts_.make(c.reliable, false);
            far_ = hosts_.connect(*other_, host_->port);
            ASSERT_TRUE(far_);
        }
        peer_ = hosts_.accept_one(*host_);
        ASSERT_TRUE(peer_);
        // A UDP peer is admitted by an empty answer to its hello.
        if (far_ && !c.reliable) {
            ASSERT_TRUE(hosts_.pump_until([&] { return !take_messages(far_.get()).empty(); }));
        }
    }
    void TearDown() override {
        if (plain_ != platform::kNoHandle) platform::close(plain_);
    }

    void send(const std::string& m) {
        if (far_) {
            ASSERT_TRUE(put(far_.get(), m));
            other_->poll(0.0);
            return;
        }
        std::string bytes = m;
        if (GetParam().reliable) bytes = std::string{0, static_cast<char>(m.size())} + m;
        ASSERT_EQ(::send(plain_, bytes.data(), bytes.size(), 0), static_cast<long>(bytes.size()));
    }
    // Where the host's wait finds the bytes: the connection, or the datagram socket.
    platform::Handle arrival() {
        return GetParam().reliable ? SocketProbe(*inside(peer_.get())).handle()
                                   : ManagerProbe(*inside(host_->mgr)).listening();
    }

    Hosts hosts_;
    Host* host_ = nullptr;
    Host* other_ = nullptr;
    SocketPtr far_{nullptr, {nullptr}};
    SocketPtr peer_{nullptr, {nullptr}};
    platform::Handle plain_ = platform::kNoHandle;
};

// The host has just read its peer to the end; the peer's next message arrives
// before the host answers and polls with room for one socket. That call reads
// and lists the message, and the answer goes out with the next call.
TEST_P(FirstWait, BytesThatCameBetweenTwoCallsAreReadBeforeTheSend) {
    const Case& c = GetParam();
    ISocket* peer = peer_.get();
    send("first");
    // With room to spare, so that the next call does not send first (as after
    // a call whose reads filled the array).
    for (int i = 0; i < 2000 && SocketProbe(*inside(peer)).bufIn().message_count() == 0; ++i)
        host_->poll(0.002);
    ASSERT_EQ(take_messages(peer), Strings{"first"});

    send("early");
    ASSERT_TRUE(ravlin::test::wait_for(arrival(), false, 5.0));
    ASSERT_TRUE(put(peer, "answer"));
    ASSERT_EQ(host_->poll(c.timeout, 1), 1);
    EXPECT_EQ(host_->active[0], peer);
    EXPECT_EQ(take_messages(peer), Strings{"early"});
    EXPECT_EQ(SocketProbe(*inside(peer)).bufOut().message_count(), 1u) << "sent before the read";

    ASSERT_EQ(host_->poll(0.0, 1), 1);
    EXPECT_EQ(host_->active[0], peer);
    EXPECT_EQ(SocketProbe(*inside(peer)).bufOut().message_count(), 0u);
    if (far_) {
        Strings got;
        EXPECT_TRUE(hosts_.pump_until([&] {
            for (const std::string& m : take_messages(far_.get())) got.push_back(m);
            return !got.empty();
        }));
        EXPECT_EQ(got, Strings{"answer"});
    }
}

INSTANTIATE_TEST_SUITE_P(Senders, FirstWait,
                         ::testing::Values(Case{"TcpManager", true, false, 0.0},
                                           Case{"TcpManagerWaiting", true, false, 0.05},
                                           Case{"TcpPlain", true, true, 0.0},
                                           Case{"TcpPlainWaiting", true, true, 0.05},
                                           Case{"UdpManager", false, false, 0.0},
                                           Case{"UdpManagerWaiting", false, false, 0.05},
                                           Case{"UdpPlain", false, true, 0.0},
                                           Case{"UdpPlainWaiting", false, true, 0.05}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// With the host's turn round and the last wait's age allowed to be long, the
// wait is left out whenever the rest allows it, and what the host sees is what
// a wait that found nothing new would have given.
class SkippedWait : public ::testing::Test {
  protected:
    void SetUp() override {
        host_ = &hosts_.make(true, true);
        plain_ = platform::socket_create(true);
        ASSERT_TRUE(ravlin::test::connect(plain_, ravlin::test::loopback_address(host_->port)));
        peer_ = hosts_.accept_one(*host_);
        ASSERT_TRUE(peer_);
        ManagerProbe(*inside(host_->mgr)).set_drainLimits(60.0);
    }
    void TearDown() override { platform::close(plain_); }

    // Frames of `payload` bytes each, `count` of them, from the plain peer.
    void send_frames(int count, std::size_t payload) {
        std::string bytes;
        for (int i = 0; i < count; ++i) {
            bytes += static_cast<char>(payload >> 8);
            bytes += static_cast<char>(payload & 0xff);
            bytes += std::string(payload, static_cast<char>('a' + i % 26));
        }
        ASSERT_EQ(::send(plain_, bytes.data(), bytes.size(), 0), static_cast<long>(bytes.size()));
        ASSERT_TRUE(ravlin::test::wait_for(SocketProbe(*inside(peer_.get())).handle(), false, 5.0));
    }
    bool skipped() { return ManagerProbe(*inside(host_->mgr)).drainTrying(); }

    ravlin::test::WaitBackend watcher_{nullptr};  // only the watcher leaves waits out
    Hosts hosts_;
    Host* host_ = nullptr;
    SocketPtr peer_{nullptr, {nullptr}};
    platform::Handle plain_ = platform::kNoHandle;
};

// After a receive that came back short: the answer goes out and is listed.
TEST_F(SkippedWait, AnAnswerRightAfterADrainedReceiveIsSentAndListed) {
    send_frames(1, 5);
    ASSERT_EQ(host_->poll(0.0), 1);
    ASSERT_EQ(take_messages(peer_.get()).size(), 1u);
    ASSERT_TRUE(put(peer_.get(), "answer"));
    ASSERT_EQ(host_->poll(0.0, 1), 1);
    EXPECT_TRUE(skipped());
    EXPECT_EQ(host_->active[0], peer_.get());
    EXPECT_EQ(SocketProbe(*inside(peer_.get())).bufOut().message_count(), 0u);
    EXPECT_TRUE(host_->errors.reports.empty());
    char got[16];
    ASSERT_TRUE(ravlin::test::wait_for(plain_, false, 5.0));
    EXPECT_EQ(::recv(plain_, got, sizeof got, 0), 8);
    EXPECT_EQ(std::string(got + 2, 6), "answer");
}

// A receive that took all it asked for: the peer is read again without a
// wait. With more there, it is read and listed; with nothing (the receive had
// taken exactly the rest), nothing is listed and nothing reported.
TEST_F(SkippedWait, APeerWhoseReceiveTookAllItAskedIsReadAgainAtOnce) {
    struct Case {
        const char* name;
        int frames;  // of 80 bytes: 50 of them are exactly what one receive asks
        int listed;  // by the call after the first
    };
    const Case cases[] = {{"more", 80, 1}, {"exactly", 50, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send_frames(c.frames, 80);
        ASSERT_EQ(host_->poll(0.0), 1);
        std::size_t taken = take_messages(peer_.get()).size();
        ASSERT_EQ(taken, 50u) << "one receive fills the queue's count";
        EXPECT_EQ(host_->poll(0.0, 1), c.listed);
        EXPECT_TRUE(skipped());
        taken += take_messages(peer_.get()).size();
        EXPECT_EQ(taken, static_cast<std::size_t>(c.frames));
        EXPECT_TRUE(host_->errors.reports.empty()) << host_->errors.reports.front().text;
        while (host_->poll(0.0) > 0) take_messages(peer_.get());
    }
}

}  // namespace
