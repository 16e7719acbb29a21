// The peer's full address, for hosts that speak IPv6 as well as IPv4.
#include <cstring>

#include "ravlin/host.h"
#include "socket.h"

int GetRavlinSocketAddress(ISocket* socket, sockaddr_storage* address) {
    if (socket == nullptr || address == nullptr) return -1;
    // Every ISocket the library hands out is a ravlin::Socket; its address is kept unmapped.
    const ravlin::platform::Address& peer = static_cast<ravlin::Socket*>(socket)->addr_;
    std::memset(address, 0, sizeof *address);
    std::memcpy(address, &peer, static_cast<std::size_t>(ravlin::platform::address_length(peer)));
    return 1;
}
