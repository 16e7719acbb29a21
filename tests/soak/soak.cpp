// The soak: plain TCP and UDP peers that connect, exchange, stall, vanish and
// come back in random order against one accepting Ravlin manager of each kind,
// which echoes every message. Each peer checks every echo (order and bytes) and,
// when it stays to the end of its session, their count; the host checks the
// order and bytes of what each of its sockets receives. At the end every peer is
// gone, and the host's descriptors and resident memory must be back near where
// they started.
//
//   ravlin_soak [--seconds N] [--peers N] [--seed N]
//
// POSIX only: the peers are plain sockets, the figures come from /proc.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ravlin/ravlin.h"
#include "support/process_figures.h"

namespace {

using ravlin::test::open_descriptors;
using ravlin::test::raise_descriptor_limit;
using ravlin::test::resident_bytes;

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Echoes outstanding per peer: enough to keep queues busy, few enough that no
// UDP datagram can overflow a receive buffer on loopback.
constexpr std::uint32_t kWindow = 8;
// UDP datagrams in flight over all peers at once: few enough that the host's
// receive buffer (the system's default at the least) always holds them, so
// that a slow host loop loses none and every count can be checked.
constexpr std::uint32_t kUdpInFlight = 128;
// The host times silent peers out after this; peers stall for less.
constexpr double kPeerTimeout = 4.0;
constexpr double kLongestStall = 1.5;
// An open peer that hears nothing for this long (outside a stall) is stuck.
constexpr double kStuck = 5.0;

double now() {
    static const Clock::time_point start = Clock::now();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Message `seq` of session `session`: both numbers, then bytes that follow from
// them, 8 to 207 bytes long.
Bytes message(std::uint32_t session, std::uint32_t seq) {
    const std::uint32_t mix = session * 2654435761u ^ seq * 40503u;
    Bytes m(8 + mix % 200);
    for (int i = 0; i < 4; ++i) {
        m[i] = static_cast<std::uint8_t>(session >> (24 - 8 * i));
        m[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    }
    for (std::size_t i = 8; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(mix + i * 7);
    return m;
}

std::uint32_t field(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool is_message(const std::uint8_t* data, std::size_t n, std::uint32_t session, std::uint32_t seq) {
    const Bytes want = message(session, seq);
    return n == want.size() && std::memcmp(data, want.data(), n) == 0;
}

struct Figures {
    long sessions = 0;  // sessions the peers began
    long served = 0;    // peers the host accepted
    long complete = 0;  // sessions that stayed to the end, every echo counted
    long vanished = 0;  // sessions that left in the middle
    long stalls = 0;
    long echoes = 0;    // echoes the peers checked
    long received = 0;  // messages the host checked
    long failures = 0;
};

void fail(Figures& f, const char* kind, const char* what, std::uint32_t session) {
    if (++f.failures <= 20) std::fprintf(stderr, "soak: %s session %u: %s\n", kind, session, what);
}

// ---- The host: one accepting manager, echoing every message back in order.

struct HostPeer {
    std::unique_ptr<ISocket> socket;
    bool known = false;  // the first message told its session
    std::uint32_t session = 0;
    std::uint32_t next = 0;
    std::deque<Bytes> unsent;  // echoes the outgoing queue could not take yet
};

class EchoHost {
  public:
    EchoHost(bool reliable, const char* kind) : kind_(kind) {
        RavlinSettings settings;
        settings.reliable = reliable;
        settings.accepting = true;
        settings.debug = false;
        settings.port = 0;
        settings.peerTimeout = kPeerTimeout;
        settings.errorNotify = &quiet_;
        mgr_ = CreateRavlin(&settings);
        if (mgr_ != nullptr) port_ = GetRavlinLocalPort(mgr_);
    }
    ~EchoHost() {
        peers_.clear();
        if (mgr_ != nullptr) mgr_->dispose();
    }
    bool ok() const { return mgr_ != nullptr && port_ != 0; }
    unsigned short port() const { return port_; }
    std::size_t peers() const { return peers_.size(); }

    void step(Figures& f) {
        ISocket* active[1024];
        int n = mgr_->poll(0.0, active, 1024);
        ISocket* fresh[64];
        for (int got; (got = mgr_->accept(fresh, 64)) > 0;) {
            for (int i = 0; i < got; ++i) peers_[fresh[i]].socket.reset(fresh[i]);
            // A UDP peer's first messages may have arrived before it was accepted.
            for (int i = 0; i < got; ++i) serve(fresh[i], f);
            f.served += got;
        }
        for (int i = 0; i < n; ++i) serve(active[i], f);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            ISocket* s = *it++;
            serve(s, f);
        }
        for (auto it = peers_.begin(); it != peers_.end();) {
            if (it->second.socket->is_closed()) {
                waiting_.erase(it->first);
                it = peers_.erase(it);
            } else {
                ++it;
            }
        }
    }

  private:
    struct Quiet : IErrorNotify {
        void on_error(const ErrorReport&) override {}
    };

    void serve(ISocket* s, Figures& f) {
        auto it = peers_.find(s);
        if (it == peers_.end()) return;
        HostPeer& p = it->second;
        std::uint8_t data[2048];
        // Echoes keep their order: nothing more is taken while some wait.
        while (flush(p)) {
            int n = s->get_message(data, sizeof data);
            if (n < 0) break;
            if (n == 0) continue;  // a hello again, or a keep-alive
            if (n < 8) {
                fail(f, kind_, "host got a short message", 0);
                continue;
            }
            if (!p.known) {
                p.known = true;
                p.session = field(data);
                p.next = field(data + 4);
            }
            if (!is_message(data, static_cast<std::size_t>(n), p.session, p.next)) {
                fail(f, kind_, "host got a message out of order or changed", p.session);
            }
            ++p.next;
            ++f.received;
            p.unsent.emplace_back(data, data + n);
        }
        if (p.unsent.empty()) {
            waiting_.erase(s);
        } else {
            waiting_.insert(s);
        }
    }

    // Puts waiting echoes; true once none is left.
    static bool flush(HostPeer& p) {
        while (!p.unsent.empty()) {
            const Bytes& m = p.unsent.front();
            if (p.socket->put_message(m.data(), static_cast<unsigned>(m.size())) < 0) return false;
            p.unsent.pop_front();
        }
        return true;
    }

    const char* kind_;
    Quiet quiet_;
    ISocketManager* mgr_ = nullptr;
    unsigned short port_ = 0;
    std::map<ISocket*, HostPeer> peers_;
    std::set<ISocket*> waiting_;
};

// ---- The peers: plain sockets driven by one poll(2) over all of them.

enum class State { idle, connecting, open, stalled };
enum class Fate { stay, stall, vanish };

struct Peer {
    int fd = -1;
    State state = State::idle;
    Fate fate = Fate::stay;
    double until = 0;  // idle or stalled until; UDP: next hello
    double heard = 0;  // when it last made progress
    double spoke = 0;  // when it last sent
    std::uint32_t session = 0;
    std::uint32_t sent = 0, echoed = 0, target = 0, turn = 0;  // turn: when to stall or vanish
    Bytes in, out;
};

class Peers {
  public:
    Peers(bool reliable, int count, unsigned short port, std::mt19937& rng, Figures& f)
        : reliable_(reliable),
          kind_(reliable ? "TCP" : "UDP"),
          port_(port),
          rng_(rng),
          f_(f),
          peers_(static_cast<std::size_t>(count)) {
        for (Peer& p : peers_) p.until = uniform(0.0, 2.0);  // arrive in random order
    }
    ~Peers() { stop(); }

    void add_waits(std::vector<pollfd>& fds, std::vector<Peer*>& owners) {
        for (Peer& p : peers_) {
            if (p.fd < 0 || p.state == State::stalled) continue;
            short events = POLLIN;
            if (p.state == State::connecting && reliable_) events = POLLOUT;
            if (p.state == State::open && !p.out.empty()) events |= POLLOUT;
            fds.push_back(pollfd{p.fd, events, 0});
            owners.push_back(&p);
        }
    }

    void handle(Peer& p, short revents) {
        if (p.state == State::connecting && reliable_) {
            int error = 0;
            socklen_t len = sizeof error;
            getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0) return end(p, "connect failed");
            p.state = State::open;
            p.heard = now();
            return;
        }
        if (revents & (POLLIN | POLLHUP | POLLERR)) receive(p);
        if (p.fd >= 0 && p.state == State::open && (revents & POLLOUT)) send_out(p);
    }

    // Time-driven steps: arrivals, stalls that end, hellos to repeat, new messages.
    // Each call starts one peer further on, so that the UDP budget goes round.
    void tick(bool arriving) {
        const double t = now();
        start_ = (start_ + 1) % peers_.size();
        for (std::size_t i = 0; i < peers_.size(); ++i) {
            Peer& p = peers_[(start_ + i) % peers_.size()];
            // Waiting for its share of the budget is not being stuck.
            const bool waiting = p.state == State::connecting || p.sent > p.echoed;
            if (p.fd >= 0 && p.state != State::stalled && waiting && t - p.heard > kStuck) {
                end(p, "no progress for 5 s");
                continue;
            }
            if (p.state == State::idle && arriving && t >= p.until) begin(p);
            if (p.state == State::stalled && t >= p.until) {
                p.state = State::open;
                p.heard = t;
            }
            if (p.state == State::connecting && !reliable_ && t >= p.until) hello(p);
            if (p.state == State::open) produce(p);
        }
    }

    // Closes every peer; sessions cut short here count as vanished.
    void stop() {
        for (Peer& p : peers_) {
            if (p.fd >= 0) {
                ++f_.vanished;
                close_peer(p, false);
            }
        }
    }

  private:
    double uniform(double a, double b) {
        return std::uniform_real_distribution<double>(a, b)(rng_);
    }
    std::uint32_t pick(std::uint32_t a, std::uint32_t b) {
        return std::uniform_int_distribution<std::uint32_t>(a, b)(rng_);
    }

    void begin(Peer& p) {
        p.fd = open_socket();
        if (p.fd < 0) return fail(f_, kind_, "no socket for a peer", 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(p.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
            errno != EINPROGRESS) {
            return end(p, "connect failed at once");
        }
        p.session = nextSession_++;
        p.sent = p.echoed = 0;
        p.in.clear();
        p.out.clear();
        p.target = pick(10, 200);
        const std::uint32_t roll = pick(0, 99);
        p.fate = roll < 60 ? Fate::stay : roll < 80 ? Fate::stall : Fate::vanish;
        p.turn = pick(1, p.target - 1);
        p.state = State::connecting;
        p.until = 0;
        p.heard = p.spoke = now();
        ++f_.sessions;
    }

    // A UDP peer is known to the host by its address and port only, so a new
    // peer must not take a port whose last peer the host may still hold (until
    // its time-out); the system's pick is refused until then.
    int open_socket() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            int fd = ::socket(AF_INET, (reliable_ ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK, 0);
            if (fd < 0 || reliable_) return fd;
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof local;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
                auto cooling = cooling_.find(local.sin_port);
                if (cooling == cooling_.end() || cooling->second < now()) return fd;
            }
            ::close(fd);
        }
        return -1;
    }

    void hello(Peer& p) {
        ::send(p.fd, "", 0, 0);
        p.until = now() + 0.3;
    }

    void produce(Peer& p) {
        if (p.fate == Fate::vanish && p.sent >= p.turn) {
            ++f_.vanished;
            return close_peer(p, pick(0, 1) == 1);
        }
        if (p.fate == Fate::stall && p.sent >= p.turn) {
            p.fate = Fate::stay;
            p.state = State::stalled;
            p.until = now() + uniform(0.1, kLongestStall);
            ++f_.stalls;
            return;
        }
        while (p.sent < p.target && p.sent - p.echoed < kWindow &&
               (reliable_ || inFlight_ < kUdpInFlight)) {
            Bytes m = message(p.session, p.sent++);
            ++inFlight_;
            p.spoke = now();
            if (!reliable_) {
                if (::send(p.fd, m.data(), m.size(), 0) != static_cast<long>(m.size())) {
                    return end(p, "a datagram could not be sent");
                }
                continue;
            }
            p.out.push_back(static_cast<std::uint8_t>(m.size() >> 8));
            p.out.push_back(static_cast<std::uint8_t>(m.size()));
            p.out.insert(p.out.end(), m.begin(), m.end());
        }
        if (reliable_ && !p.out.empty()) send_out(p);
        // A UDP peer waiting for its share of the budget keeps itself alive, as
        // a Ravlin peer's keep-alives would: the host times silent peers out.
        if (!reliable_ && p.fd >= 0 && now() - p.spoke > 1.0) {
            ::send(p.fd, "", 0, 0);
            p.spoke = now();
        }
    }

    void send_out(Peer& p) {
        long n = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
        if (n > 0) p.out.erase(p.out.begin(), p.out.begin() + n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) end(p, "the host closed a peer");
    }

    void receive(Peer& p) {
        std::uint8_t data[4096];
        for (;;) {
            long n = ::recv(p.fd, data, sizeof data, 0);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                return end(p, "the host reset a peer");
            }
            if (!reliable_) {
                if (p.state == State::connecting) {
                    p.state = State::open;  // the answer
                    p.heard = now();
                }
                if (n > 0) echo(p, data, static_cast<std::size_t>(n));
                if (p.fd < 0) return;
                continue;
            }
            if (n == 0) return end(p, "the host closed a peer");
            p.in.insert(p.in.end(), data, data + n);
            std::size_t at = 0;
            while (p.fd >= 0 && p.in.size() - at >= 2) {
                std::size_t len = std::size_t{p.in[at]} << 8 | p.in[at + 1];
                if (p.in.size() - at - 2 < len) break;
                if (len > 0) echo(p, p.in.data() + at + 2, len);
                at += 2 + len;
            }
            if (p.fd < 0) return;
            p.in.erase(p.in.begin(), p.in.begin() + static_cast<long>(at));
        }
    }

    void echo(Peer& p, const std::uint8_t* data, std::size_t n) {
        if (!is_message(data, n, p.session, p.echoed)) {
            return end(p, "an echo out of order or changed");
        }
        ++p.echoed;
        --inFlight_;
        ++f_.echoes;
        p.heard = now();
        if (p.echoed == p.target) {
            ++f_.complete;
            close_peer(p, false);
        }
    }

    void end(Peer& p, const char* what) {
        fail(f_, kind_, what, p.session);
        close_peer(p, false);
    }

    void close_peer(Peer& p, bool reset) {
        if (reset) {
            linger now{1, 0};
            setsockopt(p.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        if (p.fd >= 0 && !reliable_) {
            sockaddr_in local{};
            socklen_t len = sizeof local;
            if (::getsockname(p.fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
                cooling_[local.sin_port] = now() + kPeerTimeout + 2.0;
            }
        }
        if (p.fd >= 0) ::close(p.fd);
        inFlight_ -= p.sent - p.echoed;
        p.sent = p.echoed = 0;
        p.fd = -1;
        p.state = State::idle;
        p.until = now() + uniform(0.05, 1.0);
    }

    bool reliable_;
    const char* kind_;
    unsigned short port_;
    std::mt19937& rng_;
    Figures& f_;
    std::vector<Peer> peers_;
    std::uint32_t nextSession_ = 1;
    std::uint32_t inFlight_ = 0;
    std::size_t start_ = 0;                    // messages sent and not echoed yet, over all peers
    std::map<std::uint16_t, double> cooling_;  // UDP port -> when it may be taken again
};

// Gives freed memory back to the system, so that what is left shows what is held.
void release_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5.0;
    int count = 1000;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--seconds") seconds = std::atof(argv[i + 1]);
        if (name == "--peers") count = std::atoi(argv[i + 1]);
        if (name == "--seed") seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    // Both ends of every TCP peer, one socket per UDP peer, and some to spare.
    if (!raise_descriptor_limit(static_cast<rlim_t>(3 * count + 256))) {
        std::fprintf(stderr, "soak: cannot raise the descriptor limit for %d peers\n", count);
        return 2;
    }
    std::mt19937 rng(seed);
    Figures tcp, udp;
    EchoHost tcpHost(true, "TCP"), udpHost(false, "UDP");
    if (!tcpHost.ok() || !udpHost.ok()) {
        std::fprintf(stderr, "soak: no accepting manager\n");
        return 2;
    }
    release_free_memory();
    const long startMemory = resident_bytes();
    const int startDescriptors = open_descriptors();
    long peakMemory = startMemory;
    int peakDescriptors = startDescriptors;
    {
        Peers tcpPeers(true, count, tcpHost.port(), rng, tcp);
        Peers udpPeers(false, count, udpHost.port(), rng, udp);
        std::vector<pollfd> fds;
        std::vector<Peer*> owners;
        double nextSample = 0;
        while (now() < seconds) {
            tcpPeers.tick(true);
            udpPeers.tick(true);
            fds.clear();
            owners.clear();
            tcpPeers.add_waits(fds, owners);
            const std::size_t firstUdp = fds.size();
            udpPeers.add_waits(fds, owners);
            if (::poll(fds.data(), fds.size(), 1) > 0) {
                for (std::size_t i = 0; i < fds.size(); ++i) {
                    if (fds[i].revents == 0) continue;
                    (i < firstUdp ? tcpPeers : udpPeers).handle(*owners[i], fds[i].revents);
                }
            }
            tcpHost.step(tcp);
            udpHost.step(udp);
            if (now() >= nextSample) {
                peakMemory = std::max(peakMemory, resident_bytes());
                peakDescriptors = std::max(peakDescriptors, open_descriptors());
                nextSample = now() + 0.25;
            }
        }
    }
    // Every peer is gone: the host closes its side as it finds out, the UDP
    // peers by their time-out.
    const double end = now() + kPeerTimeout + 10.0;
    while ((tcpHost.peers() > 0 || udpHost.peers() > 0) && now() < end) {
        tcpHost.step(tcp);
        udpHost.step(udp);
        usleep(2000);
    }
    release_free_memory();
    const long endMemory = resident_bytes();
    const int endDescriptors = open_descriptors();

    std::printf("\nRavlin soak: %.0f s, %d TCP and %d UDP peers, seed %u\n\n", seconds, count,
                count, seed);
    std::printf("%-5s %9s %9s %9s %9s %7s %10s %10s %9s\n", "kind", "sessions", "served",
                "complete", "vanished", "stalls", "messages", "echoes", "failures");
    for (auto [kind, f] : {std::pair<const char*, Figures*>{"TCP", &tcp}, {"UDP", &udp}}) {
        std::printf("%-5s %9ld %9ld %9ld %9ld %7ld %10ld %10ld %9ld\n", kind, f->sessions,
                    f->served, f->complete, f->vanished, f->stalls, f->received, f->echoes,
                    f->failures);
    }
    std::printf("\n%-22s %10s %10s %10s\n", "", "start", "peak", "end");
    std::printf("%-22s %10.1f %10.1f %10.1f\n", "resident memory (MB)", startMemory / 1e6,
                peakMemory / 1e6, endMemory / 1e6);
    std::printf("%-22s %10d %10d %10d\n", "descriptors", startDescriptors, peakDescriptors,
                endDescriptors);
    std::printf("%-22s %10zu %10s %10zu\n", "host peers left (TCP, UDP)", tcpHost.peers(), "",
                udpHost.peers());

    bool ok = tcp.failures == 0 && udp.failures == 0;
    ok = ok && tcp.complete > 0 && udp.complete > 0;
    ok = ok && tcpHost.peers() == 0 && udpHost.peers() == 0;
    // Near where they started: a few descriptors, and memory within what the
    // allocator keeps for itself.
    ok = ok && endDescriptors <= startDescriptors + 4;
    // AddressSanitizer keeps freed memory in quarantine, so there it shows nothing.
    ok = ok && (kSanitized || endMemory <= startMemory + 16L * 1000 * 1000);
    std::printf("\n%s\n", ok ? "soak passed" : "soak FAILED");
    return ok ? 0 : 1;
}
