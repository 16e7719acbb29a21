// A host with many quiet peers and both intervals on, as a game server runs:
// keep-alives every second, a peer time-out of three seconds, each peer sending
// one keep-alive a second. Prints, per row, the host's share of one core while
// it polls every 10 ms, a busy peer's echo round trip (and its ratio to the
// same host with no other peers), and what one poll(0) costs.
#include <ravlin/ravlin.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "compare_common.h"
#include "compare_posix.h"

namespace ravlin::bench {
namespace {

constexpr double kMeasureSeconds = 5.0;
constexpr int kPollCalls = 2000;
constexpr int kSlices = 100;  // the quiet peers send in 100 slices, one every 10 ms

// User time of the calling thread: the library's own share of the host's CPU,
// without the system calls (whose cost on loopback includes the peer's side).
double thread_user_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) * 1e-6;
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Row {
    const char* transport;
    int peers;
    double cpuShare = 0.0;
    double userShare = 0.0;
    double rttMedianUs = 0.0;
    double usPerPoll = 0.0;
    std::size_t closed = 0;  // quiet peers the host timed out: there should be none
    bool ok = false;
};

class Host {
  public:
    Host(bool tcp) : tcp_(tcp) {
        RavlinSettings s;
        s.reliable = tcp;
        s.accepting = true;
        s.debug = false;
        s.port = free_port(tcp ? SOCK_STREAM : SOCK_DGRAM);
        s.keepAliveInterval = 1.0;
        s.peerTimeout = 3.0;
        port_ = s.port;
        mgr_ = CreateRavlin(&s);
    }
    ~Host() {
        for (ISocket* p : peers_) delete p;
        if (mgr_ != nullptr) mgr_->dispose();
    }
    bool ok() const { return mgr_ != nullptr; }
    std::uint16_t port() const { return port_; }
    std::size_t peers() const { return peers_.size(); }

    // One turn of the host's loop: poll, take new peers in, echo what came.
    bool turn(double timeout) {
        int n = mgr_->poll(timeout, active_.data(), static_cast<int>(active_.size()));
        if (n < 0) return false;
        ISocket* fresh[256];
        for (int k; (k = mgr_->accept(fresh, 256)) > 0;)
            peers_.insert(peers_.end(), fresh, fresh + k);
        for (int i = 0; i < n; ++i) {
            for (int len; (len = active_[i]->get_message(in_, sizeof in_)) >= 0;)
                if (len > 0) active_[i]->put_message(in_, static_cast<unsigned>(len));
        }
        return true;
    }
    std::size_t closed() const {
        return static_cast<std::size_t>(
            std::count_if(peers_.begin(), peers_.end(), [](ISocket* p) { return p->is_closed(); }));
    }

  private:
    bool tcp_;
    std::uint16_t port_ = 0;
    ISocketManager* mgr_ = nullptr;
    std::vector<ISocket*> peers_;
    std::vector<ISocket*> active_ = std::vector<ISocket*>(4096);
    unsigned char in_[2048];
};

// Plain client sockets that send one keep-alive a second and drain what comes.
class Clients {
  public:
    ~Clients() {
        for (int fd : fds_) ::close(fd);
    }
    bool add(bool tcp, std::uint16_t port) {
        int fd = connect_loopback(tcp ? SOCK_STREAM : SOCK_DGRAM, port);
        if (fd < 0) return false;
        fds_.push_back(fd);
        // UDP: the hello that makes the host admit the peer.
        return tcp || ::send(fd, "", 0, 0) == 0;
    }
    std::size_t size() const { return fds_.size(); }
    int last() const { return fds_.back(); }
    void sweep(bool tcp) {
        for (int k = 0; k < kSlices; ++k) slice(tcp, k);
    }

    // Sends a keep-alive from one slice of the quiet peers and drains it.
    void slice(bool tcp, int k) {
        static const unsigned char empty[2] = {0, 0};
        unsigned char sink[4096];
        for (std::size_t i = static_cast<std::size_t>(k); i < fds_.size(); i += kSlices) {
            ::send(fds_[i], empty, tcp ? 2 : 0, MSG_DONTWAIT | MSG_NOSIGNAL);
            while (::recv(fds_[i], sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
        }
    }

  private:
    std::vector<int> fds_;
};

// Echo round trips of 32 bytes from the busy peer; returns the median in µs.
double round_trips(bool tcp, int fd, const std::atomic<bool>& stop) {
    std::vector<double> rtts;
    unsigned char out[2 + kSmallSize] = {0, kSmallSize};
    unsigned char in[64];
    set_receive_timeout(fd, 1.0);
    while (!stop.load()) {
        double t0 = now_seconds();
        if (tcp) {
            if (!send_all(fd, out, sizeof out)) break;
            // Skip the host's keep-alives (empty frames) until the echo.
            unsigned char head[2];
            bool got = false;
            while (!got && recv_all(fd, head, 2)) {
                int len = head[0] << 8 | head[1];
                got = len == kSmallSize && recv_all(fd, in, static_cast<std::size_t>(len));
            }
            if (!got) break;
        } else {
            if (::send(fd, out + 2, kSmallSize, 0) != kSmallSize) break;
            ssize_t n = 0;
            while ((n = ::recv(fd, in, sizeof in, 0)) == 0) {
            }
            if (n != kSmallSize) break;
        }
        rtts.push_back((now_seconds() - t0) * 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (rtts.empty()) return 0.0;
    std::sort(rtts.begin(), rtts.end());
    return rtts[rtts.size() / 2];
}

// The quiet peers, in a process of their own (each side of 10,000 connections
// needs its own descriptors): they join in paced batches, then each sends a
// keep-alive a second until the host's process ends this one.
[[noreturn]] void quiet_peers(bool tcp, std::uint16_t port, int count) {
    Clients clients;
    double lastSweep = now_seconds();
    while (clients.size() < static_cast<std::size_t>(count)) {
        for (int i = 0; i < 100 && clients.size() < static_cast<std::size_t>(count); ++i)
            if (!clients.add(tcp, port)) {
                std::perror("a quiet peer could not connect");
                ::_exit(1);
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Peers that joined early keep sending while the rest join; over UDP the
        // keep-alive also repeats the hello of a peer not admitted yet.
        if (now_seconds() - lastSweep > 0.5) {
            clients.sweep(tcp);
            lastSweep = now_seconds();
        }
    }
    for (int k = 0;; k = (k + 1) % kSlices) {
        clients.slice(tcp, k);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Row run(bool tcp, int quiet) {
    Row row{tcp ? "TCP" : "UDP", quiet};
    Host host(tcp);
    if (!host.ok()) return row;
    pid_t child = -1;
    if (quiet > 0) {
        child = ::fork();
        if (child == 0) quiet_peers(tcp, host.port(), quiet);
        if (child < 0) return row;
    }
    bool ok = true;
    double setupEnd = now_seconds() + 180.0;
    while (ok && host.peers() < static_cast<std::size_t>(quiet) && now_seconds() < setupEnd)
        ok = host.turn(0.001);
    Clients busyPeer;
    if (ok && !busyPeer.add(tcp, host.port())) {
        std::perror("the busy peer could not connect");
        ok = false;
    }
    while (ok && host.peers() < static_cast<std::size_t>(quiet + 1) && now_seconds() < setupEnd)
        ok = host.turn(0.001);
    ok = ok && host.peers() == static_cast<std::size_t>(quiet + 1);

    // Settle for a second, so every peer has sent and been sent a keep-alive.
    for (double end = now_seconds() + 1.0; ok && now_seconds() < end;) ok = host.turn(0.01);

    std::atomic<bool> rttStop{false};
    double rtt = 0.0;
    std::thread busy;
    if (ok) busy = std::thread([&] { rtt = round_trips(tcp, busyPeer.last(), rttStop); });
    const double cpu0 = thread_cpu_seconds(), user0 = thread_user_seconds(), wall0 = now_seconds();
    while (ok && now_seconds() - wall0 < kMeasureSeconds) ok = host.turn(0.01);
    row.cpuShare = (thread_cpu_seconds() - cpu0) / (now_seconds() - wall0);
    row.userShare = (thread_user_seconds() - user0) / (now_seconds() - wall0);
    rttStop = true;
    // The busy peer's last request may wait for its echo.
    for (double end = now_seconds() + 1.5; ok && now_seconds() < end;) ok = host.turn(0.01);
    if (busy.joinable()) busy.join();
    row.rttMedianUs = rtt;

    const double t0 = now_seconds();
    for (int i = 0; ok && i < kPollCalls; ++i) ok = host.turn(0.0);
    row.usPerPoll = (now_seconds() - t0) / kPollCalls * 1e6;
    row.closed = host.closed();
    row.ok = ok && rtt > 0.0;
    if (!row.ok)
        std::fprintf(stderr, "%s %d: poll %s, %zu peers of %d, %zu closed, echo %.1f us\n",
                     row.transport, quiet, ok ? "ok" : "failed", host.peers(), quiet + 1,
                     host.closed(), rtt);
    if (child > 0) {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
    }
    return row;
}

void raise_limit(rlim_t want) {
    rlimit r{want, want};
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) raise_descriptor_limit();
}

}  // namespace
}  // namespace ravlin::bench

// With arguments ("tcp 10000"), runs that one row alone.
int main(int argc, char** argv) {
    using namespace ravlin::bench;
    const std::string only = argc > 2 ? std::string(argv[1]) + " " + argv[2] : "";
    raise_limit(65536);
    struct Plan {
        bool tcp;
        int quiet;
    };
    const Plan plans[] = {{true, 0},  {true, 10},  {true, 10000},
                          {false, 0}, {false, 10}, {false, 15000}};
    std::printf(
        "| transport | quiet peers | host CPU (share of a core) | of which user | busy echo median "
        "µs | "
        "x no other peers | µs per poll(0) | quiet peers timed out |\n"
        "|---|---|---|---|---|---|---|---|\n");
    double base[2] = {0.0, 0.0};
    for (const Plan& p : plans) {
        if (!only.empty() && only != std::string(p.tcp ? "tcp " : "udp ") + std::to_string(p.quiet))
            continue;
        Row r = run(p.tcp, p.quiet);
        if (!r.ok) {
            std::printf("| %s | %d | failed | | | | | |\n", r.transport, r.peers);
            continue;
        }
        double& b = base[p.tcp ? 0 : 1];
        if (p.quiet == 0) b = r.rttMedianUs;
        std::printf("| %s | %d | %.3f | %.3f | %.1f | %.2f | %.2f | %zu |\n", r.transport, r.peers,
                    r.cpuShare, r.userShare, r.rttMedianUs, b > 0 ? r.rttMedianUs / b : 0.0,
                    r.usPerPoll, r.closed);
        std::fflush(stdout);
    }
    return 0;
}
