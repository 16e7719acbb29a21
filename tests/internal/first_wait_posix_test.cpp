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
