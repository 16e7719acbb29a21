// The poll loop and the listening handlers seen from inside: forced send and
// receive outcomes through the platform's Io table, the bounded UDP receive
// loop, waits that must not spin, and callbacks that delete sockets.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "socketbase/socket.h"
#include "support/capture.h"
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

int count_mentions(const ravlin::test::ErrorRecorder& log, const std::string& text) {
    int n = 0;
    for (const auto& e : log.reports) n += e.text.find(text) != std::string::npos ? 1 : 0;
    return n;
}

Socket* inside(ISocket* s) {
    return static_cast<Socket*>(s);
}
SocketManager* inside(ISocketManager* m) {
    return static_cast<SocketManager*>(m);
}

// Puts the platform's own calls back whatever a test replaced.
struct IoGuard {
    ~IoGuard() { platform::io() = platform::real_io(); }
};

class PollLoop : public ::testing::Test {
  protected:
    PollLoop() {
        // Nothing may be left in the manager's tables once the host deleted its sockets.
        hosts_.beforeDispose = [](ISocketManager* m) {
            EXPECT_TRUE(ravlin::test::ManagerProbe(*inside(m)).sockets().empty());
            EXPECT_TRUE(ravlin::test::ManagerProbe(*inside(m)).pendingAccept().empty());
            EXPECT_TRUE(ravlin::test::ManagerProbe(*inside(m)).addresses().empty());
        };
    }

    struct Pair {
        SocketPtr connected;
        SocketPtr accepted;
    };
    Pair connect(Host& from, Host& to, bool reliable) {
        Pair p{hosts_.connect(from, to.port), hosts_.own(nullptr)};
        p.accepted = hosts_.accept_one(to);
        if (!reliable && p.connected) {
            hosts_.pump_until([&] { return !take_messages(p.connected.get()).empty(); });
        }
        return p;
    }

    IoGuard io_;
    Hosts hosts_;
};

// The next datagram send fails with this errno, then the real calls resume.
int g_sendFailure = 0;
long failing_send_to(platform::Handle h, const void* data, std::size_t size,
                     const platform::Address& to) {
    if (g_sendFailure != 0) {
        errno = g_sendFailure;
        g_sendFailure = 0;
        return -1;
    }
    return platform::real_io().send_to(h, data, size, to);
}

struct SendCase {
    const char* name;
    int error;
    Strings delivered;
};

TEST_F(PollLoop, UdpSendThatWouldBlockKeepsTheMessageQueuedOtherFailuresDropIt) {
    const SendCase cases[] = {
        {"would block", EWOULDBLOCK, {"1", "2", "3"}},
        {"unreachable", ENETUNREACH, {"2", "3"}},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        Host& a = hosts_.make(false, false);
        Host& b = hosts_.make(false, true);
        Pair p = connect(a, b, false);
        ASSERT_TRUE(p.connected && p.accepted);
        for (const char* m : {"1", "2", "3"}) ASSERT_TRUE(put(p.connected.get(), m));

        // The failure meets a send made after the wait found the datagram socket
        // writable: a send tried without a wait that would block only means
        // the socket was not ready yet.
        ravlin::test::ManagerProbe(*inside(a.mgr)).set_listeningBlocked(true);
        platform::io().send_to = failing_send_to;
        g_sendFailure = c.error;
        a.poll(0.0);
        EXPECT_EQ(ravlin::test::SocketProbe(*inside(p.connected.get())).bufOut().message_count(),
                  c.delivered.size());
        EXPECT_TRUE(a.errors.mentions("::sendto()"));
        ASSERT_FALSE(a.errors.reports.empty());
        EXPECT_EQ(a.errors.reports.back().systemError, c.error);

        Strings got;
        hosts_.pump_until([&] {
            for (std::string& m : take_messages(p.accepted.get())) got.push_back(m);
            return got.size() >= c.delivered.size();
        });
        EXPECT_EQ(got, c.delivered);
        platform::io() = platform::real_io();
    }
}

// Deletes a given socket when a report names a context, as a host may delete
// any of its sockets from its error callback.
class DeleteOnReport : public IErrorNotify {
  public:
    explicit DeleteOnReport(const char* context) : context_(context) {}
    void on_error(const ErrorReport& report) override {
        if (victim && std::string(report.error.c_str()).find(context_) != std::string::npos) {
            victim.reset();
            ++deleted;
        }
    }
    SocketPtr victim{nullptr, {nullptr}};
    int deleted = 0;

  private:
    const char* context_;
};

// A send that fails is reported with no socket, but the host's callback may
// delete the peer whose message it was: nothing of the peer is touched after
// the report, whether the message stays queued (would block) or is dropped.
TEST_F(PollLoop, ErrorCallbackMayDeleteTheUdpPeerWhoseSendFailed) {
    for (int error : {EWOULDBLOCK, ENETUNREACH}) {
        SCOPED_TRACE(error);
        DeleteOnReport notify("::sendto()");
        Host& a = hosts_.make(false, false, [&](RavlinSettings& s) { s.errorNotify = &notify; });
        Host& b = hosts_.make(false, true);
        Pair p = connect(a, b, false);
        ASSERT_TRUE(p.connected && p.accepted);
        for (const char* m : {"1", "2"}) ASSERT_TRUE(put(p.connected.get(), m));
        notify.victim = std::move(p.connected);

        ravlin::test::ManagerProbe(*inside(a.mgr)).set_listeningBlocked(true);
        platform::io().send_to = failing_send_to;
        g_sendFailure = error;
        a.poll(0.0);
        platform::io() = platform::real_io();
        EXPECT_EQ(notify.deleted, 1);
        a.poll(0.0);  // the manager goes on without the deleted peer
    }
}

// A UDP peer's queued messages leave in one call, unless the array fills up:
// then the message that filled it is the last one sent in that call.
TEST_F(PollLoop, UdpSendsStopOnceTheArrayIsFull) {
    struct Case {
        int maxActive;
        std::size_t leftAfterOneCall;
    };
    for (const Case& c : {Case{64, 0}, Case{1, 2}}) {
        SCOPED_TRACE(c.maxActive);
        Host& a = hosts_.make(false, false);
        Host& b = hosts_.make(false, true);
        Pair p = connect(a, b, false);
        ASSERT_TRUE(p.connected && p.accepted);
        Socket* sender = inside(p.connected.get());
        for (const char* m : {"1", "2", "3"}) ASSERT_TRUE(put(p.connected.get(), m));

        ravlin::test::SocketProbe(*sender).lastSend() = 0.0;
        EXPECT_EQ(a.poll(0.0, c.maxActive), 1);
        EXPECT_EQ(ravlin::test::SocketProbe(*sender).bufOut().message_count(), c.leftAfterOneCall);
        EXPECT_GT(ravlin::test::SocketProbe(*sender).lastSend(), 0.0);

        Strings got;
        hosts_.pump_until([&] {
            for (std::string& m : take_messages(p.accepted.get())) got.push_back(m);
            return got.size() >= 3;
        });
        EXPECT_EQ(got, (Strings{"1", "2", "3"}));
    }
}

// Every receive delivers a datagram from an unknown sender, up to a limit far
// beyond what poll can take in before its time-out.
constexpr long kFloodLimit = 100000000;
std::atomic<long> g_floodCalls{0};
long flooding_recv_from(platform::Handle, void* data, std::size_t size, platform::Address* from) {
    if (++g_floodCalls > kFloodLimit) {
        errno = EWOULDBLOCK;
        return -1;
    }
    *from = ravlin::test::loopback_address(9);
    if (size > 0) static_cast<unsigned char*>(data)[0] = 'x';
    return 1;
}

TEST_F(PollLoop, UdpReceiveLoopEndsWithThePollsTimeOutWhateverKeepsArriving) {
    Host& b = hosts_.make(false, false);
    const unsigned short port = b.port;
    Host& a = hosts_.make(false, false);
    ISocket* hello = nullptr;
    ASSERT_EQ(a.mgr->connect("127.0.0.1", port, &hello), 1);
    SocketPtr sender = hosts_.own(hello);
    a.poll(0.0);  // the hello makes b's socket readable; the fake never drains it

    platform::io().recv_from = flooding_recv_from;
    g_floodCalls = 0;
    EXPECT_EQ(b.poll(0.05), 0);
    EXPECT_GT(g_floodCalls.load(), 0);
    EXPECT_LT(g_floodCalls.load(), kFloodLimit) << "poll stayed until the senders stopped";
    platform::io() = platform::real_io();
    EXPECT_TRUE(b.errors.reports.empty()) << "unknown senders are ignored without a report";
}

TEST_F(PollLoop, FloodingSendersDoNotHoldPollPastItsTimeOut) {
    Host& b = hosts_.make(false, false);
    const unsigned short port = b.port;
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (int i = 0; i < 4; ++i) {
        flooders.emplace_back([&] {
            platform::Handle h = platform::socket_create(false);
            const sockaddr_in to = ravlin::test::loopback_address(port);
            const char payload[16] = {};
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!stop && std::chrono::steady_clock::now() < end) {
                platform::real_io().send_to(h, payload, sizeof payload, to);
            }
            platform::close(h);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(b.poll(0.2), 0);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    stop = true;
    for (std::thread& t : flooders) t.join();
    EXPECT_LT(took.count(), 2.0);
}

// Fills one side of the server's end of a TCP pair: its outgoing queue (the
// client does not read and both system buffers are small), which must not make
// the waits spin on a connection that cannot be written, or its incoming queue
// (the host takes nothing and bytes are held), which must not be read.
struct StuckCase {
    const char* name;
    bool outgoing;
};

TEST_F(PollLoop, PeerThatWouldNotBeReadIsLeftOutOfTheWait) {
    for (const StuckCase& c :
         {StuckCase{"outgoing queue full", true}, StuckCase{"incoming queue full", false}}) {
        SCOPED_TRACE(c.name);
        Host& a = hosts_.make(true, false);
        Host& b = hosts_.make(true, true);
        Pair p = connect(a, b, true);
        ASSERT_TRUE(p.connected && p.accepted);
        Socket* server = inside(p.accepted.get());
        Strings sent;
        if (c.outgoing) {
            platform::set_buffer_size(
                ravlin::test::SocketProbe(*inside(p.connected.get())).handle(), false, 4096);
            platform::set_buffer_size(ravlin::test::SocketProbe(*server).handle(), true, 4096);
            const std::string big(1400, 'o');
            for (int i = 0; i < 2000 && ravlin::test::SocketProbe(server).has_room(); ++i) {
                while (ravlin::test::SocketProbe(server).has_room() && put(p.accepted.get(), big)) {
                }
                b.poll(0.0);
            }
            ASSERT_FALSE(ravlin::test::SocketProbe(server).has_room());
        } else {
            for (int i = 0; i < 60; ++i) {
                sent.push_back("m" + std::to_string(i));
                ASSERT_TRUE(put(p.connected.get(), sent.back()));
                if (i == 49) a.poll(0.0);
            }
            a.poll(0.0);
            hosts_.pump_until([&] { return !server->wants_read(); });
            ASSERT_FALSE(server->wants_read());
        }
        sent.push_back("more");
        ASSERT_TRUE(put(p.connected.get(), "more"));
        a.poll(0.0);

        std::clock_t cpu = std::clock();
        b.poll(0.3);
        double used = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
        EXPECT_LT(used, 0.15) << "the wait spun on a peer it would not read";

        if (!c.outgoing) {  // the host takes messages out: every byte arrives, in order
            Strings got;
            hosts_.pump_until([&] {
                for (std::string& m : take_messages(p.accepted.get())) got.push_back(m);
                return got.size() >= sent.size();
            });
            EXPECT_EQ(got, sent);
        }
    }
}

// An urgent byte keeps a TCP socket exceptional until it is read out of band;
// left there, every wait ends at once and reports it again.
TEST_F(PollLoop, UrgentByteIsReportedOnceAndLeavesTheStreamIntact) {
    Host& b = hosts_.make(true, true);
    platform::Handle raw = platform::socket_create(true);
    ASSERT_TRUE(ravlin::test::connect(raw, ravlin::test::loopback_address(b.port)));
    SocketPtr accepted = hosts_.accept_one(b);
    ASSERT_TRUE(accepted);
    const int fd = static_cast<int>(raw);
    ASSERT_EQ(::send(fd, "!", 1, MSG_OOB), 1);

    ravlin::test::DebugCapture capture;
    b.poll(0.3);
    EXPECT_EQ(count_mentions(b.errors, "Socket::do_except() found no error"), 1);
    EXPECT_FALSE(accepted->is_closed());
    // The report goes to the callback alone, with no system error to look up.
    EXPECT_EQ(b.errors.reports.back().systemError, 0);
    EXPECT_EQ(capture.all(), "");

    const unsigned char frame[] = {0, 2, 'h', 'i'};
    ASSERT_EQ(::send(fd, frame, sizeof frame, 0), static_cast<long>(sizeof frame));
    Strings got;
    hosts_.pump_until([&] {
        for (std::string& m : take_messages(accepted.get())) got.push_back(m);
        return !got.empty();
    });
    EXPECT_EQ(got, Strings{"hi"});
    platform::close(raw);
}

// Without a callback the urgent byte's report is written as every failed call
// of severity error is, debug flags off or on: one line, system error 0 with
// its empty text, and no "Unknown system error code" line for the 0.
TEST_F(PollLoop, UrgentByteWritesItsErrorLineWithTheDebugFlagsOff) {
    ravlin::test::ProcessState process;
    ravlin::test::set_process_notify(nullptr);
    Host& b = hosts_.make(true, true, [](RavlinSettings& s) { s.errorNotify = nullptr; });
    ravlin::test::set_process_debug(false);  // CreateRavlin set it from the record
    platform::Handle raw = platform::socket_create(true);
    ASSERT_TRUE(ravlin::test::connect(raw, ravlin::test::loopback_address(b.port)));
    SocketPtr accepted = hosts_.accept_one(b);
    ASSERT_TRUE(accepted);
    ASSERT_EQ(::send(static_cast<int>(raw), "!", 1, MSG_OOB), 1);

    ravlin::test::DebugCapture capture;
    b.poll(0.3);
    EXPECT_EQ(capture.all(),
              "Ravlin: Error 0 in wsa_error_from(): runtime error in session: unknown error in "
              "Socket::do_except() found no error ()\n");
    EXPECT_FALSE(accepted->is_closed());
    platform::close(raw);
}

// A time-out that is not a number is no time-out at all; an endless one waits
// for readiness (without spinning) until a message fills the array.
TEST_F(PollLoop, TimeOutThatIsNotANumberOrEndless) {
    struct Case {
        const char* name;
        double timeout;
        int listed;
    };
    const Case cases[] = {
        {"not a number", std::numeric_limits<double>::quiet_NaN(), 0},
        {"endless", std::numeric_limits<double>::infinity(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host& b = hosts_.make(true, true);
        platform::Handle raw = platform::socket_create(true);
        ASSERT_TRUE(ravlin::test::connect(raw, ravlin::test::loopback_address(b.port)));
        SocketPtr accepted = hosts_.accept_one(b);
        ASSERT_TRUE(accepted);
        b.poll(0.0);

        // The message comes later, so that a poll that never ends still returns.
        std::thread sender([raw] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const unsigned char frame[] = {0, 1, 'x'};
            ::send(static_cast<int>(raw), frame, sizeof frame, 0);
        });
        std::clock_t cpu = std::clock();
        EXPECT_EQ(b.poll(c.timeout, 1), c.listed);
        double used = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
        sender.join();
        EXPECT_LT(used, 0.1) << "the wait spun instead of waiting";
        hosts_.pump_until([&] { return !take_messages(accepted.get()).empty(); });
        platform::close(raw);
    }
}

// Makes every readiness wait fail while it lives: poll(2) refuses more
// descriptors than the process may open.
class FailingWaits {
  public:
    FailingWaits() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit none = saved_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    ~FailingWaits() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    FailingWaits(const FailingWaits&) = delete;
    FailingWaits& operator=(const FailingWaits&) = delete;

  private:
    rlimit saved_{};
};

// The reports go to the debug channel: with no descriptor to spare, a sanitizer
// cannot check a virtual call into the host's callback.
TEST_F(PollLoop, FailedWaitReturnsWhatTheCallGatheredOrMinusOne) {
    struct Case {
        const char* name;
        double peerTimeout;
        int result;
    };
    const Case cases[] = {{"nothing gathered", 0.0, -1}, {"a time-out gathered", 0.05, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ravlin::test::ProcessState process;
        set_process_notify(nullptr);
        ravlin::test::DebugCapture capture;
        Host& a = hosts_.make(true, false);
        // The descriptor limit makes poll(2) fail, not a watcher's wait.
        ravlin::test::WaitBackend pollOnly("poll");
        Host& b = hosts_.make(true, true, [&](RavlinSettings& s) {
            s.peerTimeout = c.peerTimeout;
            s.debug = true;
            s.errorNotify = nullptr;
        });
        Pair p = connect(a, b, true);
        ASSERT_TRUE(p.accepted);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        capture.lines.clear();
        int n;
        {
            FailingWaits failing;
            n = b.poll(0.0);
        }
        EXPECT_EQ(n, c.result);
        const std::string out = capture.all();
        EXPECT_NE(out.find("in ::select()"), std::string::npos) << out;
        const bool line =
            out.find("select() failed but returning active sockets\n") != std::string::npos;
        EXPECT_EQ(line, c.result > 0);
    }
}

// A raw TCP peer of `server`, accepted there.
struct RawPeer {
    platform::Handle handle = platform::kNoHandle;
    SocketPtr accepted{nullptr, {nullptr}};
};

TEST_F(PollLoop, MaxActiveOneListsTheLowerHandleAndLeavesTheOtherUnread) {
    Host& b = hosts_.make(true, true);
    RawPeer peers[2];
    for (RawPeer& p : peers) {
        p.handle = platform::socket_create(true);
        ASSERT_TRUE(ravlin::test::connect(p.handle, ravlin::test::loopback_address(b.port)));
        p.accepted = hosts_.accept_one(b);
        ASSERT_TRUE(p.accepted);
    }
    b.poll(0.0);
    const unsigned char frame[] = {0, 1, 'x'};
    for (RawPeer& p : peers) {
        ASSERT_EQ(::send(static_cast<int>(p.handle), frame, sizeof frame, 0), 3);
        ASSERT_TRUE(ravlin::test::wait_for(
            ravlin::test::SocketProbe(*inside(p.accepted.get())).handle(), false, 5.0));
    }
    const bool firstIsLower = ravlin::test::SocketProbe(*inside(peers[0].accepted.get())).handle() <
                              ravlin::test::SocketProbe(*inside(peers[1].accepted.get())).handle();
    ISocket* lower = peers[firstIsLower ? 0 : 1].accepted.get();
    ISocket* higher = peers[firstIsLower ? 1 : 0].accepted.get();

    ASSERT_EQ(b.poll(0.0, 1), 1);
    EXPECT_EQ(b.active[0], lower);
    EXPECT_EQ(ravlin::test::SocketProbe(*inside(higher)).bufIn().message_count(), 0u)
        << "read after the array was full";
    EXPECT_EQ(take_messages(lower), Strings{"x"});
    ASSERT_EQ(b.poll(0.0, 1), 1);
    EXPECT_EQ(b.active[0], higher);
    for (RawPeer& p : peers) platform::close(p.handle);
}

// A failed receive still lets the write and except passes of its cycle run,
// and then the call ends without waiting out its time-out.
TEST_F(PollLoop, FailedReadEndsTheCallAfterItsCycle) {
    ravlin::test::DebugCapture capture;
    Host& a = hosts_.make(true, false);
    Host& b = hosts_.make(true, true, [](RavlinSettings& s) { s.debug = true; });
    RawPeer reset;
    reset.handle = platform::socket_create(true);
    ASSERT_TRUE(ravlin::test::connect(reset.handle, ravlin::test::loopback_address(b.port)));
    reset.accepted = hosts_.accept_one(b);
    Pair p = connect(a, b, true);
    ASSERT_TRUE(reset.accepted && p.accepted);
    b.poll(0.0);

    const linger abort{1, 0};  // the close resets the connection
    ::setsockopt(static_cast<int>(reset.handle), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    platform::close(reset.handle);
    ASSERT_TRUE(ravlin::test::wait_for(
        ravlin::test::SocketProbe(*inside(reset.accepted.get())).handle(), false, 5.0));
    ASSERT_TRUE(put(p.accepted.get(), "sent in the same cycle"));

    auto start = std::chrono::steady_clock::now();
    b.poll(5.0);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), 4.0) << "another cycle ran after the failed receive";
    EXPECT_NE(capture.all().find("Socket->do_read() failed.\n"), std::string::npos);
    EXPECT_TRUE(reset.accepted->is_closed());
    EXPECT_TRUE(b.listed(reset.accepted.get()));
    EXPECT_TRUE(b.listed(p.accepted.get()));
    EXPECT_FALSE(inside(p.accepted.get())->has_output());
}

TEST_F(PollLoop, FullArrayIsLoggedWhenDebugIsOn) {
    enum class Pass { read, write, except };
    struct Case {
        Pass pass;
        const char* line;
    };
    const Case cases[] = {
        {Pass::read, "Ravlin: SocketManager::poll() filled up the active socket array in read.\n"},
        {Pass::write,
         "Ravlin: SocketManager::poll() filled up the active socket array in write.\n"},
        {Pass::except,
         "Ravlin: SocketManager::poll() filled up the active socket array in except.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ravlin::test::DebugCapture capture;
        Host& a = hosts_.make(true, false);
        Host& b = hosts_.make(true, true, [](RavlinSettings& s) { s.debug = true; });
        Pair p = connect(a, b, true);
        ASSERT_TRUE(p.connected && p.accepted);
        const int clientFd =
            static_cast<int>(ravlin::test::SocketProbe(*inside(p.connected.get())).handle());
        switch (c.pass) {
            case Pass::read:
                ASSERT_TRUE(put(p.connected.get(), "hi"));
                a.poll(0.0);
                break;
            case Pass::write:
                ASSERT_TRUE(put(p.accepted.get(), "hi"));
                break;
            case Pass::except:
                ASSERT_EQ(::send(clientFd, "!", 1, MSG_OOB), 1);
                break;
        }
        capture.lines.clear();
        hosts_.pump_until([&] { return b.poll(0.01, 1) == 1; });
        EXPECT_NE(capture.all().find(c.line), std::string::npos) << capture.all();
    }
}

// Deletes another socket while the notifications of the poll are being made.
class Deleter : public INotify {
  public:
    void on_activity() override {
        ++calls;
        victim.reset();
    }
    SocketPtr victim{nullptr, {nullptr}};
    int calls = 0;
};

TEST_F(PollLoop, CallbackMayDeleteASocketThatWaitsToBeNotified) {
    Host& a1 = hosts_.make(true, false);
    Host& a2 = hosts_.make(true, false);
    Host& b = hosts_.make(true, true);
    Pair p1 = connect(a1, b, true);
    Pair p2 = connect(a2, b, true);
    ASSERT_TRUE(p1.accepted && p2.accepted);
    Deleter first, second;
    SetRavlinSocketNotify(p1.accepted.get(), &first);
    SetRavlinSocketNotify(p2.accepted.get(), &second);
    // Whichever is told first deletes the other.
    first.victim = std::move(p2.accepted);
    second.victim = std::move(p1.accepted);

    put(p1.connected.get(), "x");
    put(p2.connected.get(), "y");
    a1.poll(0.0);
    a2.poll(0.0);
    b.poll(0.05);  // both messages are there: one call tells both sockets
    EXPECT_EQ(first.calls + second.calls, 1);
    first.victim.reset();
    second.victim.reset();
}

// Takes another socket's INotify away while the notifications are being made.
class Unhook : public INotify {
  public:
    void on_activity() override {
        ++calls;
        SetRavlinSocketNotify(other, nullptr);
    }
    ISocket* other = nullptr;
    int calls = 0;
};

TEST_F(PollLoop, SocketWhoseNotifyWentAwayBeforeItsTurnIsReportedInstead) {
    Host& a1 = hosts_.make(true, false);
    Host& a2 = hosts_.make(true, false);
    Host& b = hosts_.make(true, true);
    Pair p1 = connect(a1, b, true);
    Pair p2 = connect(a2, b, true);
    ASSERT_TRUE(p1.accepted && p2.accepted);
    Unhook first, second;
    first.other = p2.accepted.get();
    second.other = p1.accepted.get();
    SetRavlinSocketNotify(p1.accepted.get(), &first);
    SetRavlinSocketNotify(p2.accepted.get(), &second);

    put(p1.connected.get(), "x");
    put(p2.connected.get(), "y");
    a1.poll(0.0);
    a2.poll(0.0);
    b.errors.reports.clear();
    EXPECT_EQ(b.poll(0.05), 0);  // both messages are there: one call has both to tell
    EXPECT_EQ(first.calls + second.calls, 1);
    ASSERT_EQ(b.errors.reports.size(), 1u);
    const auto& report = b.errors.reports[0];
    EXPECT_EQ(report.code, RavlinError(ES_warning, EA_session, 13).code_);
    EXPECT_EQ(report.socket, first.calls == 1 ? p2.accepted.get() : p1.accepted.get());
}

// Deletes the socket of a time-out report, as a host might.
class DeleteOnTimeOut : public IErrorNotify {
  public:
    void on_error(const ErrorReport& report) override {
        if (report.error.option() != EO_peerTimedOut) return;
        for (SocketPtr& s : owned) {
            if (s.get() == report.socket) s.reset();
        }
        ++deleted;
    }
    std::vector<SocketPtr> owned;
    int deleted = 0;
};

TEST_F(PollLoop, ErrorCallbackMayDeleteTheSocketThatTimedOut) {
    DeleteOnTimeOut notify;
    Host& a = hosts_.make(true, false);
    Host& b = hosts_.make(true, true, [&](RavlinSettings& s) {
        s.peerTimeout = 0.05;
        s.errorNotify = &notify;
    });
    Pair p = connect(a, b, true);
    ASSERT_TRUE(p.accepted);
    ISocket* accepted = p.accepted.get();
    notify.owned.push_back(std::move(p.accepted));
    bool listedAfterDelete = false;
    for (int i = 0; i < 100 && notify.deleted == 0; ++i) {
        b.poll(0.01);
        listedAfterDelete = notify.deleted > 0 && b.listed(accepted);
    }
    EXPECT_EQ(notify.deleted, 1);
    EXPECT_FALSE(listedAfterDelete) << "the host's array holds a socket it already deleted";
}

// The forced outcome of every receive or send while a test has put these in.
int g_forcedError = 0;
long forced_recv(platform::Handle, void*, std::size_t) {
    errno = g_forcedError;
    return -1;
}
long forced_send(platform::Handle, const void*, std::size_t) {
    errno = g_forcedError;
    return -1;
}

// Deletes the socket a report names, as the host that owns it may.
class DeleteReported : public IErrorNotify {
  public:
    void on_error(const ErrorReport& report) override {
        if (victim && report.socket == victim.get()) {
            victim.reset();
            ++deleted;
        }
    }
    SocketPtr victim{nullptr, {nullptr}};
    int deleted = 0;
};

TEST_F(PollLoop, ErrorCallbackMayDeleteTheSocketItIsGiven) {
    enum class Trigger { incoming, outgoing, urgent, oversized, fullQueue };
    struct Case {
        const char* name;
        Trigger trigger;
        int error;
        bool reliable = true;
    };
    const Case cases[] = {
        {"receive fails", Trigger::incoming, ECONNRESET},
        {"receive would block", Trigger::incoming, EWOULDBLOCK},
        {"send fails", Trigger::outgoing, EPIPE},
        {"send would block", Trigger::outgoing, EWOULDBLOCK},
        {"urgent byte", Trigger::urgent, 0},
        {"frame longer than maxMessageSize", Trigger::oversized, 0},
        {"datagram for a full queue", Trigger::fullQueue, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteReported notify;
        Host& a = hosts_.make(c.reliable, false);
        Host& b = hosts_.make(c.reliable, true, [&](RavlinSettings& s) {
            s.errorNotify = &notify;
            s.maxMessageCount = c.reliable ? 0 : 1;
        });
        Pair p = connect(a, b, c.reliable);
        ASSERT_TRUE(p.connected && p.accepted);
        const int clientFd =
            static_cast<int>(ravlin::test::SocketProbe(*inside(p.connected.get())).handle());
        const ISocket* victim = p.accepted.get();
        notify.victim = std::move(p.accepted);

        g_forcedError = c.error;
        switch (c.trigger) {
            case Trigger::incoming:
                ASSERT_TRUE(put(p.connected.get(), "in"));
                a.poll(0.0);
                platform::io().recv = forced_recv;
                break;
            case Trigger::outgoing:
                ASSERT_TRUE(put(notify.victim.get(), "out"));
                platform::io().send = forced_send;
                break;
            case Trigger::urgent:
                ASSERT_EQ(::send(clientFd, "!", 1, MSG_OOB), 1);
                break;
            case Trigger::oversized: {
                std::string frame = {'\x07', '\xD0'};  // 2000 bytes follow
                frame += std::string(2000, 'x');
                ASSERT_EQ(::send(clientFd, frame.data(), frame.size(), 0),
                          static_cast<long>(frame.size()));
                break;
            }
            case Trigger::fullQueue:
                ASSERT_TRUE(put(p.connected.get(), "fits"));
                ASSERT_TRUE(put(p.connected.get(), "refused"));
                a.poll(0.0);
                break;
        }
        for (int i = 0; i < 20 && notify.deleted == 0; ++i) b.poll(0.05);
        platform::io() = platform::real_io();
        EXPECT_EQ(notify.deleted, 1);
        EXPECT_FALSE(b.listed(victim)) << "the host's array holds a socket it already deleted";
        b.poll(0.0);
    }
}

}  // namespace
