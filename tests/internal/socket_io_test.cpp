/*
 * Drives do_write and do_read on a connected pair of TCP sockets while the platform's send or
 * receive is replaced by a function that fails with a chosen error. A would-block error must leave
 * the socket open with its bytes kept for a later try, while a dropped or timed-out connection
 * must close it. g_error carries the wanted error into the replacements and has to be set before
 * the forced call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "socketbase/socket.h"
#include "support/capture.h"
#include "support/loopback.h"
#include "support/manager_probe.h"
#include "support/names.h"
#include "support/socket_probe.h"

namespace {

namespace platform = ravlin::platform;

// The failure the next forced call gives, in the platform's own numbers.
int g_error = 0;
// Moves no bytes, sets the error the caller will read, and returns -1 as a failed call does.
long failing_send(Handle, const void*, std::size_t) {
    platform::set_last_socket_error(g_error);
    return -1;
}
long failing_recv(Handle, void*, std::size_t) {
    platform::set_last_socket_error(g_error);
    return -1;
}

class SocketIoTest : public ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        start();
        connect_pair();
    }

    // Each socket gets the handle of its own end and the address of the other end.
    void connect_pair() {
        TcpPair p = pair();
        sender_ = adopt(p.client, p.serverAddr);
        receiver_ = adopt(p.server, p.clientAddr);
    }

    Socket* sender_ = nullptr;
    Socket* receiver_ = nullptr;
};

TEST_F(SocketIoTest, ASendThatWouldBlockLosesNothing) {
    sender_->put_message("first", 5);
    sender_->put_message("second", 6);
    {
        // Lives to the end of the block; after that the flush below uses the real send again.
        IoOverride restore;
        platform::io().send = failing_send;
        g_error = platform::native_error(10035);
        ravlin::test::ManagerProbe(*mgr_).now() = 42.5;
        EXPECT_TRUE(sender_->do_write(true));
        EXPECT_TRUE(sender_->do_write(true));
    }
    EXPECT_FALSE(sender_->is_closed());
    // Two bytes come on top of each text: 5 + 2 and 6 + 2. Two writes were tried, so 15 and not 30
    // shows that the messages were not staged again.
    EXPECT_EQ(ravlin::test::SocketProbe(*sender_).stagingLen(),
              7u + 8u);  // staged once, kept whole
    EXPECT_EQ(ravlin::test::SocketProbe(*sender_).bufOut().message_count(), 0u);
    EXPECT_EQ(ravlin::test::SocketProbe(*sender_).lastSend(),
              42.5);  // stamped though nothing went out
    ASSERT_EQ(notify_.reports.size(), 2u);
    for (const Recorded& r : notify_.reports) {
        EXPECT_EQ(r.code, ES_warning | EA_session | EO_unknownError);
        EXPECT_EQ(r.systemError, platform::native_error(10035));
        EXPECT_EQ(r.socket, sender_);
        EXPECT_NE(r.text.find(" in ::send() in Socket::do_write()"), std::string::npos) << r.text;
    }

    flush(*sender_);
    EXPECT_EQ(receive(*receiver_, 2), (std::vector<std::string>{"first", "second"}));
}

TEST_F(SocketIoTest, AFailedSendOrReceiveClosesTheSocket) {
    struct Case {
        bool send;
        int error;
        int code;
    };
    // Windows socket numbers; the platform's own of like meaning are forced.
    const Case cases[] = {
        {true, 10054, ES_error | EA_session | EO_peerDroppedConnection},
        {true, 10053, ES_error | EA_session | EO_peerTimedOut},
        {false, 10054, ES_error | EA_session | EO_peerDroppedConnection},
        {false, 10060, ES_error | EA_session | EO_peerTimedOut},
    };
    for (const Case& c : cases) {
        notify_.reports.clear();
        // The first case uses the pair made in SetUp; later ones start from null pointers, since
        // each case ends by releasing both sockets.
        if (sender_ == nullptr) connect_pair();
        Socket* s = c.send ? sender_ : receiver_;
        s->put_message("lost", 4);
        // Read before the failure, so the handle can still be looked up once the socket has closed
        // it.
        Handle h = ravlin::test::SocketProbe(*s).handle();
        {
            IoOverride restore;
            platform::io().send = failing_send;
            platform::io().recv = failing_recv;
            g_error = platform::native_error(c.error);
            EXPECT_FALSE(c.send ? s->do_write(true) : s->do_read());
        }
        EXPECT_TRUE(s->is_closed());
        EXPECT_FALSE(ravlin::test::handle_open(h));
        ASSERT_EQ(notify_.reports.size(), 1u);
        EXPECT_EQ(notify_.reports[0].code, c.code);
        EXPECT_EQ(notify_.reports[0].systemError, platform::native_error(c.error));
        EXPECT_EQ(notify_.reports[0].socket, s);
        release(sender_);
        release(receiver_);
        sender_ = receiver_ = nullptr;
    }
}

}  // namespace
