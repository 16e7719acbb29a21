// What one poll costs as the number of peers grows: N connected but idle TCP
// peers plus one busy peer that sends a 32-byte message before every poll.
// Ravlin runs twice: with both intervals off, and with keep-alives every second
// and a peer time-out of a minute (scale_timers_N), which a host would set.
// Ravlin's accepting manager against a plain poll(2) loop over the same kind
// of descriptors. Only the servicing step is timed (poll, then taking the
// message), not the client's send.
#include <ravlin/ravlin.h>

#include <string>
#include <vector>

#include "compare_common.h"
#include "compare_posix.h"

namespace ravlin::bench {
namespace {

constexpr int kPeerCounts[] = {10, 100, 1000, 5000};
constexpr int kRounds = 1000;
constexpr int kFrame = 2 + kSmallSize;

class Clients {
  public:
    ~Clients() {
        for (int fd : fds_) ::close(fd);
    }
    bool connect(std::uint16_t port) {
        int fd = connect_loopback(SOCK_STREAM, port);
        if (fd < 0) return false;
        fds_.push_back(fd);
        return true;
    }
    std::size_t size() const { return fds_.size(); }
    int busy() const { return fds_.back(); }
    bool send(const Payload& payload, std::uint32_t seq) const {
        unsigned char frame[kFrame] = {0, kSmallSize};
        payload.fill(frame + 2, kSmallSize, seq);
        return send_all(busy(), frame, sizeof frame);
    }

  private:
    std::vector<int> fds_;
};

void report(const std::string& bench, const char* contender, double seconds, long polls) {
    result(bench, contender, "us_per_poll", seconds / static_cast<double>(polls) * 1e6);
}

void ravlin_scale(int peers, bool timers) {
    const std::string bench = (timers ? "scale_timers_" : "scale_") + std::to_string(peers);
    if (!selected(bench, "ravlin")) return;
    Payload payload;
    RavlinSettings s;
    if (timers) {
        s.keepAliveInterval = 1.0;
        s.peerTimeout = 60.0;
    }
    s.port = free_port(SOCK_STREAM);
    s.accepting = true;
    s.debug = false;
    ISocketManager* mgr = CreateRavlin(&s);
    if (mgr == nullptr) return failure(bench, "ravlin", "no manager");
    const int maxActive = peers + 1;
    std::vector<ISocket*> active(static_cast<std::size_t>(maxActive));
    std::vector<ISocket*> sockets;
    Clients clients;
    // Connect in small batches and take each batch in, so the backlog never fills.
    Deadline deadline;
    bool ok = true;
    while (ok && clients.size() < static_cast<std::size_t>(maxActive) && !deadline.passed()) {
        for (int i = 0; i < 50 && clients.size() < static_cast<std::size_t>(maxActive); ++i)
            ok = clients.connect(s.port);
        while (ok && sockets.size() < clients.size() && !deadline.passed()) {
            mgr->poll(0.0, active.data(), maxActive);
            ISocket* taken[64];
            int n = mgr->accept(taken, 64);
            sockets.insert(sockets.end(), taken, taken + n);
        }
    }
    ISocket* busy = nullptr;
    std::uint16_t busyPort = bound_port(clients.busy());
    for (ISocket* socket : sockets)
        if (ntohs(socket->address().sin_port) == busyPort) busy = socket;
    ok = ok && busy != nullptr;

    double seconds = 0.0;
    long polls = 0;
    unsigned char in[2048];
    for (int round = 0; ok && round < kRounds; ++round) {
        ok = clients.send(payload, static_cast<std::uint32_t>(round));
        int n = -1;
        double t0 = now_seconds();
        while (ok && n < 0 && !deadline.passed()) {
            ok = mgr->poll(0.0, active.data(), maxActive) >= 0;
            ++polls;
            n = busy->get_message(in, sizeof in);
        }
        seconds += now_seconds() - t0;
        ok = ok && payload.check(in, n, kSmallSize, static_cast<std::uint32_t>(round));
    }
    for (ISocket* socket : sockets) delete socket;
    mgr->dispose();
    if (!ok) return failure(bench, "ravlin", "lost or bad data");
    report(bench, "ravlin", seconds, polls);
}

void plain_scale(int peers) {
    const std::string bench = "scale_" + std::to_string(peers);
    if (!selected(bench, "plain")) return;
    Payload payload;
    int listener = listen_loopback(128);
    std::uint16_t port = bound_port(listener);
    Clients clients;
    std::vector<pollfd> fds;
    bool ok = listener >= 0;
    while (ok && clients.size() < static_cast<std::size_t>(peers + 1)) {
        ok = clients.connect(port);
        int fd = ok ? ::accept(listener, nullptr, nullptr) : -1;
        ok = fd >= 0;
        if (ok) fds.push_back(pollfd{fd, POLLIN, 0});
    }
    double seconds = 0.0;
    long polls = 0;
    Deadline deadline;
    unsigned char in[2048];
    for (int round = 0; ok && round < kRounds; ++round) {
        ok = clients.send(payload, static_cast<std::uint32_t>(round));
        int got = -1;
        double t0 = now_seconds();
        while (ok && got < 0 && !deadline.passed()) {
            int ready = ::poll(fds.data(), fds.size(), 0);
            ++polls;
            ok = ready >= 0;
            for (std::size_t i = 0; ok && ready > 0 && i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                --ready;
                ssize_t n = ::recv(fds[i].fd, in, sizeof in, 0);
                ok = n == kFrame && in[0] == 0 && in[1] == kSmallSize;
                got = static_cast<int>(n) - 2;
            }
        }
        seconds += now_seconds() - t0;
        ok = ok && payload.check(in + 2, got, kSmallSize, static_cast<std::uint32_t>(round));
    }
    for (const pollfd& p : fds) ::close(p.fd);
    if (listener >= 0) ::close(listener);
    if (!ok) return failure(bench, "plain", "lost or bad data");
    report(bench, "plain", seconds, polls);
    // Plain poll(2) has no timers to keep: the same figure stands beside both runs.
    report("scale_timers_" + std::to_string(peers), "plain", seconds, polls);
}

}  // namespace
}  // namespace ravlin::bench

int main(int argc, char** argv) {
    using namespace ravlin::bench;
    select_from(argc, argv);
    rlim_t limit = raise_descriptor_limit();
    for (int peers : kPeerCounts) {
        // Each run holds both ends of every connection, and a little to spare.
        if (limit < static_cast<rlim_t>(2 * peers + 64)) {
            failure("scale_" + std::to_string(peers), "all", "descriptor limit too low");
            continue;
        }
        ravlin_scale(peers, false);
        plain_scale(peers);
        ravlin_scale(peers, true);
    }
    return 0;
}
