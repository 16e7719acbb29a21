// A server that tells the family and port of each peer it accepts, IPv4 or IPv6.
#include <cstdio>

#include <ravlin/ravlin.h>

// [address]
// address() knows IPv4 peers only; the full address tells both families apart.
void print_peer(ISocket* peer) {
    sockaddr_storage address;
    if (GetRavlinSocketAddress(peer, &address) != 1) return;
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        std::printf("IPv6 peer, port %u\n", static_cast<unsigned>(ntohs(v6->sin6_port)));
    } else {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        std::printf("IPv4 peer, port %u\n", static_cast<unsigned>(ntohs(v4->sin_port)));
    }
}
// [/address]

int main() {
    RavlinSettings settings;
    settings.accepting = true;
    settings.port = 4000;  // taken by IPv4 and IPv6 peers alike
    ISocketManager* manager = CreateRavlin(&settings);
    if (!manager) return 1;
    ISocket* unused[1];
    for (int i = 0; i < 10; ++i) {
        manager->poll(0.01, unused, 1);
        ISocket* peer = nullptr;
        while (manager->accept(&peer, 1) == 1) {
            print_peer(peer);
            delete peer;
        }
    }
    manager->dispose();
}
