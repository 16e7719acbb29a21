// Socket addresses of either family: the conversions, and the bind to the
// any-address, that read the same on every platform.
#include <algorithm>
#include <cstring>

#include "platform.h"

namespace ravlin::platform {
namespace {

// ::ffff:0:0/96, the prefix of an IPv4-mapped IPv6 address.
constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

// The union is as large as its IPv6 record, so system calls are given this length instead of
// sizeof(Address). An address without a family counts as IPv4 here.
int address_length(const Address& a) {
    return a.is_ipv6() ? static_cast<int>(sizeof a.v6) : static_cast<int>(sizeof a.v4);
}

Address unmapped(const Address& a) {
    if (!a.is_ipv6() || std::memcmp(a.v6.sin6_addr.s6_addr, kMappedPrefix, 12) != 0) return a;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    // Both ports are in network order, so they are copied without conversion.
    v4.sin_port = a.v6.sin6_port;
    std::memcpy(&v4.sin_addr, a.v6.sin6_addr.s6_addr + 12, 4);
    return v4;
}

Address mapped(const Address& a) {
    if (a.family() != AF_INET) return a;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = a.v4.sin_port;
    std::memcpy(v6.sin6_addr.s6_addr, kMappedPrefix, 12);
    std::memcpy(v6.sin6_addr.s6_addr + 12, &a.v4.sin_addr, 4);
    return v6;
}

// Leaves the list unchanged for an unknown family or a record too short for its family.
void add_resolved(int family, const void* record, std::size_t length, std::uint16_t port, bool ipv6,
                  std::vector<Address>* addresses) {
    Address found;
    if (family == AF_INET && length >= sizeof found.v4) {
        std::memcpy(&found.v4, record, sizeof found.v4);
        found.v4.sin_port = htons(port);
    } else if (family == AF_INET6 && length >= sizeof found.v6) {
        std::memcpy(&found.v6, record, sizeof found.v6);
        found.v6.sin6_port = htons(port);
        // Done before the `ipv6` test below, so a mapped address still counts as IPv4 when IPv6 is
        // off.
        found = unmapped(found);
    } else {
        return;
    }
    if (found.is_ipv6() && !ipv6) return;
    // Comparing whole unions works because the Address constructors zero the bytes that an IPv4
    // record does not cover.
    auto same = [&](const Address& b) { return std::memcmp(&b, &found, sizeof found) == 0; };
    if (std::none_of(addresses->begin(), addresses->end(), same)) addresses->push_back(found);
}

// The any-address is all zero bits in both families, on every platform.
bool bind_any(Handle h, std::uint16_t port, int family) {
    if (family == AF_INET6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        return bind(h, address);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    return bind(h, address);
}

int send_batch_each(Handle h, Datagram* datagrams, int count, bool* blocked) {
    int sent = 0;
    for (int i = 0; i < count; ++i) datagrams[i].length = -1;
    for (int i = 0; i < count; ++i) {
        Datagram& d = datagrams[i];
        long n = io().send_to(h, d.data, d.size, d.address);
        if (n >= 0) {
            d.length = n;
            ++sent;
        } else if (is_would_block(last_socket_error())) {
            *blocked = true;
            break;
        }
    }
    return sent;
}

int receive_pair_each(Handle h, Datagram* pair, bool* more) {
    *more = true;
    pair[0].length = io().recv_from(h, pair[0].data, pair[0].size, &pair[0].address);
    return pair[0].length < 0 ? -1 : 1;
}

int receive_batch_each(Handle h, Datagram* datagrams, int count) {
    int received = 0;
    while (received < count) {
        Datagram& d = datagrams[received];
        d.segment = 0;
        d.length = io().recv_from(h, d.data, d.size, &d.address);
        // One that did not fit is taken off the queue: the next may still come.
        if (d.length < 0 && last_socket_error() != message_size_error()) break;
        ++received;
    }
    return received;
}

}  // namespace ravlin::platform
