// A small Ravlin host that sends every message it receives straight back.
//
//   ravlin-echo-host tcp|udp PORT [SECONDS]
//
// It accepts peers on PORT, prints "ready" once it listens, and stops when a
// peer sends the message "stop" or after SECONDS (default 30).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ravlin/ravlin.h>

namespace {

struct SocketDelete {
    void operator()(ISocket* s) const { delete s; }
};
using Peer = std::unique_ptr<ISocket, SocketDelete>;

// Echoes what the peer sent; returns false once it asked the host to stop. A
// message is taken only while its reply fits (the largest one the peer may
// send), so none is lost; the rest waits until the peer is listed again.
bool echo(ISocket* s, unsigned largest) {
    std::vector<char> message(65536);
    bool goOn = true;
    for (int n; CanPutRavlinMessage(s, largest) == 1 &&
                (n = s->get_message(message.data(), message.size())) >= 0;) {
        if (std::string(message.data(), n) == "stop") goOn = false;
        s->put_message(message.data(), static_cast<unsigned>(n));
    }
    return goOn;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "tcp") != 0 && std::strcmp(argv[1], "udp") != 0)) {
        std::fprintf(stderr, "usage: %s tcp|udp PORT [SECONDS]\n", argv[0]);
        return 2;
    }
    RavlinSettings settings;
    settings.reliable = std::strcmp(argv[1], "tcp") == 0;
    settings.accepting = true;
    settings.debug = false;
    settings.port = static_cast<unsigned short>(std::atoi(argv[2]));
    const double seconds = argc > 3 ? std::atof(argv[3]) : 30.0;
    ISocketManager* mgr = CreateRavlin(&settings);
    if (mgr == nullptr) return 1;
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<Peer> peers;
    ISocket* active[64];
    bool running = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (running && std::chrono::steady_clock::now() < end) {
        mgr->poll(0.05, active, 64);
        ISocket* fresh[16];
        for (int k; (k = mgr->accept(fresh, 16)) > 0;) {
            for (int i = 0; i < k; ++i) peers.emplace_back(fresh[i]);
        }
        // Every peer, not only the active ones: a UDP peer's first messages
        // wait in its socket until it is accepted, without marking it active.
        for (Peer& p : peers) running = echo(p.get(), settings.maxMessageSize) && running;
        peers.erase(std::remove_if(peers.begin(), peers.end(),
                                   [](const Peer& p) { return p->is_closed(); }),
                    peers.end());
    }
    mgr->poll(0.1, active, 64);  // lets the last echoes leave
    peers.clear();
    mgr->dispose();
    return 0;
}
