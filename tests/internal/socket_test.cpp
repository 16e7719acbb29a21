#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "errors/reporting.h"
#include "platform/platform.h"
#include "ravlin/host.h"
#include "socketbase/socket.h"
#include "socketbase/socket_manager.h"
#include "support/capture.h"
#include "support/frames.h"
#include "support/loopback.h"
#include "support/manager_probe.h"
#include "support/names.h"
#include "support/platform_loopback.h"
#include "support/socket_probe.h"

namespace {

namespace platform = ravlin::platform;

using Clock = std::chrono::steady_clock;

class SocketTest : public ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        start();
    }

    // Both ends of a loopback connection as sockets of the one manager.
    void connect_pair() {
        TcpPair p = pair();
        sender_ = adopt(p.client, p.serverAddr);
        receiver_ = adopt(p.server, p.clientAddr);
    }

    static std::string bytes(std::size_t n, char c) { return std::string(n, c); }

    // Reports made for `context` ("::send() in Socket::do_write()").
    std::vector<Recorded> reports_in(const std::string& context) const {
        std::vector<Recorded> found;
        for (const Recorded& r : notify_.reports) {
            if (r.text.size() >= context.size() &&
                r.text.compare(r.text.size() - context.size(), context.size(), context) == 0) {
                found.push_back(r);
            }
        }
        return found;
    }

    Socket* sender_ = nullptr;
    Socket* receiver_ = nullptr;
};

TEST_F(SocketTest, ANewSocketIsOpenEmptyAndDoesNotBlock) {
    TcpPair p = pair();
    Socket* s = adopt(p.server, p.clientAddr);
    EXPECT_FALSE(s->is_closed());
    sockaddr_in addr = s->address();
    EXPECT_EQ(std::memcmp(&addr, &p.clientAddr, sizeof addr), 0);
    char data[1401] = {};
    EXPECT_EQ(s->get_message(data, sizeof data), -1);
    EXPECT_EQ(s->put_message(data, 1400), 1400);
    EXPECT_EQ(s->put_message(data, 1401), -1);
    EXPECT_EQ(ravlin::test::SocketProbe(*s).lastSend(), 0.0);
    EXPECT_EQ(ravlin::test::SocketProbe(*s).lastRecv(), ravlin::test::ManagerProbe(*mgr_).now());

    // Nothing to read: the receive returns at once instead of waiting.
    EXPECT_FALSE(s->do_read());
    EXPECT_FALSE(s->is_closed());
    auto wouldBlock = reports_in("::recv() in Socket::do_read()");
    ASSERT_EQ(wouldBlock.size(), 1u);
    EXPECT_EQ(wouldBlock[0].code, ES_warning | EA_session | EO_unknownError);
    EXPECT_EQ(wouldBlock[0].socket, s);

    // Deleting it closes the connection and takes it out of the manager.
    release(s);
    EXPECT_TRUE(ravlin::test::ManagerProbe(*mgr_).sockets().empty());
    EXPECT_EQ(ravlin::test::ManagerProbe(mgr_).waited_handles().count, 0u);
    unsigned char byte;
    EXPECT_EQ(platform::io().recv(p.client, &byte, 1), 0);
    platform::close(p.client);
}

TEST_F(SocketTest, FramedMessagesArriveWholeAndInOrder) {
    const std::vector<std::vector<std::string>> cases = {
        {"hello"},
        {"", "x", ""},
        {bytes(1400, 'a'), bytes(1400, 'b'), bytes(1199, 'c')},  // 3999 of 4000 bytes
        std::vector<std::string>(50, "m"),                       // the count limit
    };
    for (const auto& messages : cases) {
        connect_pair();
        for (const std::string& m : messages) {
            ASSERT_EQ(sender_->put_message(m.data(), static_cast<unsigned>(m.size())),
                      static_cast<int>(m.size()));
        }
        flush(*sender_);
        EXPECT_FALSE(sender_->has_output());
        EXPECT_EQ(receive(*receiver_, messages.size()), messages);
        EXPECT_GT(ravlin::test::SocketProbe(*sender_).lastSend(), 0.0);
        release(sender_);
        release(receiver_);
    }
}

// A send that takes only part of the staged bytes: the rest goes first, and only
// then is the staging refilled, so the stream has no gap and no repeat.
namespace partial {
std::size_t g_limit = 0;
std::vector<std::size_t> g_sizes;
Bytes g_stream;
long send(Handle h, const void* data, std::size_t size) {
    long n = platform::real_io().send(h, data, std::min(size, g_limit));
    if (n > 0) {
        auto p = static_cast<const unsigned char*>(data);
        g_stream.insert(g_stream.end(), p, p + n);
    }
    g_sizes.push_back(size);
    return n;
}
}  // namespace partial

TEST_F(SocketTest, APartialSendIsFinishedBeforeTheStagingIsRefilled) {
    connect_pair();
    IoOverride restore;
    platform::io().send = partial::send;
    partial::g_limit = 700;
    partial::g_sizes.clear();
    partial::g_stream.clear();

    const std::vector<Bytes> first = {ravlin::test::payload(1000, 1),
                                      ravlin::test::payload(1000, 2),
                                      ravlin::test::payload(1000, 3)};
    for (const Bytes& m : first) ASSERT_EQ(sender_->put_message(m.data(), 1000), 1000);
    ASSERT_TRUE(sender_->do_write(true));
    EXPECT_EQ(ravlin::test::SocketProbe(*sender_).stagingLen(), 3006u - 700u);
    // Queued while the staging still holds bytes: it must follow them.
    const Bytes late = ravlin::test::payload(10, 4);
    ASSERT_EQ(sender_->put_message(late.data(), 10), 10);
    flush(*sender_);

    const std::vector<std::size_t> sizes = {3006, 2306, 1606, 906, 206, 12};
    EXPECT_EQ(partial::g_sizes, sizes);
    std::vector<Bytes> all = first;
    all.push_back(late);
    EXPECT_EQ(partial::g_stream, frames(all));
    auto got = receive(*receiver_, 4);
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(got[i], std::string(all[i].begin(), all[i].end()));
}

TEST_F(SocketTest, APeerThatStopsReadingNeverBlocksTheSender) {
    TcpPair p = pair();
    Socket* s = adopt(p.client, p.serverAddr);
    const std::string big(1400, 'q');
    auto end = Clock::now() + std::chrono::seconds(20);
    bool blocked = false;
    for (int i = 0; i < 200000 && !blocked && Clock::now() < end; ++i) {
        s->put_message(big.data(), 1400);
        ASSERT_TRUE(s->do_write(true));
        blocked = !reports_in("::send() in Socket::do_write()").empty();
    }
    ASSERT_TRUE(blocked) << "the system never refused a send";
    auto refused = reports_in("::send() in Socket::do_write()");
    EXPECT_EQ(refused[0].code, ES_warning | EA_session | EO_unknownError);
    EXPECT_TRUE(platform::is_would_block(refused[0].systemError));
    EXPECT_FALSE(s->is_closed());
    EXPECT_TRUE(s->has_output());
    platform::close(p.server);
}

TEST_F(SocketTest, APeerCloseIsSeenByTheNextReadAndEarlierMessagesStay) {
    connect_pair();
    const std::vector<std::string> messages = {"one", "", "three"};
    for (const std::string& m : messages) {
        sender_->put_message(m.data(), static_cast<unsigned>(m.size()));
    }
    flush(*sender_);
    release(sender_);

    bool lastRead = false;
    auto end = Clock::now() + std::chrono::seconds(5);
    while (!receiver_->is_closed() && Clock::now() < end) {
        if (wait_for(ravlin::test::SocketProbe(*receiver_).handle(), false, 0.05))
            lastRead = receiver_->do_read();
    }
    ASSERT_TRUE(receiver_->is_closed());
    EXPECT_TRUE(lastRead);  // an orderly close is not a failure
    EXPECT_EQ(ravlin::test::SocketProbe(*receiver_).handle(), kNoHandle);
    EXPECT_TRUE(ravlin::test::ManagerProbe(*mgr_).sockets().empty());
    EXPECT_EQ(receive(*receiver_, 4), messages);
}

TEST_F(SocketTest, ASendToAClosedPeerClosesTheSocketAndReports) {
    connect_pair();
    release(receiver_);
    const std::string m = "are you there?";
    auto end = Clock::now() + std::chrono::seconds(5);
    // The first sends may still be taken; the peer's reset makes a later one fail.
    while (!sender_->is_closed() && Clock::now() < end) {
        sender_->put_message(m.data(), static_cast<unsigned>(m.size()));
        if (!sender_->do_write(true)) break;
        wait_for(ravlin::test::SocketProbe(*sender_).handle(), false, 0.01);
    }
    ASSERT_TRUE(sender_->is_closed());
    auto failed = reports_in("::send() in Socket::do_write()");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back().code, ES_error | EA_session | EO_peerDroppedConnection);
    EXPECT_EQ(failed.back().socket, sender_);
    EXPECT_TRUE(ravlin::test::ManagerProbe(*mgr_).sockets().empty());
    EXPECT_EQ(ravlin::test::SocketProbe(*sender_).closeReason(), RC_reset);
    // Still here: the send raised no signal. A closed socket takes no more messages.
    EXPECT_EQ(sender_->put_message("x", 1), -1);
}

TEST_F(SocketTest, ExceptWithoutPendingErrorReportsZeroAndStaysOpen) {
    connect_pair();
    EXPECT_TRUE(receiver_->do_except());
    EXPECT_FALSE(receiver_->is_closed());
    auto none = reports_in("Socket::do_except() found no error");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].code, ES_error | EA_session | EO_unknownError);
    EXPECT_EQ(none[0].systemError, 0);
    // No system call failed: there is no system error to look up.
    EXPECT_EQ(capture_.all().find("Unknown system error code"), std::string::npos);
}

// A refused connection attempt leaves its error pending on the socket, on every
// platform alike (a reset by a closing peer is not: Wine closes gracefully).
TEST_F(SocketTest, ExceptWithAPendingErrorReportsItAndCloses) {
    Handle probe = platform::socket_create(true);
    ASSERT_TRUE(ravlin::test::bind_loopback(probe, 0));
    const sockaddr_in closed = ravlin::test::loopback_address(platform::local_port(probe));
    platform::close(probe);  // nothing listens on the port now
    Handle h = platform::socket_create(true);
    ASSERT_TRUE(platform::set_non_blocking(h));
    ASSERT_FALSE(ravlin::test::connect(h, closed));
    ASSERT_TRUE(platform::is_would_block(platform::last_socket_error()) ||
                platform::canonical_error(platform::last_socket_error()) == 10036)
        << "the attempt must still be in progress, its error pending";
    Socket* s = adopt(h, closed);
    // The failure shows as writable (POSIX) or exceptional (Windows).
    Handle w[1] = {h}, e[1] = {h};
    platform::HandleSet writable{1, 1, w}, exceptional{1, 1, e};
    ASSERT_GT(platform::wait_ready(nullptr, &writable, &exceptional, h, 5, 0), 0);

    EXPECT_TRUE(s->do_except());
    EXPECT_TRUE(s->is_closed());
    auto failed = reports_in("Socket::do_except() socket error");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].code, ES_error | EA_session | EO_peerRefusedConnection);
    EXPECT_NE(failed[0].systemError, 0);
}

// The peer sends 100,000 small messages; the host takes one message out per
// turn, far slower than they arrive. Every message must arrive, in order.
TEST_F(SocketTest, ASlowHostLosesNoMessage) {
    connect_pair();
    constexpr unsigned kCount = 100000;
    auto message = [](unsigned i) {
        std::string m(4 + i % 7, static_cast<char>('a' + i % 26));
        std::memcpy(&m[0], &i, 4);
        return m;
    };
    unsigned sent = 0;
    unsigned received = 0;
    bool held = false;
    bool inOrder = true;
    char data[1400];
    auto end = Clock::now() + std::chrono::seconds(60);
    while (received < kCount && Clock::now() < end) {
        while (sent < kCount) {
            const std::string m = message(sent);
            if (sender_->put_message(m.data(), static_cast<unsigned>(m.size())) < 0) break;
            ++sent;
        }
        if (sender_->has_output()) {
            ASSERT_TRUE(sender_->do_write(true));
        }
        // Held bytes are fed by get_message alone: the socket is not read meanwhile.
        if (receiver_->wants_read() &&
            wait_for(ravlin::test::SocketProbe(*receiver_).handle(), false, 0.0)) {
            ASSERT_TRUE(receiver_->do_read());
        }
        held = held || !receiver_->wants_read();
        int n = receiver_->get_message(data, sizeof data);
        if (n < 0) continue;
        inOrder = inOrder && std::string(data, static_cast<std::size_t>(n)) == message(received);
        ++received;
    }
    EXPECT_EQ(received, kCount);
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(held) << "the incoming queue never filled up";
    EXPECT_TRUE(receiver_->wants_read());
    EXPECT_TRUE(reports(EO_bufferFull).empty());
}

// The last bytes a peer sends may be held when it closes: taking messages out
// must bring them in, since the connection never becomes readable for them.
TEST_F(SocketTest, HeldBytesAreFedByGetMessageAndTheCloseComesAfterThem) {
    connect_pair();
    std::vector<std::string> messages;
    for (int i = 0; i < 60; ++i) messages.push_back("m" + std::to_string(i));  // > 50
    for (const std::string& m : messages) {
        // The sender's queue holds 50 messages too.
        if (ravlin::test::SocketProbe(*sender_).bufOut().message_count() == 40) flush(*sender_);
        ASSERT_GE(sender_->put_message(m.data(), static_cast<unsigned>(m.size())), 0);
    }
    flush(*sender_);
    release(sender_);

    ravlin::test::ManagerProbe(*mgr_).now() = 7.25;
    auto end = Clock::now() + std::chrono::seconds(5);
    while (receiver_->wants_read() && !receiver_->is_closed() && Clock::now() < end) {
        if (wait_for(ravlin::test::SocketProbe(*receiver_).handle(), false, 0.05))
            receiver_->do_read();
    }
    ASSERT_FALSE(receiver_->wants_read());
    EXPECT_FALSE(receiver_->is_closed());  // the close waits behind the held bytes
    EXPECT_EQ(ravlin::test::SocketProbe(*receiver_).bufIn().message_count(), 50u);
    EXPECT_EQ(ravlin::test::SocketProbe(*receiver_).lastRecv(), 7.25);

    ravlin::test::ManagerProbe(*mgr_).now() = 9.5;
    std::vector<std::string> got;
    char data[16];
    for (int n; (n = receiver_->get_message(data, sizeof data)) >= 0;) {
        got.emplace_back(data, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, messages);
    EXPECT_TRUE(receiver_->wants_read());
    EXPECT_EQ(ravlin::test::SocketProbe(*receiver_).lastRecv(),
              9.5);  // feeding held bytes counts as hearing from the peer
    ASSERT_TRUE(wait_for(ravlin::test::SocketProbe(*receiver_).handle(), false, 5.0));
    EXPECT_TRUE(receiver_->do_read());
    EXPECT_TRUE(receiver_->is_closed());
}

TEST_F(SocketTest, AFrameLongerThanAnyMessageIsReportedAndSkipped) {
    TcpPair p = pair();
    Socket* s = adopt(p.server, p.clientAddr);
    Bytes stream = frame(ravlin::test::payload(1401));
    Bytes after = frames({{'o', 'k'}, {}});
    stream.insert(stream.end(), after.begin(), after.end());
    ASSERT_EQ(platform::io().send(p.client, stream.data(), stream.size()),
              static_cast<long>(stream.size()));

    EXPECT_EQ(receive(*s, 2), (std::vector<std::string>{"ok", ""}));
    auto full = reports(EO_bufferFull);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].code, ES_warning | EA_session | EO_bufferFull);
    EXPECT_EQ(full[0].socket, s);
    EXPECT_FALSE(s->is_closed());
    platform::close(p.client);
}

// Every report of a socket carries the socket and its manager, so a manager
// with its own callback receives them all and the process-wide one none.
TEST_F(SocketTest, ASocketsReportsGoToItsManagersOwnCallback) {
    TcpPair p = pair();
    Socket* s = adopt(p.server, p.clientAddr);
    ravlin::test::ErrorRecorder own;
    ravlin::test::ManagerProbe(*mgr_).settings().errorNotify = &own;

    EXPECT_FALSE(s->do_read());                               // nothing to read yet
    EXPECT_TRUE(s->do_except());                              // no pending error
    const Bytes stream = frame(ravlin::test::payload(1401));  // longer than any message
    ASSERT_EQ(platform::io().send(p.client, stream.data(), stream.size()),
              static_cast<long>(stream.size()));
    ASSERT_TRUE(wait_for(ravlin::test::SocketProbe(*s).handle(), false, 5.0));
    EXPECT_TRUE(s->do_read());
    ravlin::test::ManagerProbe(*mgr_).settings().errorNotify = nullptr;

    const std::vector<int> codes = {ES_warning | EA_session | EO_unknownError,
                                    ES_error | EA_session | EO_unknownError,
                                    ES_warning | EA_session | EO_bufferFull};
    std::vector<int> got;
    for (const Recorded& r : own.reports) {
        got.push_back(r.code);
        EXPECT_EQ(r.socket, s) << r.text;
    }
    EXPECT_EQ(got, codes);
    EXPECT_TRUE(notify_.reports.empty());
    platform::close(p.client);
}

TEST_F(SocketTest, HasRoomTestsTheOutgoingQueueAgainstOneMoreLargestMessage) {
    struct Case {
        unsigned size, queue, count;
        std::vector<unsigned> queued;  // lengths put into bufOut_
        bool room;
    };
    const Case cases[] = {
        {1400, 4000, 50, {}, true},
        {1400, 4000, 50, {1400, 1200}, true},  // one more fills it exactly
        {1400, 4000, 50, {1400, 1201}, false},
        {1400, 4000, 50, std::vector<unsigned>(49, 0), true},
        {1400, 4000, 50, std::vector<unsigned>(50, 0), false},
        // A queue that holds one largest message has room only while empty.
        {1400, 1400, 50, {}, true},
        {1400, 1400, 50, {0}, true},
        {1400, 1400, 50, {1}, false},
        // Above queueSize the largest message that fits is the whole queue.
        {3000, 2000, 5, {}, true},
        {3000, 2000, 5, {1}, false},
    };
    for (const Case& c : cases) {
        RavlinSettings s;
        s.debug = false;
        s.maxMessageSize = c.size;
        s.queueSize = c.queue;
        s.maxMessageCount = c.count;
        auto* mgr = static_cast<SocketManager*>(CreateRavlin(&s));
        ASSERT_NE(mgr, nullptr);
        {
            Socket socket(mgr, kNoHandle, ravlin::test::loopback_address(9));
            ravlin::test::ManagerProbe(*mgr).pendingAccept().push_back(&socket);
            std::vector<unsigned char> data(3000);
            for (unsigned n : c.queued) ASSERT_EQ(socket.put_message(data.data(), n), int(n));
            EXPECT_EQ(ravlin::test::SocketProbe(&socket).has_room(), c.room)
                << c.size << "/" << c.queue << " with " << c.queued.size() << " messages";
            EXPECT_EQ(socket.has_output(), !c.queued.empty());
        }
        mgr->dispose();
    }
}

TEST_F(SocketTest, UdpSocketsRefuseStreamInputAndOutput) {
    RavlinSettings s;
    s.debug = false;
    s.reliable = false;
    auto* mgr = static_cast<SocketManager*>(CreateRavlin(&s));
    ASSERT_NE(mgr, nullptr);
    {
        Socket socket(mgr, 0, ravlin::test::loopback_address(9));
        ravlin::test::ManagerProbe(*mgr).pendingAccept().push_back(&socket);
        EXPECT_NE(ravlin::test::SocketProbe(socket).handle(),
                  0u);  // a pseudo handle, not a system socket
        socket.put_message("x", 1);
        EXPECT_FALSE(socket.do_read());
        EXPECT_FALSE(socket.do_write(true));
        EXPECT_FALSE(socket.do_except());
        EXPECT_FALSE(socket.is_closed());
        EXPECT_EQ(ravlin::test::SocketProbe(socket).bufOut().message_count(), 1u);
    }
    mgr->dispose();
    auto failed = reports(EO_unknownError, ES_internal);
    ASSERT_EQ(failed.size(), 3u);
    for (const Recorded& r : failed) {
        EXPECT_NE(r.text.find("Assertion Failed: mgr_->settings_.reliable"), std::string::npos)
            << r.text;
    }
}

}  // namespace
