// An echo server: every message a peer sends comes back to it, over TCP or UDP.
//
//   ravlin-echo-server [--udp] [--once] PORT
//
// PORT 0 lets the system choose one; the server prints the port it listens on.
// --once stops the server when its last peer has gone (a TCP peer closes; a
// UDP peer goes silent and times out).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <ravlin/ravlin.h>

int main(int argc, char** argv) {
    bool udp = false;
    bool once = false;
    int port = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--udp") == 0) {
            udp = true;
        } else if (std::strcmp(argv[i], "--once") == 0) {
            once = true;
        } else {
            char* end = nullptr;
            long value = std::strtol(argv[i], &end, 10);
            port = *argv[i] != '\0' && *end == '\0' && value >= 0 && value <= 65535
                       ? static_cast<int>(value)
                       : -1;
        }
    }
    if (port < 0 || port > 65535) {
        std::fprintf(stderr, "usage: ravlin-echo-server [--udp] [--once] PORT\n");
        return 2;
    }

    RavlinSettings settings;
    settings.reliable = !udp;
    settings.accepting = true;
    settings.port = static_cast<unsigned short>(port);
    settings.debug = false;
    settings.keepAliveInterval = 0.5;
    settings.peerTimeout = 2.0;  // how a UDP peer that went away is noticed
    ISocketManager* manager = CreateRavlin(&settings);
    if (manager == nullptr) {
        std::fprintf(stderr, "cannot listen on port %d\n", port);
        return 1;
    }
    std::printf("echo server listening on port %u (%s)\n", GetRavlinLocalPort(manager),
                udp ? "UDP" : "TCP");
    std::fflush(stdout);

    std::vector<std::unique_ptr<ISocket>> peers;  // the host owns its sockets
    bool hadPeers = false;
    while (!(once && hadPeers && peers.empty())) {
        ISocket* ready[32];
        int count = manager->poll(0.05, ready, 32);
        std::vector<ISocket*> work(ready, ready + (count > 0 ? count : 0));
        // A UDP peer's first messages wait in its queue until it is accepted.
        ISocket* fresh[8];
        for (int i = 0, n = manager->accept(fresh, 8); i < n; ++i) {
            peers.emplace_back(fresh[i]);
            work.push_back(fresh[i]);
            hadPeers = true;
        }
        for (ISocket* socket : work) {
            char message[1400];
            // A message is taken only while its reply fits, so no reply is lost;
            // the rest waits until poll lists the peer again.
            for (int len; CanPutRavlinMessage(socket, sizeof message) == 1 &&
                          (len = socket->get_message(message, sizeof message)) >= 0;) {
                if (len > 0) socket->put_message(message, static_cast<unsigned>(len));
            }
        }
        for (auto it = peers.begin(); it != peers.end();) {
            it = (*it)->is_closed() ? peers.erase(it) : it + 1;  // erasing deletes the socket
        }
    }
    manager->dispose();
    std::printf("echo server: last peer gone\n");
    return 0;
}
