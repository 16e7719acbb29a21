// Test helpers: a local port that is free for both TCP and UDP right now, found by
// binding 127.0.0.1 port 0 and reading back what the system chose; and whether
// this machine has an IPv6 loopback (::1) to test over.
#ifndef RAVLIN_TEST_FREE_PORT_H
#define RAVLIN_TEST_FREE_PORT_H

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ravlin::test {

namespace detail {
#if defined(_WIN32)
using RawSocket = SOCKET;
inline bool valid(RawSocket s) {
    return s != INVALID_SOCKET;
}
inline void close_raw(RawSocket s) {
    ::closesocket(s);
}
inline void start_sockets() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
#else
using RawSocket = int;
inline bool valid(RawSocket s) {
    return s >= 0;
}
inline void close_raw(RawSocket s) {
    ::close(s);
}
inline void start_sockets() {}
#endif

// Binds a socket of the given type to 127.0.0.1:port; returns the bound port or 0.
inline unsigned short bind_probe(int type, unsigned short port) {
    RawSocket s = ::socket(AF_INET, type, 0);
    if (!valid(s)) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned short bound = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socklen_t len = sizeof address;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &len) == 0) {
            bound = ntohs(address.sin_port);
        }
    }
    close_raw(s);
    return bound;
}

// Binds a dual-stack IPv6 socket of the given type to the any-address and
// `port`, as a manager's own socket is bound; returns the bound port or 0.
inline unsigned short bind_dual_stack_probe(int type, unsigned short port) {
    RawSocket s = ::socket(AF_INET6, type, 0);
    if (!valid(s)) return 0;
    int off = 0;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    unsigned short bound = 0;
    if (::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                     sizeof off) == 0 &&
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socklen_t len = sizeof address;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &len) == 0) {
            bound = ntohs(address.sin6_port);
        }
    }
    close_raw(s);
    return bound;
}
}  // namespace detail

// True where a socket can be bound to ::1; tests over IPv6 skip without it.
inline bool ipv6_loopback_available() {
    detail::start_sockets();
    static const bool available = [] {
        detail::RawSocket s = ::socket(AF_INET6, SOCK_DGRAM, 0);
        if (!detail::valid(s)) return false;
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        detail::close_raw(s);
        return bound;
    }();
    return available;
}

// The reason a test over IPv6 gives when it skips.
inline constexpr const char* kNoIpv6Loopback = "this machine has no IPv6 loopback (::1)";

// A port the system just handed out for TCP and that UDP can bind too, also as
// a dual-stack socket (which a manager's own socket is where there is IPv6);
// 0 if none was found in a few tries.
inline unsigned short free_port_for_both() {
    detail::start_sockets();
    for (int attempt = 0; attempt < 20; ++attempt) {
        unsigned short port = detail::bind_probe(SOCK_STREAM, 0);
        if (port == 0 || detail::bind_probe(SOCK_DGRAM, port) != port) continue;
        if (detail::bind_dual_stack_probe(SOCK_STREAM, 0) == 0) return port;  // no IPv6
        if (detail::bind_dual_stack_probe(SOCK_STREAM, port) == port &&
            detail::bind_dual_stack_probe(SOCK_DGRAM, port) == port) {
            return port;
        }
    }
    return 0;
}

}  // namespace ravlin::test

#endif
