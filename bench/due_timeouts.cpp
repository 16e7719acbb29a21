// Many UDP peers that each send a keep-alive at a steady interval to a host
// with peerTimeout 2 and keepAliveInterval 1 that polls with a small array
// (maxActive), waiting in poll or doing 10 ms of other work between calls:
// none of the peers is silent, so none should time out.
// Prints, per row, the host's share of one core over ten seconds, the peers it
// timed out in that time, and the peers admitted anew (a timed-out sender's
// next datagram admits it again). The peers run in a child process.
#include <ravlin/ravlin.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "compare_posix.h"

namespace ravlin::bench {
namespace {

constexpr double kMeasureSeconds = 10.0;
constexpr int kSlices = 20;  // the peers send in slices, one slice every interval / kSlices

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The host thread's time on a core: in its own code (user) and in the kernel's
// on its behalf (system calls: the UDP receives and sends, the waits).
struct CpuTime {
    double user;
    double kernel;
};

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

CpuTime thread_cpu() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return CpuTime{seconds_of(u.ru_utime), seconds_of(u.ru_stime)};
}

// The peers: each sends an empty datagram (a keep-alive) every `interval`
// seconds and drains what the host sent it. Runs until killed.
[[noreturn]] void peers(std::uint16_t port, int count, double interval) {
    std::vector<int> fds;
    unsigned char sink[2048];
    auto slice = [&](int k) {
        for (std::size_t i = static_cast<std::size_t>(k); i < fds.size(); i += kSlices) {
            ::send(fds[i], sink, 0, MSG_DONTWAIT);
            while (::recv(fds[i], sink, sizeof sink, MSG_DONTWAIT) >= 0) {
            }
        }
    };
    const auto gap = std::chrono::duration<double>(interval / kSlices);
    for (int k = 0;; k = (k + 1) % kSlices) {
        // New peers join a hundred a slice until all are there.
        for (int i = 0; i < 100 && fds.size() < static_cast<std::size_t>(count); ++i) {
            int fd = connect_loopback(SOCK_DGRAM, port);
            if (fd < 0) ::_exit(1);
            fds.push_back(fd);
        }
        slice(k);
        std::this_thread::sleep_for(gap);
    }
}

struct Row {
    int peers;
    double interval;
    int maxActive;
    bool busy;  // the host does 10 ms of other work between poll(0) calls, else it waits in poll
    std::size_t held = 0;
    double cpuShare = 0;
    double kernelShare = 0;
    std::size_t timedOut = 0;
    std::size_t readmitted = 0;
};

void run(Row& row) {
    RavlinSettings s;
    s.reliable = false;
    s.accepting = true;
    s.debug = false;
    s.port = free_port(SOCK_DGRAM);
    s.peerTimeout = 2.0;
    s.keepAliveInterval = 1.0;
    ISocketManager* mgr = CreateRavlin(&s);
    if (mgr == nullptr) return;
    SetRavlinOption(mgr, RO_maxPending, 1048576);
    pid_t child = ::fork();
    if (child == 0) peers(s.port, row.peers, row.interval);
    std::unordered_set<ISocket*> held;
    std::vector<ISocket*> active(static_cast<std::size_t>(row.maxActive));
    std::size_t timedOut = 0, admitted = 0;
    unsigned char in[2048];
    auto turn = [&] {
        int n = mgr->poll(row.busy ? 0.0 : 0.01, active.data(), row.maxActive);
        if (row.busy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A peer that timed out is listed in the call that closed it.
        for (int i = 0; i < n; ++i) {
            ISocket* p = active[static_cast<std::size_t>(i)];
            while (p->get_message(in, sizeof in) >= 0) {
            }
            if (p->is_closed()) {
                held.erase(p);
                delete p;
                ++timedOut;
            }
        }
        ISocket* fresh[256];
        for (int k; (k = mgr->accept(fresh, 256)) > 0;) {
            held.insert(fresh, fresh + k);
            admitted += static_cast<std::size_t>(k);
        }
    };
    // Set-up: until every peer is held, and three seconds more to settle.
    const double setupEnd = now_seconds() + 120.0;
    while (held.size() < static_cast<std::size_t>(row.peers) && now_seconds() < setupEnd) turn();
    for (double end = now_seconds() + 3.0; now_seconds() < end;) turn();
    timedOut = admitted = 0;
    const CpuTime cpu0 = thread_cpu();
    const double wall0 = now_seconds();
    while (now_seconds() - wall0 < kMeasureSeconds) turn();
    const CpuTime cpu1 = thread_cpu();
    const double wall = now_seconds() - wall0;
    row.cpuShare = (cpu1.user - cpu0.user + cpu1.kernel - cpu0.kernel) / wall;
    row.kernelShare = (cpu1.kernel - cpu0.kernel) / wall;
    row.timedOut = timedOut;
    row.readmitted = admitted;
    row.held = held.size();
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    for (ISocket* p : held) delete p;
    mgr->dispose();
}

}  // namespace
}  // namespace ravlin::bench

// With an argument, only that row (1 or 2).
int main(int argc, char** argv) {
    using namespace ravlin::bench;
    raise_descriptor_limit();
    Row rows[] = {{15000, 1.0, 64, false}, {3000, 0.5, 16, true}};
    const int only = argc > 1 ? std::atoi(argv[1]) : 0;
    std::printf(
        "| UDP peers | keep-alive every | maxActive | host polls | held at the end | host CPU "
        "(share of a core) | of which kernel | timed out in 10 s | admitted anew "
        "|\n|---|---|---|---|---|---|---|---|---|\n");
    int index = 0;
    for (Row& r : rows) {
        if (++index != only && only != 0) continue;
        run(r);
        std::printf("| %d | %.1f s | %d | %s | %zu | %.1f %% | %.1f %% | %zu | %zu |\n", r.peers,
                    r.interval, r.maxActive, r.busy ? "poll(0), 10 ms work" : "poll(0.01)", r.held,
                    100.0 * r.cpuShare, 100.0 * r.kernelShare, r.timedOut, r.readmitted);
        std::fflush(stdout);
    }
    return 0;
}
