// Loopback addresses and blocking connects for tests, on top of the platform
// layer's general calls: the library itself never binds to loopback.
#ifndef RAVLIN_TEST_PLATFORM_LOOPBACK_H
#define RAVLIN_TEST_PLATFORM_LOOPBACK_H

#include <cstdint>

#include "platform/platform.h"

namespace ravlin::test {

// The IPv4 socket address of 127.0.0.1 and `port` (host order).
inline sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(0x7F000001u);
    return address;
}

// The IPv6 socket address of ::1 and `port` (host order).
inline sockaddr_in6 ipv6_loopback_address(std::uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    reinterpret_cast<unsigned char*>(&address.sin6_addr)[15] = 1;
    return address;
}

// Binds to 127.0.0.1 (or ::1) only, so a test's peers stay on this machine.
inline bool bind_loopback(platform::Handle h, std::uint16_t port, int family = AF_INET) {
    if (family == AF_INET6) return platform::bind(h, ipv6_loopback_address(port));
    return platform::bind(h, loopback_address(port));
}

// A connect on a blocking socket: true once connected.
inline bool connect(platform::Handle h, const platform::Address& peer) {
    return platform::connect_start(h, peer) == 1;
}

}  // namespace ravlin::test

#endif
