// The epoll watcher and what rides on it: sends tried without a wait, one
// receive of as much as the incoming queue takes, the host's wait handle, and
// the fall-back to poll(2) when the watcher fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "ravlin/host.h"
#include "socketbase/socket.h"
#include "support/frames.h"
#include "support/hosts.h"
#include "support/loopback.h"
#include "support/manager_probe.h"
#include "support/names.h"
#include "support/socket_probe.h"
#include "support/wait_backend.h"

namespace {

using Strings = std::vector<std::string>;
namespace platform = ravlin::platform;

class WatcherTest : public ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        start();
        if (ravlin::test::ManagerProbe(*mgr_).watcher() == nullptr)
            GTEST_SKIP() << "no watcher on this platform";
        ravlin::test::TcpPair p = pair();
        sender_ = adopt(p.client, p.serverAddr);
        receiver_ = adopt(p.server, p.clientAddr);
    }

    int poll(double timeout) {
        ISocket* active[4];
        return mgr_->poll(timeout, active, 4);
    }

    Socket* sender_ = nullptr;
    Socket* receiver_ = nullptr;
    unsigned char scratch_[64] = {};
};

// What the next forced send does: -1 (would block), or accept this many bytes.
long g_forced = 0;
bool g_force = false;
long forced_send(platform::Handle h, const void* data, std::size_t size) {
    if (!g_force) return platform::real_io().send(h, data, size);
    g_force = false;
    if (g_forced < 0) {
        platform::set_last_socket_error(platform::native_error(10035));
        return -1;
    }
    return platform::real_io().send(h, data, std::min<std::size_t>(size, g_forced));
}

// A connection with output is sent to without a wait. When that send would
// block, the connection was simply not ready: nothing is reported, nothing is
// taken out of the queue, the host's array does not list it, and from then on
// the wait watches it for writing. A try that sends part goes on as any send.
TEST_F(WatcherTest, ASendTriedWithoutAWaitThatWouldBlockChangesNothing) {
    struct Case {
        const char* name;
        long forced;
        int listed;
        unsigned queued;  // messages left in bufOut_
        bool blocked;
    };
    const Case cases[] = {
        {"would block", -1, 0, 2, true},
        {"takes three bytes", 3, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notify_.reports.clear();
        ASSERT_EQ(sender_->put_message("first", 5), 5);
        ASSERT_EQ(sender_->put_message("second", 6), 6);
        {
            IoOverride restore;
            platform::io().send = forced_send;
            g_forced = c.forced;
            g_force = true;
            EXPECT_EQ(poll(0.0), c.listed);
        }
        EXPECT_TRUE(notify_.reports.empty()) << notify_.reports.front().text;
        EXPECT_EQ(ravlin::test::SocketProbe(*sender_).bufOut().message_count(), c.queued);
        EXPECT_EQ(ravlin::test::SocketProbe(*sender_).stagingLen(), c.blocked ? 0u : 7u + 8u - 3u);
        EXPECT_EQ(ravlin::test::SocketProbe(*sender_).blocked(), c.blocked);

        Strings got;
        for (int i = 0; i < 100 && got.size() < 2; ++i) {
            poll(0.01);
            for (int n; (n = receiver_->get_message(scratch_, sizeof scratch_)) >= 0;)
                got.emplace_back(scratch_, scratch_ + n);
        }
        EXPECT_EQ(got, (Strings{"first", "second"}));
        EXPECT_FALSE(sender_->has_output());
        EXPECT_EQ(ravlin::test::SocketProbe(*sender_).watched() & platform::kWatchWrite,
                  0u);  // nothing left to wait for
    }
}

// What the kernel has registered for each descriptor of an epoll instance, as
// /proc/self/fdinfo lists it: kWatchRead for EPOLLIN, kWatchWrite for EPOLLOUT.
std::map<int, unsigned> registered(int epoll) {
    std::map<int, unsigned> interest;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(epoll));
    for (std::string word; info >> word;) {
        if (word != "tfd:") continue;
        int fd = -1;
        std::string events;
        unsigned mask = 0;
        info >> fd >> events >> std::hex >> mask >> std::dec;
        interest[fd] = ((mask & POLLIN) ? platform::kWatchRead : 0u) |
                       ((mask & POLLOUT) ? platform::kWatchWrite : 0u);
    }
    return interest;
}

// A change of interest is only recorded; the wait that needs it registers it,
// and a host that waits on the descriptor between polls has each change
// registered at once, so its wait never misses queued output.
TEST_F(WatcherTest, InterestIsRegisteredByTheNextWaitOrAtOnceForTheHostsWait) {
    const int epoll = platform::watcher_descriptor(ravlin::test::ManagerProbe(*mgr_).watcher());
    const int fd = static_cast<int>(ravlin::test::SocketProbe(*sender_).handle());
    ASSERT_EQ(sender_->put_message("first", 5), 5);
    {
        IoOverride restore;
        platform::io().send = forced_send;
        g_forced = -1;
        g_force = true;
        poll(0.0);  // the try without a wait would block
    }
    ASSERT_TRUE(ravlin::test::SocketProbe(*sender_).blocked());
    // The next wait watches the sender for writing; the send after it empties
    // the queue, which takes the write interest off only from the wait after.
    poll(0.0);
    EXPECT_FALSE(sender_->has_output());
    EXPECT_EQ(ravlin::test::SocketProbe(*sender_).watched(), platform::kWatchRead);
    EXPECT_EQ(registered(epoll)[fd], platform::kWatchRead | platform::kWatchWrite);
    poll(0.0);
    EXPECT_EQ(registered(epoll)[fd], platform::kWatchRead);

    ASSERT_EQ(GetRavlinWaitHandle(mgr_), epoll);
    ASSERT_EQ(sender_->put_message("second", 6), 6);
    EXPECT_EQ(registered(epoll)[fd], platform::kWatchRead | platform::kWatchWrite);
    Strings got;
    for (int i = 0; i < 100 && got.empty(); ++i) {
        poll(0.01);
        for (int n; (n = receiver_->get_message(scratch_, sizeof scratch_)) >= 0;)
            got.emplace_back(scratch_, scratch_ + n);
    }
    EXPECT_EQ(got, (Strings{"first", "second"}));
    // After the call, what the host waits on is what the passes left.
    EXPECT_EQ(
        registered(epoll),
        (std::map<int, unsigned>{{fd, ravlin::test::SocketProbe(*sender_).watched()},
                                 {static_cast<int>(ravlin::test::SocketProbe(*receiver_).handle()),
                                  ravlin::test::SocketProbe(*receiver_).watched()}}));
}

// Within one call with time left, a connection whose tried send would block is
// waited on for writing in the next cycle and sent to as soon as it can take
// bytes, as a wait for its writability would have done in the first place.
TEST_F(WatcherTest, ACallWithTimeLeftSendsOnceTheConnectionIsWritable) {
    ASSERT_EQ(sender_->put_message("later", 5), 5);
    {
        IoOverride restore;
        platform::io().send = forced_send;
        g_forced = -1;
        g_force = true;
        // With room for one socket, the call ends with the send that lists it.
        ISocket* active[1];
        EXPECT_EQ(mgr_->poll(5.0, active, 1), 1);
        EXPECT_EQ(active[0], sender_);
    }
    EXPECT_FALSE(sender_->has_output());
    EXPECT_FALSE(ravlin::test::SocketProbe(*sender_).blocked());
    EXPECT_TRUE(notify_.reports.empty());
}

// One receive takes as many frames as the incoming queue has room for, where
// it used to take at most maxMessageSize bytes; what the queue cannot take is
// held and comes once the host has taken messages, none lost or reordered.
TEST_F(WatcherTest, OneReceiveTakesWhatTheIncomingQueueHasRoomFor) {
    struct Case {
        const char* name;
        unsigned frames;
        unsigned afterOneRead;
        bool held;
    };
    // The defaults: 50 messages, 1400 bytes each, 4000 bytes in a queue.
    const Case cases[] = {
        {"three fit", 3, 3, false},
        {"five do not", 5, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wire;
        std::vector<Bytes> sent;
        for (unsigned i = 0; i < c.frames; ++i) {
            sent.push_back(payload(1024, i));
            Bytes f = frame(sent.back());
            wire.insert(wire.end(), f.begin(), f.end());
        }
        ASSERT_EQ(::send(static_cast<int>(ravlin::test::SocketProbe(*sender_).handle()),
                         wire.data(), wire.size(), 0),
                  static_cast<ssize_t>(wire.size()));
        ASSERT_TRUE(
            ravlin::test::wait_for(ravlin::test::SocketProbe(*receiver_).handle(), false, 2.0));
        // Every byte in the receiver's system queue before the one receive.
        for (int i = 0; i < 50; ++i) {
            char probe[8192];
            if (::recv(static_cast<int>(ravlin::test::SocketProbe(*receiver_).handle()), probe,
                       sizeof probe, MSG_PEEK | MSG_DONTWAIT) >= static_cast<ssize_t>(wire.size()))
                break;
            ::usleep(2000);
        }
        ASSERT_TRUE(receiver_->do_read());
        EXPECT_EQ(ravlin::test::SocketProbe(*receiver_).bufIn().message_count(), c.afterOneRead);
        EXPECT_EQ(!ravlin::test::SocketProbe(*receiver_).held().empty(), c.held);

        std::vector<Bytes> got;
        std::vector<unsigned char> data(2048);
        for (int i = 0; i < 100 && got.size() < sent.size(); ++i) {
            for (int n; (n = receiver_->get_message(data.data(), 2048)) >= 0;)
                got.emplace_back(data.begin(), data.begin() + n);
            if (got.size() < sent.size()) poll(0.01);
        }
        EXPECT_EQ(got, sent);
    }
}

// A failed change of interest leaves the watcher for poll(2), reported once,
// and the peers are served on as before.
TEST_F(WatcherTest, AWatcherThatFailsGivesWayToPollAndNothingIsLost) {
    const int epoll = platform::watcher_descriptor(ravlin::test::ManagerProbe(*mgr_).watcher());
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ASSERT_EQ(::dup2(null, epoll), epoll);  // no longer an epoll instance
    ::close(null);
    notify_.reports.clear();

    ASSERT_EQ(sender_->put_message("after", 5), 5);
    // Taking the peers in again makes the watcher set every interest anew.
    mgr_->rebuild_master_set();
    Strings got;
    for (int i = 0; i < 100 && got.empty(); ++i) {
        poll(0.01);
        for (int n; (n = receiver_->get_message(scratch_, sizeof scratch_)) >= 0;)
            got.emplace_back(scratch_, scratch_ + n);
    }
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr_).watcher(), nullptr);
    EXPECT_EQ(got, Strings{"after"});
    ASSERT_FALSE(notify_.reports.empty());
    EXPECT_NE(notify_.reports.front().text.find("::epoll_ctl()"), std::string::npos)
        << notify_.reports.front().text;
    EXPECT_EQ(GetRavlinWaitHandle(mgr_), -1);
}

// A host that waits in its own poll(2) on the wait handle beside another
// descriptor of its own, and calls poll(0) only when the handle is readable.
class WaitHandle : public ::testing::TestWithParam<bool> {
  protected:
    // Waits on the handle and the pipe; true when the handle was readable.
    bool host_wait(int handle, int timeoutMs, bool* pipeReadable = nullptr) {
        pollfd fds[2] = {{handle, POLLIN, 0}, {pipe_[0], POLLIN, 0}};
        int r = ::poll(fds, 2, timeoutMs);
        if (pipeReadable != nullptr) *pipeReadable = r > 0 && (fds[1].revents & POLLIN);
        return r > 0 && (fds[0].revents & POLLIN);
    }

    void SetUp() override { ASSERT_EQ(::pipe(pipe_), 0); }
    void TearDown() override {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }

    int pipe_[2] = {-1, -1};
    Hosts hosts_;
};

TEST_P(WaitHandle, AHostThatWaitsOnItMissesNoMessageAndDoesNotSpin) {
    const bool reliable = GetParam();
    Host& server = hosts_.make(reliable, true);
    Host& client = hosts_.make(reliable, false);
    const int handle = GetRavlinWaitHandle(server.mgr);
    if (handle < 0) GTEST_SKIP() << "no wait handle on this platform";
    EXPECT_EQ(GetRavlinWaitHandle(server.mgr), handle);  // the same descriptor each time

    // The new peer shows on the handle; accept takes it in.
    SocketPtr out = hosts_.connect(client, server.port);
    ASSERT_TRUE(out);
    ISocket* taken = nullptr;
    for (int i = 0; i < 100 && taken == nullptr; ++i) {
        client.poll(0.0);
        if (host_wait(handle, 20)) server.poll(0.0);
        server.mgr->accept(&taken, 1);
    }
    SocketPtr in = hosts_.own(taken);
    ASSERT_TRUE(in);
    for (int i = 0; i < 5; ++i) {
        client.poll(0.01);
        take_messages(out.get());  // a UDP peer's answer to its hello
    }
    for (int i = 0; i < 20; ++i) {
        // Whatever the admission left (a UDP hello) is served; then all is quiet.
        if (!host_wait(handle, 10)) break;
        server.poll(0.0);
        take_messages(in.get());
    }
    EXPECT_FALSE(host_wait(handle, 50)) << "readable with nothing to do";

    // Bursts from the peer: every message arrives, in order, and each burst
    // costs a few wake-ups, not a busy loop.
    Strings sent, got;
    int wakeUps = 0;
    for (int burst = 0; burst < 5; ++burst) {
        for (int m = 0; m < 4; ++m) {
            sent.push_back(std::to_string(burst) + "." + std::to_string(m));
            ASSERT_TRUE(put(out.get(), sent.back()));
        }
        client.poll(0.0);
        for (int i = 0; i < 50 && got.size() < sent.size(); ++i) {
            if (!host_wait(handle, 100)) continue;
            ++wakeUps;
            server.poll(0.0);
            for (std::string& m : take_messages(in.get())) got.push_back(m);
        }
    }
    EXPECT_EQ(got, sent);
    EXPECT_LE(wakeUps, 5 * 4);
    EXPECT_FALSE(host_wait(handle, 50)) << "readable with nothing to do";

    // The host's own descriptor wakes it on its own, and leaves the handle quiet.
    ASSERT_EQ(::write(pipe_[1], "x", 1), 1);
    bool pipeReadable = false;
    EXPECT_FALSE(host_wait(handle, 50, &pipeReadable));
    EXPECT_TRUE(pipeReadable);
    char drained;
    ASSERT_EQ(::read(pipe_[0], &drained, 1), 1);

    // A message the host queues makes the handle readable, since poll(0) would
    // send it; once sent, the handle is quiet again.
    ASSERT_TRUE(put(in.get(), "reply"));
    EXPECT_TRUE(host_wait(handle, 50));
    server.poll(0.0);
    EXPECT_FALSE(host_wait(handle, 50)) << "readable with nothing to do";
    Strings replies;
    for (int i = 0; i < 100 && replies.empty(); ++i) {
        client.poll(0.01);
        replies = take_messages(out.get());
    }
    EXPECT_EQ(replies, Strings{"reply"});
}

// A host that accepts before it polls: the poll that takes a new peer in leaves
// the handle readable, so the host wakes once more and accepts it with nothing
// else happening. A host that leaves new peers waiting wakes once for them,
// not at every turn.
TEST_P(WaitHandle, APeerTakenInWakesTheHostOnceForAccept) {
    const bool reliable = GetParam();
    Host& server = hosts_.make(reliable, true);
    Host& client = hosts_.make(reliable, false);
    const int handle = GetRavlinWaitHandle(server.mgr);
    if (handle < 0) GTEST_SKIP() << "no wait handle on this platform";

    SocketPtr first = hosts_.connect(client, server.port);
    ASSERT_TRUE(first);
    client.poll(0.0);  // the UDP hello
    ISocket* taken = nullptr;
    int wakeUps = 0;
    for (int i = 0; i < 50 && taken == nullptr; ++i) {
        if (!host_wait(handle, 20)) continue;
        ++wakeUps;
        if (server.mgr->accept(&taken, 1) == 0) server.poll(0.0);
    }
    SocketPtr in = hosts_.own(taken);
    ASSERT_TRUE(in) << "not woken for the peer waiting for accept";
    EXPECT_EQ(wakeUps, 2);  // its connection or hello, then the peer waiting
    EXPECT_FALSE(host_wait(handle, 50)) << "readable with nothing to do";

    // Not accepting: a few wake-ups, then quiet while the peer waits. (A UDP
    // peer is its address: the second comes from another manager.)
    Host& other = hosts_.make(reliable, false);
    SocketPtr second = hosts_.connect(other, server.port);
    ASSERT_TRUE(second);
    other.poll(0.0);
    wakeUps = 0;
    for (int i = 0; i < 20; ++i) {
        if (!host_wait(handle, 20)) continue;
        ++wakeUps;
        server.poll(0.0);
    }
    EXPECT_EQ(wakeUps, 2);
    EXPECT_FALSE(host_wait(handle, 50)) << "readable with nothing to do";
    ISocket* waiting = nullptr;
    EXPECT_EQ(server.mgr->accept(&waiting, 1), 1);
    SocketPtr held = hosts_.own(waiting);
}

INSTANTIATE_TEST_SUITE_P(Modes, WaitHandle, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Tcp" : "Udp");
                         });

TEST(WaitHandleNone, AManagerThatWaitsWithPollHasNoHandle) {
    WaitBackend pollOnly("poll");
    RavlinSettings s;
    s.debug = false;
    ISocketManager* mgr = CreateRavlin(&s);
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(GetRavlinWaitHandle(mgr), -1);
    EXPECT_EQ(GetRavlinWaitHandle(nullptr), -1);
    mgr->dispose();
}

}  // namespace
