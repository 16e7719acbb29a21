// Peers waiting for accept, seen as a host sees them: the cap and the time-out
// of pending peers over UDP and TCP, connect storms, and a listening socket that
// runs out of descriptors. POSIX only: resident memory, descriptor counts and
// limits come from /proc and setrlimit, and many source addresses of 127/8.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "socketbase/socket_manager.h"
#include "support/hosts.h"
#include "support/manager_probe.h"
#include "support/names.h"
#include "support/private_network.h"
#include "support/process_figures.h"

namespace {

using Clock = std::chrono::steady_clock;

SocketManager& internals(Host& host) {
    return *static_cast<SocketManager*>(host.mgr);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time (user and system) this process has used, in seconds.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return sec(usage.ru_utime) + sec(usage.ru_stime);
}

sockaddr_in loopback(unsigned short port, std::uint32_t host = INADDR_LOOPBACK) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host);
    return a;
}

// A plain TCP client connecting without waiting; -1 when no socket was made.
int start_connect(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to = loopback(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return fd;
}

// Waits up to `seconds` for each client to finish connecting; returns how many did.
int connected_count(const std::vector<int>& fds, double seconds) {
    std::vector<pollfd> waiting;
    for (int fd : fds) waiting.push_back(pollfd{fd, POLLOUT, 0});
    int connected = 0;
    const auto start = Clock::now();
    while (!waiting.empty() && seconds_since(start) < seconds) {
        if (::poll(waiting.data(), waiting.size(), 50) <= 0) continue;
        std::vector<pollfd> still;
        for (const pollfd& p : waiting) {
            int error = 0;
            socklen_t len = sizeof error;
            if ((p.revents & POLLOUT) == 0) {
                still.push_back(pollfd{p.fd, POLLOUT, 0});
            } else if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
                ++connected;
            }
        }
        waiting.swap(still);
    }
    return connected;
}

void close_all(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
}

// Polls `host` until `done` holds or `seconds` pass.
bool poll_until(Host& host, const std::function<bool()>& done, double seconds = 5.0) {
    const auto start = Clock::now();
    while (!done()) {
        if (seconds_since(start) > seconds) return false;
        host.poll(0.01);
    }
    return true;
}

// Accepts every pending peer and deletes it, so that teardown finds none.
int drain(Host& host) {
    int total = 0;
    ISocket* taken[64];
    for (int n; (n = host.mgr->accept(taken, 64)) > 0; total += n) {
        for (int i = 0; i < n; ++i) delete taken[i];
    }
    return total;
}

// A UDP socket on 0.0.0.0 that sends from any address of 127/8 (IP_PKTINFO)
// and so receives the answers to all of them.
class ManySenders {
  public:
    ManySenders() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in any = loopback(0, INADDR_ANY);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ManySenders() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Sends one byte to 127.0.0.1:port from 127.1.0.1 + `sender`.
    bool send(int sender, unsigned short port) {
        sockaddr_in to = loopback(port);
        char byte = 'x';
        iovec part{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl(0x7F010001u + static_cast<std::uint32_t>(sender));
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        return ::sendmsg(fd_, &message, 0) == 1;
    }

    // Reads every datagram that has arrived; returns how many were answers of
    // 127.0.0.1:port. Others are counted in strays(): under a parallel run a
    // client of another test may still be sending to this socket's port, which
    // its closed host had before.
    int answers(unsigned short port) {
        int n = 0;
        char data[64];
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            if (::recvfrom(fd_, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length) <
                0) {
                break;
            }
            if (length == sizeof from && from.sin_family == AF_INET &&
                from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(from.sin_port) == port) {
                ++n;
            } else {
                ++strays_;
            }
        }
        return n;
    }
    int strays() const { return strays_; }

  private:
    int fd_ = -1;
    int strays_ = 0;
};

TEST(UdpAdmission, TwentyThousandHelloOnlySendersStayWithinTheCap) {
    constexpr int kSenders = 20000;
    Hosts hosts;
    Host& server = hosts.make(false, true);
    ManySenders senders;
    ASSERT_TRUE(senders.ok());
    SocketManager& mgr = internals(server);
    server.poll(0.0);
    const long before = resident_bytes();

    int sent = 0, answers = 0;
    for (int i = 0; i < kSenders; ++i) {
        if (!senders.send(i, server.port)) {
            if (i == 0) GTEST_SKIP() << "this system does not send from other loopback addresses";
            continue;
        }
        ++sent;
        // Often enough that the server's receive queue never overflows.
        if (i % 16 == 15) {
            server.poll(0.0);
            answers += senders.answers(server.port);
        }
    }
    poll_until(
        server, [] { return false; }, 0.2);
    answers += senders.answers(server.port);
    const long growth = resident_bytes() - before;
    std::printf(
        "%d senders: %zu pending, %llu refused, %d answers (%d datagrams from elsewhere), "
        "resident memory +%.1f MB\n",
        sent, ravlin::test::ManagerProbe(mgr).pendingAccept().size(),
        static_cast<unsigned long long>(ravlin::test::ManagerProbe(mgr).admissionsRefused()),
        answers, senders.strays(), double(growth) / 1e6);

    // Each newcomer took the place of the oldest sender that had said nothing
    // but hello: the cap holds, nobody is refused, and every sender was
    // answered once, one datagram for one, as below the cap.
    EXPECT_EQ(ravlin::test::ManagerProbe(mgr).pendingAccept().size(),
              ravlin::test::ManagerProbe(mgr).maxPending());
    EXPECT_EQ(ravlin::test::ManagerProbe(mgr).admissionsRefused(), 0u);
    EXPECT_LE(answers, sent);
    EXPECT_GE(answers, sent * 9 / 10);
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer holds freed memory back, and the evicted peers were freed.
    EXPECT_LT(growth, 12L * 1000 * 1000);
#endif
    EXPECT_EQ(drain(server), static_cast<int>(ravlin::test::ManagerProbe(mgr).maxPending()));
}

// A pending peer whose time ran out is freed; when it sends again it is a new
// sender, admitted and answered again.
TEST(UdpAdmission, APendingPeerIsDroppedWhenItsTimeRunsOut) {
    struct Case {
        double pendingTimeout;
        double peerTimeout;
    };
    for (const Case c : {Case{0.2, 0.0}, Case{0.0, 0.2}}) {
        SCOPED_TRACE(testing::Message()
                     << "pendingTimeout " << c.pendingTimeout << ", peerTimeout " << c.peerTimeout);
        // A stray datagram of another process would be one more pending sender.
        const ravlin::test::PrivateNetwork network;
        Hosts hosts;
        Host& server =
            hosts.make(false, true, [&](RavlinSettings& s) { s.peerTimeout = c.peerTimeout; });
        SocketManager& mgr = internals(server);
        ravlin::test::ManagerProbe(mgr).set_pendingTimeout(c.pendingTimeout);
        ManySenders sender;
        ASSERT_TRUE(sender.ok());
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(sender.send(0, server.port));
            ASSERT_TRUE(poll_until(server, [&] {
                return ravlin::test::ManagerProbe(mgr).pendingAccept().size() == 1;
            }));
            EXPECT_TRUE(poll_until(
                server, [&] { return ravlin::test::ManagerProbe(mgr).pendingAccept().empty(); },
                2.0));
            EXPECT_TRUE(ravlin::test::ManagerProbe(mgr).addresses().empty());
            EXPECT_EQ(sender.answers(server.port), 1);
        }
    }
}

// The silence time-out of an accepted peer starts at accept: what it sent while
// pending cannot have refreshed it. (The time-out is long enough that a loaded
// machine's pause between accept and poll does not reach it.) The server has a
// loopback of its own: in the pending time a stray datagram of another process
// would be a second pending peer, never collected.
TEST(UdpAdmission, APeerAcceptedLateIsNotTimedOutAtOnce) {
    constexpr double kPeerTimeout = 1.0;
    const ravlin::test::PrivateNetwork network;
    Hosts hosts;
    Host& server = hosts.make(false, true, [](RavlinSettings& s) { s.peerTimeout = kPeerTimeout; });
    SocketManager& mgr = internals(server);
    ravlin::test::ManagerProbe(mgr).set_pendingTimeout(5.0);
    ManySenders sender;
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(sender.send(0, server.port));
    ASSERT_TRUE(poll_until(
        server, [&] { return ravlin::test::ManagerProbe(mgr).pendingAccept().size() == 1; }));
    const auto start = Clock::now();
    while (seconds_since(start) < 1.5 * kPeerTimeout) server.poll(0.02);
    ISocket* taken = nullptr;
    ASSERT_EQ(server.mgr->accept(&taken, 1), 1);
    SocketPtr peer = hosts.own(taken);
    server.poll(0.0);
    EXPECT_FALSE(peer->is_closed());
}

TEST(TcpAdmission, ConnectionsBeyondTheCapWaitInTheBacklogWithoutSpinning) {
    constexpr int kClients = 10;
    Hosts hosts;
    Host& server = hosts.make(true, true);
    SocketManager& mgr = internals(server);
    ravlin::test::ManagerProbe(mgr).set_maxPending(4);
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(start_connect(server.port));
    ASSERT_EQ(connected_count(clients, 5.0), kClients);

    ASSERT_TRUE(poll_until(
        server, [&] { return ravlin::test::ManagerProbe(mgr).pendingAccept().size() == 4; }));
    // At the cap the listening socket stays readable; a wait on it would end at once.
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) server.poll(0.1);
    const double share = (cpu_seconds() - cpu) / seconds_since(start);
    std::printf("CPU share of a loop at the cap: %.3f\n", share);
    EXPECT_LT(share, 0.3);
    EXPECT_EQ(ravlin::test::ManagerProbe(mgr).pendingAccept().size(), 4u);

    int accepted = drain(server);
    for (int round = 0; round < 5 && accepted < kClients; ++round) {
        poll_until(
            server, [&] { return !ravlin::test::ManagerProbe(mgr).pendingAccept().empty(); }, 2.0);
        EXPECT_LE(ravlin::test::ManagerProbe(mgr).pendingAccept().size(), 4u);
        accepted += drain(server);
    }
    EXPECT_EQ(accepted, kClients);
    close_all(clients);
}

// A pending connection holds a descriptor; once its peer has gone, or its time
// is up, the descriptor is closed and the memory freed. A peer that sent
// messages before it closed is kept for accept: they are still its messages.
TEST(TcpAdmission, PendingConnectionsAreClosedWhenThePeerLeavesOrTimeRunsOut) {
    enum class Leaving { closes, resets, sendsThenCloses, stays };
    struct Case {
        const char* name;
        Leaving leaving;
    };
    const Case cases[] = {
        {"closes", Leaving::closes},
        {"resets", Leaving::resets},
        {"sends, then closes", Leaving::sendsThenCloses},
        {"stays past the pending time", Leaving::stays},
    };
    constexpr int kClients = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hosts hosts;
        Host& server = hosts.make(true, true);
        SocketManager& mgr = internals(server);
        ravlin::test::ManagerProbe(mgr).set_pendingTimeout(c.leaving == Leaving::stays ? 0.3
                                                                                       : 30.0);
        std::vector<int> clients;
        for (int i = 0; i < kClients; ++i) clients.push_back(start_connect(server.port));
        ASSERT_EQ(connected_count(clients, 5.0), kClients);
        ASSERT_TRUE(poll_until(server, [&] {
            return ravlin::test::ManagerProbe(mgr).pendingAccept().size() == kClients;
        }));
        const int held = open_descriptors();
        for (int fd : clients) {
            if (c.leaving == Leaving::sendsThenCloses) {
                EXPECT_EQ(::send(fd, "\0\5hello", 7, MSG_NOSIGNAL), 7);
            }
            if (c.leaving == Leaving::resets) {
                linger now{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            }
        }
        if (c.leaving != Leaving::stays) close_all(clients);

        if (c.leaving == Leaving::sendsThenCloses) {
            const auto start = Clock::now();
            while (seconds_since(start) < 1.0) server.poll(0.05);
            ASSERT_EQ(ravlin::test::ManagerProbe(mgr).pendingAccept().size(),
                      static_cast<std::size_t>(kClients));
            std::vector<SocketPtr> accepted;
            ISocket* taken[kClients];
            const int n = server.mgr->accept(taken, kClients);
            for (int i = 0; i < n; ++i) accepted.push_back(hosts.own(taken[i]));
            int delivered = 0;
            poll_until(server, [&] {
                for (SocketPtr& s : accepted) {
                    for (const std::string& m : take_messages(s.get())) delivered += m == "hello";
                }
                return std::all_of(accepted.begin(), accepted.end(),
                                   [](const SocketPtr& s) { return s->is_closed(); });
            });
            EXPECT_EQ(delivered, kClients);
            accepted.clear();
            EXPECT_EQ(open_descriptors(), held - 2 * kClients);
            continue;
        }
        EXPECT_TRUE(poll_until(
            server, [&] { return ravlin::test::ManagerProbe(mgr).pendingAccept().empty(); }, 3.0));
        const bool stays = c.leaving == Leaving::stays;
        EXPECT_EQ(open_descriptors(), held - kClients - (stays ? 0 : kClients));
        if (stays) {
            // Each client sees the close.
            char byte;
            for (int fd : clients) {
                pollfd p{fd, POLLIN, 0};
                EXPECT_EQ(::poll(&p, 1, 2000), 1);
                EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
            }
            close_all(clients);
        }
    }
}

// With the system's longest backlog every connect of a storm completes before
// the host looks, and one poll takes in half as many as its array could list
// (32 of 64 here): the rest wait in the backlog for the next polls.
TEST(TcpAdmission, AConnectStormIsQueuedAndTakenInAnArrayfulAPoll) {
    constexpr int kClients = 1000;
    if (!raise_descriptor_limit(3 * kClients)) GTEST_SKIP() << "cannot raise the descriptor limit";
    Hosts hosts;
    Host& server = hosts.make(true, true);
    SocketManager& mgr = internals(server);
    const auto start = Clock::now();
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(start_connect(server.port));
    const int queued = connected_count(clients, 10.0);
    const double connectSeconds = seconds_since(start);
    server.poll(0.0);
    const std::size_t inOnePoll = ravlin::test::ManagerProbe(mgr).pendingAccept().size();
    std::vector<SocketPtr> accepted;
    poll_until(
        server,
        [&] {
            ISocket* taken[64];
            int n = server.mgr->accept(taken, 64);
            for (int i = 0; i < n; ++i) accepted.push_back(hosts.own(taken[i]));
            return accepted.size() >= kClients;
        },
        60.0);
    std::printf(
        "%d connects: %d complete in %.3f s without the host, %zu taken in by one poll, "
        "all accepted after %.3f s\n",
        kClients, queued, connectSeconds, inOnePoll, seconds_since(start));
    if (ravlin::platform::max_backlog() >= kClients) {
        EXPECT_EQ(queued, kClients);
    }
    EXPECT_EQ(inOnePoll, static_cast<std::size_t>(std::min(queued, 32)));
    EXPECT_EQ(accepted.size(), static_cast<std::size_t>(kClients));
    accepted.clear();
    close_all(clients);
}

// What the child of the exhaustion test found.
struct ExhaustionResult {
    double cpuShare = 1.0;
    int acceptReports = -1;
    unsigned long long acceptFailures = 0;
    int echoes = 0;
    int acceptedAfter = 0;
};

// Runs in a child process: a listening manager with a served peer and five
// connections in its backlog, a descriptor table filled up, a second of polling,
// then the descriptors freed again.
ExhaustionResult run_out_of_descriptors() {
    ExhaustionResult result;
    Hosts hosts;
    Host& server = hosts.make(true, true);
    Host& client = hosts.make(true, false);
    SocketManager& mgr = internals(server);
    SocketPtr near = hosts.connect(client, server.port);
    SocketPtr far = hosts.accept_one(server);
    if (!far) return result;
    std::vector<int> waiting;
    for (int i = 0; i < 5; ++i) waiting.push_back(start_connect(server.port));
    if (connected_count(waiting, 5.0) != 5) return result;

    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(open_descriptors() + 32);
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);

    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    int sent = 0;
    while (seconds_since(start) < 1.0) {
        put(near.get(), "ping " + std::to_string(sent++));
        client.poll(0.0);
        server.poll(0.05);
        for (const std::string& m : take_messages(far.get())) put(far.get(), m);
        server.poll(0.0);
        client.poll(0.0);
        result.echoes += static_cast<int>(take_messages(near.get()).size());
    }
    result.cpuShare = (cpu_seconds() - cpu) / seconds_since(start);
    result.acceptFailures = ravlin::test::ManagerProbe(mgr).acceptFailures();
    result.acceptReports = 0;
    for (const auto& e : server.errors.reports)
        result.acceptReports += e.text.find("accept") != std::string::npos;

    close_all(filler);
    poll_until(
        server, [&] { return ravlin::test::ManagerProbe(mgr).pendingAccept().size() == 5; }, 3.0);
    result.acceptedAfter = drain(server);
    close_all(waiting);
    return result;
}

TEST(TcpAdmission, OutOfDescriptorsTheLoopIdlesReportsOnceAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers check each virtual call through a pipe, which a full
    // descriptor table refuses: every call would be reported as a fault.
    GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
    int results[2];
    ASSERT_EQ(::pipe(results), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(results[0]);
        ExhaustionResult r = run_out_of_descriptors();
        ssize_t written = ::write(results[1], &r, sizeof r);
        ::_exit(written == sizeof r ? 0 : 1);
    }
    ::close(results[1]);
    ExhaustionResult r;
    ssize_t got = ::read(results[0], &r, sizeof r);
    ::close(results[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof r));
    std::printf(
        "out of descriptors: CPU share %.3f, %d reports, %llu failed accepts, %d echoes, "
        "%d accepted after\n",
        r.cpuShare, r.acceptReports, r.acceptFailures, r.echoes, r.acceptedAfter);
    EXPECT_LT(r.cpuShare, 0.3);
    EXPECT_EQ(r.acceptReports, 1);
    EXPECT_GE(r.acceptFailures, 1u);
    EXPECT_GE(r.echoes, 5);
    EXPECT_EQ(r.acceptedAfter, 5);
}

}  // namespace
