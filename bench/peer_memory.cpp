// Heap bytes per peer of an accepting host with the limits 1400/4000/50: many
// plain peers connect over loopback (UDP: a hello datagram; TCP: a connection),
// the host accepts every one, each peer sends one message and the host takes
// it out, then the host sends each peer one message. Prints, for UDP and TCP,
// the heap in use per peer at each step (idle: nothing queued), and what is
// left per peer once the host deleted every socket.
#include <malloc.h>
#include <ravlin/ravlin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "compare_posix.h"

namespace ravlin::bench {
namespace {

// Bytes of the heap in use: small blocks and the large blocks that are mapped apart.
double heap_in_use() {
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
}

struct Figures {
    double accepted = 0;  // idle after accept (UDP: the hello was its only datagram)
    double heard = 0;     // idle after one message from the peer, taken out
    double answered = 0;  // idle after one message to the peer, sent
    double left = 0;      // after every socket was deleted
};

ISocketManager* open_host(bool reliable) {
    RavlinSettings s;
    s.reliable = reliable;
    s.accepting = true;
    s.debug = false;
    s.maxMessageSize = 1400;
    s.queueSize = 4000;
    s.maxMessageCount = 50;
    s.peerTimeout = 0;
    s.keepAliveInterval = 0;
    s.port = free_port(reliable ? SOCK_STREAM : SOCK_DGRAM);
    ISocketManager* mgr = CreateRavlin(&s);
    if (mgr != nullptr) SetRavlinOption(mgr, RO_maxPending, 1048576);
    return mgr;
}

// Polls and accepts until `want` peers are handed out or 0.3 s pass (a hello may be lost).
void accept_all(ISocketManager* mgr, std::vector<ISocket*>& peers, std::size_t want) {
    std::vector<ISocket*> active(64);
    std::vector<ISocket*> taken(256);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (peers.size() < want && std::chrono::steady_clock::now() < end) {
        mgr->poll(0.001, active.data(), 64);
        int n;
        while ((n = mgr->accept(taken.data(), 256)) > 0)
            peers.insert(peers.end(), taken.begin(), taken.begin() + n);
    }
}

// Polls until every peer's message was taken out, or five seconds pass.
void take_all(ISocketManager* mgr, const std::vector<ISocket*>& peers) {
    std::vector<ISocket*> active(64);
    std::vector<bool> heard(peers.size(), false);
    std::size_t left = peers.size();
    unsigned char message[1400];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (left > 0 && std::chrono::steady_clock::now() < end) {
        mgr->poll(0.001, active.data(), 64);
        for (std::size_t i = 0; i < peers.size(); ++i) {
            while (peers[i]->get_message(message, sizeof message) >= 0) {
                if (!heard[i]) {
                    heard[i] = true;
                    --left;
                }
            }
        }
    }
}

Figures measure(bool reliable, int count) {
    Figures f;
    ISocketManager* mgr = open_host(reliable);
    if (mgr == nullptr) return f;
    const std::uint16_t port = GetRavlinLocalPort(mgr);
    std::vector<ISocket*> active(64);
    mgr->poll(0.0, active.data(), 64);
    const double base = heap_in_use();
    std::vector<int> clients;
    std::vector<ISocket*> peers;
    const unsigned char framed[10] = {0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < count; ++i) {
        int fd = connect_loopback(reliable ? SOCK_STREAM : SOCK_DGRAM, port);
        if (fd < 0) break;
        clients.push_back(fd);
        if (!reliable) ::send(fd, framed, 0, 0);  // the hello
        // Accepted in batches, so that few hellos overflow the system's buffer.
        if (clients.size() % 20 == 0) accept_all(mgr, peers, clients.size());
    }
    accept_all(mgr, peers, clients.size());
    if (!reliable) {
        // A client whose hello was lost got no answer and is no peer: it sends nothing more.
        std::vector<int> answered;
        for (int fd : clients) {
            unsigned char answer[16];
            if (::recv(fd, answer, sizeof answer, MSG_DONTWAIT) >= 0) {
                answered.push_back(fd);
            } else {
                ::close(fd);
            }
        }
        clients.swap(answered);
    }
    const double n = static_cast<double>(peers.size());
    if (peers.empty()) return f;
    f.accepted = (heap_in_use() - base) / n;

    for (int fd : clients) {
        if (reliable) {
            send_all(fd, framed, sizeof framed);
        } else {
            ::send(fd, framed + 2, 8, 0);
        }
    }
    take_all(mgr, peers);
    f.heard = (heap_in_use() - base) / n;

    for (ISocket* p : peers) p->put_message(framed + 2, 8);
    // Each poll sends for at most 64 peers: polled until one finds nothing to do.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mgr->poll(0.001, active.data(), 64) > 0 && std::chrono::steady_clock::now() < end) {
    }
    f.answered = (heap_in_use() - base) / n;

    for (ISocket* p : peers) delete p;
    mgr->poll(0.0, active.data(), 64);
    f.left = (heap_in_use() - base) / n;
    for (int fd : clients) ::close(fd);
    mgr->dispose();
    std::printf("%-4s %6d peers: %8.0f %8.0f %8.0f %8.0f\n", reliable ? "TCP" : "UDP",
                static_cast<int>(peers.size()), f.accepted, f.heard, f.answered, f.left);
    return f;
}

}  // namespace
}  // namespace ravlin::bench

int main(int argc, char** argv) {
    using namespace ravlin::bench;
    const int udp = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int tcp = argc > 2 ? std::atoi(argv[2]) : 5000;
    raise_descriptor_limit();
    std::printf("Heap bytes per peer, limits 1400/4000/50\n");
    std::printf("%-17s %8s %8s %8s %8s\n", "", "accepted", "heard", "answered", "deleted");
    measure(false, udp);
    measure(true, tcp);
    return 0;
}
