// Two hostile loads on the socket layer's bookkeeping, as a table. A reset
// storm: four threads connect to an accepting host, send half a frame and reset,
// while the host polls every 50 ms; the row gives the connections taken in,
// the polls made and what one poll cost. Many connects under way: a host starts
// non-blocking connects to a listener whose backlog is full (so none finishes)
// and keeps polling; the row gives the host's share of one core. A reset storm
// beside a good peer: the same storm while a good peer asks for 1,000 echoes,
// one every 5 ms; the row gives the polls a second, the echoes back before the
// storm ends, their p99 against the good peer's quiet round trip, and what
// the host still holds two seconds after the storm (descriptors beyond those
// before it, peers open or waiting for accept besides the good one).
#include <dirent.h>
#include <ravlin/ravlin.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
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

int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// One echo request of the good peer: a frame of 8 bytes, its sequence number.
bool send_echo(int fd, std::uint32_t seq) {
    unsigned char f[10] = {0, 8};
    std::memcpy(f + 2, &seq, sizeof seq);
    return send_all(fd, f, sizeof f);
}

// Waits for a whole answer; false after 60 s without one or when the connection ends.
bool receive_echo(int fd, std::uint32_t* seq) {
    unsigned char f[10];
    std::size_t got = 0;
    for (int tries = 0; got < sizeof f && tries < 300;) {
        const ssize_t n = ::recv(fd, f + got, sizeof f - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return false;
        } else {
            ++tries;
        }
    }
    if (got < sizeof f) return false;
    std::memcpy(seq, f + 2, sizeof *seq);
    return true;
}

void storm_beside_good_peer() {
    constexpr int kEchoes = 1000;
    constexpr int kQuiet = 200;
    raise_descriptor_limit();
    RavlinSettings s;
    s.reliable = true;
    s.accepting = true;
    s.port = 0;
    s.debug = false;
    ISocketManager* mgr = CreateRavlin(&s);
    if (mgr == nullptr) {
        std::printf("storm beside a good peer: no manager\n");
        return;
    }
    const auto port = static_cast<std::uint16_t>(GetRavlinLocalPort(mgr));
    ISocket* active[64];
    ISocket* taken[64];
    std::unordered_set<ISocket*> peers;
    const int goodFd = connect_loopback(SOCK_STREAM, port);
    set_receive_timeout(goodFd, 0.2);
    ISocket* good = nullptr;
    for (int i = 0; i < 1000 && good == nullptr; ++i) {
        mgr->poll(0.01, active, 64);
        if (mgr->accept(taken, 1) == 1) good = taken[0];
    }
    if (good == nullptr) {
        std::printf("storm beside a good peer: the good peer was not accepted\n");
        mgr->dispose();
        return;
    }
    const int baseline = open_descriptors();
    // The host: echoes the good peer, deletes the others once closed.
    std::atomic<bool> hostStop{false};
    std::atomic<long> polls{0};
    std::atomic<double> longestPoll{0.0};
    std::thread host([&] {
        char data[2048];
        while (!hostStop.load()) {
            const auto before = Clock::now();
            int n = mgr->poll(0.05, active, 64);
            longestPoll = std::max(longestPoll.load(), seconds_since(before));
            polls.fetch_add(1);
            for (int k; (k = mgr->accept(taken, 64)) > 0;) peers.insert(taken, taken + k);
            for (int i = 0; i < n; ++i) {
                ISocket* p = active[i];
                if (p == good) {
                    for (int m; (m = p->get_message(data, sizeof data)) >= 0;)
                        p->put_message(data, static_cast<unsigned>(m));
                    continue;
                }
                if (peers.count(p) == 0) continue;
                while (p->get_message(data, sizeof data) >= 0) {
                }
                if (p->is_closed()) {
                    peers.erase(p);
                    delete p;
                }
            }
        }
    });
    // The quiet round trip: one echo at a time, nothing else going on.
    std::vector<double> quiet;
    for (std::uint32_t i = 0; i < kQuiet; ++i) {
        const auto t = Clock::now();
        std::uint32_t back = 0;
        if (!send_echo(goodFd, i) || !receive_echo(goodFd, &back)) break;
        quiet.push_back(seconds_since(t));
    }
    const double quietP99 = percentile(quiet, 0.99);

    std::atomic<bool> stop{false};
    std::atomic<int> running{4};
    std::atomic<long> connects{0};
    std::vector<std::thread> storm;
    for (int t = 0; t < 4; ++t) {
        storm.emplace_back([&] {
            const unsigned char half[1] = {0};  // half of a frame's length prefix
            while (!stop.load()) {
                int fd = connect_loopback(SOCK_STREAM, port);
                if (fd < 0) continue;
                send_all(fd, half, 1);
                linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(fd);
                connects.fetch_add(1);
            }
            --running;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the storm builds up
    // The echoes under the storm: sent every 5 ms whatever came back, so a
    // slow answer delays none of the others.
    std::vector<Clock::time_point> sentAt(kEchoes);
    std::vector<double> rtt;
    std::mutex rttLock;
    const long pollsBefore = polls.load();
    longestPoll = 0.0;
    const long connectsBefore = connects.load();
    const auto stormStart = Clock::now();
    std::thread receiver([&] {
        for (int got = 0; got < kEchoes;) {
            std::uint32_t seq = 0;
            if (!receive_echo(goodFd, &seq)) break;
            if (seq < kQuiet + 0u || seq >= kQuiet + 0u + kEchoes) continue;
            std::lock_guard<std::mutex> lock(rttLock);
            rtt.push_back(
                std::chrono::duration<double>(Clock::now() - sentAt[seq - kQuiet]).count());
            ++got;
        }
    });
    for (int i = 0; i < kEchoes; ++i) {
        sentAt[static_cast<std::size_t>(i)] = Clock::now();
        send_echo(goodFd, static_cast<std::uint32_t>(kQuiet + i));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The storm lasts one more second for the last answers.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double stormSeconds = seconds_since(stormStart);
    const long stormPolls = polls.load() - pollsBefore;
    const double longest = longestPoll.load();
    const long stormConnects = connects.load() - connectsBefore;
    std::vector<double> inTime;
    {
        std::lock_guard<std::mutex> lock(rttLock);
        inTime = rtt;
    }
    stop = true;
    for (auto& t : storm) t.join();
    receiver.join();
    // Two seconds for the host to learn of the last closes.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    hostStop = true;
    host.join();
    RavlinManagerInfo info{};
    info.size = sizeof info;
    GetRavlinManagerInfo(mgr, &info);
    const int held = open_descriptors() - baseline;
    const double p99 = percentile(inTime, 0.99);
    int within = 0;
    for (double r : inTime) within += r <= 2.0 * quietP99 ? 1 : 0;
    std::printf(
        "| reset storm beside a good peer | %.0f connects/s | %.1f polls/s, longest %.0f ms | %zu "
        "of %d echoes, "
        "%d within 2x | p99 %.3f ms = %.1fx quiet %.3f ms | held after: %d descriptors, %u "
        "peers |\n",
        static_cast<double>(stormConnects) / stormSeconds,
        static_cast<double>(stormPolls) / stormSeconds, longest * 1e3, inTime.size(), kEchoes,
        within, p99 * 1e3, quietP99 > 0 ? p99 / quietP99 : 0.0, quietP99 * 1e3, held,
        info.peers + info.pending - 1);
    for (ISocket* p : peers) delete p;
    delete good;
    mgr->dispose();
    ::close(goodFd);
}

}  // namespace
}  // namespace ravlin::bench

int main(int argc, char** argv) {
    const double duration = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (argc > 2 && std::strcmp(argv[2], "good") == 0) {
        ravlin::bench::storm_beside_good_peer();
        return 0;
    }
    ravlin::bench::storm_beside_good_peer();
    ravlin::bench::reset_storm(0, duration);
    ravlin::bench::reset_storm(2000, duration);
    ravlin::bench::pending_connects(5000, duration);
    return 0;
}
