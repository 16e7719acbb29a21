// Two hostile loads on the socket layer's bookkeeping, as a table. A reset
// storm: four threads connect to an accepting host, send half a frame and reset,
// while the host polls every 50 ms; the row gives the connections taken in,
// the polls made and what one poll cost. Many connects under way: a host starts
// non-blocking connects to a listener whose backlog is full (so none finishes)
// and keeps polling; the row gives the host's share of one core.
#include <ravlin/ravlin.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <unordered_set>
#include <vector>

#include "compare_posix.h"

namespace ravlin::bench {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Deletes the host's closed peers and empties the queues of the others.
void serve(std::unordered_set<ISocket*>& peers, ISocket** active, int n) {
    char data[2048];
    for (int i = 0; i < n; ++i) {
        ISocket* s = active[i];
        if (peers.count(s) == 0) continue;
        while (s->get_message(data, sizeof data) >= 0) {
        }
        if (s->is_closed()) {
            peers.erase(s);
            delete s;
        }
    }
}

void reset_storm(int quiet, double duration) {
    raise_descriptor_limit();
    RavlinSettings s;
    s.reliable = true;
    s.accepting = true;
    s.port = 0;
    s.debug = false;
    ISocketManager* mgr = CreateRavlin(&s);
    if (mgr == nullptr) {
        std::printf("reset storm: no manager\n");
        return;
    }
    const auto port = static_cast<std::uint16_t>(GetRavlinLocalPort(mgr));
    std::unordered_set<ISocket*> peers;
    ISocket* active[64];
    ISocket* taken[64];
    // The quiet peers stay connected and send nothing, as a game server's idle players.
    std::vector<int> quietPeers;
    for (int i = 0; i < quiet; ++i) quietPeers.push_back(connect_loopback(SOCK_STREAM, port));
    for (int i = 0; i < 1000 && peers.size() < quietPeers.size(); ++i) {
        mgr->poll(0.01, active, 64);
        for (int k; (k = mgr->accept(taken, 64)) > 0;) peers.insert(taken, taken + k);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> running{4};
    std::vector<std::thread> storm;
    for (int t = 0; t < 4; ++t) {
        storm.emplace_back([&] {
            const unsigned char half[2] = {0, 0};  // half of a frame's length prefix
            while (!stop.load()) {
                int fd = connect_loopback(SOCK_STREAM, port);
                if (fd < 0) continue;
                send_all(fd, half, 1);
                linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(fd);
            }
            --running;
        });
    }
    long polls = 0;
    long accepted = 0;
    double inPoll = 0.0;
    const auto start = Clock::now();
    while (seconds_since(start) < duration) {
        const auto before = Clock::now();
        int n = mgr->poll(0.05, active, 64);
        inPoll += seconds_since(before);
        ++polls;
        for (int k; (k = mgr->accept(taken, 64)) > 0;) {
            accepted += k;
            peers.insert(taken, taken + k);
        }
        if (n > 0) serve(peers, active, n);
    }
    const double elapsed = seconds_since(start);
    stop = true;
    // Served until the storm has ended: a connect blocks while the backlog is full.
    while (running.load() > 0) {
        int n = mgr->poll(0.01, active, 64);
        for (int k; (k = mgr->accept(taken, 64)) > 0;) peers.insert(taken, taken + k);
        if (n > 0) serve(peers, active, n);
    }
    for (auto& t : storm) t.join();
    for (ISocket* p : peers) delete p;
    mgr->dispose();
    for (int fd : quietPeers) ::close(fd);
    std::printf(
        "| reset storm, %d quiet peers | %.0f connections/s | %.1f polls/s | %.2f ms per poll |\n",
        quiet, static_cast<double>(accepted) / elapsed, static_cast<double>(polls) / elapsed,
        polls > 0 ? inPoll / static_cast<double>(polls) * 1e3 : 0.0);
}

void pending_connects(int count, double duration) {
    raise_descriptor_limit();
    int listener = listen_loopback(0);
    if (listener < 0) {
        std::printf("connects: no listener\n");
        return;
    }
    const std::uint16_t port = bound_port(listener);
    // Fills the backlog: further handshakes are not answered.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = loopback(port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    RavlinSettings s;
    s.reliable = true;
    s.accepting = false;
    s.debug = false;
    ISocketManager* mgr = CreateRavlin(&s);
    std::vector<ISocket*> sockets;
    const double cpu0 = thread_cpu_seconds();
    for (int i = 0; i < count; ++i) {
        ISocket* sock = nullptr;
        if (ConnectRavlin(mgr, "127.0.0.1", port, 600.0, &sock) == 1) sockets.push_back(sock);
    }
    const double connectCpu = thread_cpu_seconds() - cpu0;
    ISocket* active[64];
    long polls = 0;
    const double cpu1 = thread_cpu_seconds();
    const auto start = Clock::now();
    while (seconds_since(start) < duration) {
        mgr->poll(0.01, active, 64);
        ++polls;
    }
    const double share = (thread_cpu_seconds() - cpu1) / seconds_since(start);
    for (ISocket* p : sockets) delete p;
    mgr->dispose();
    for (int fd : fillers) ::close(fd);
    ::close(listener);
    std::printf(
        "| %d connects under way | %.1f %% of a core | %.1f polls/s | %.3f s for the connects |\n",
        static_cast<int>(sockets.size()), share * 100.0, static_cast<double>(polls) / duration,
        connectCpu);
}

}  // namespace
}  // namespace ravlin::bench

int main(int argc, char** argv) {
    const double duration = argc > 1 ? std::atof(argv[1]) : 3.0;
    ravlin::bench::reset_storm(0, duration);
    ravlin::bench::reset_storm(2000, duration);
    ravlin::bench::pending_connects(5000, duration);
    return 0;
}
