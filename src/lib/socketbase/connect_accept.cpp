// How the host gets its peers: accept hands over those taken in while polling,
// connect creates one to a named host (over UDP it queues the hello).
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "../errors/reporting.h"
#include "socket.h"

namespace ravlin {
namespace {

// One attempt: a TCP socket of the address's family, connected. On failure
// nothing is left open and `error` and `context` tell what failed.
Handle connect_to(const platform::Address& address, int* error, const char** context) {
    const bool ipv6 = address.is_ipv6();
    Handle h = platform::socket_create(true, ipv6 ? AF_INET6 : AF_INET);
    if (h == kNoHandle) {
        *error = platform::last_socket_error();
        *context = ipv6 ? "::socket(AF_INET6)" : "::socket(AF_INET)";
        return kNoHandle;
    }
    if (!platform::connect(h, address)) {
        *error = platform::last_socket_error();
        *context = "::connect()";
        platform::close(h);
        return kNoHandle;
    }
    return h;
}

}  // namespace

bool SocketManager::resolve_peer(const char* host, unsigned short port,
                                 std::vector<platform::Address>* addresses) {
    int e;
    {
        // The process-wide lock guards the resolver for every manager of the process.
        std::lock_guard<std::mutex> lock(process_lock());
        e = platform::resolve(host, port, ipv6_, addresses);
    }
    // Reported once the lock is released: the host's callback may call connect.
    if (e != 0) report_system_error(nullptr, e, EA_address, "::gethostbyname()");
    return e == 0;
}

Handle SocketManager::open_connection(const std::vector<platform::Address>& addresses,
                                      platform::Address* reached) {
    int error = 0;
    const char* context = "::connect()";
    for (const platform::Address& address : addresses) {
        Handle h = connect_to(address, &error, &context);
        if (h == kNoHandle) continue;
        if (!platform::set_no_delay(h)) {
            report_system_error(nullptr, platform::last_socket_error(), EA_connection,
                                "::setsockopt(TCP_NODELAY)");
        }
        *reached = address;
        return h;
    }
    // One report for the whole connect: that of the last address tried.
    report_system_error(nullptr, error, EA_connection, context);
    return kNoHandle;
}

int SocketManager::accept(ISocket** sockets, int count) {
    if (sockets == nullptr || count <= 0) return 0;
    std::fill(sockets, sockets + count, nullptr);
    int stored = 0;
    // The silence time-out starts when the host takes the peer: until then
    // nothing of it was read, which says nothing about the peer.
    const double now = clock_.elapsed();
    while (stored < count && !pendingAccept_.empty()) {
        Socket* s = pendingAccept_.front();
        pendingAccept_.pop_front();
        s->lastRecv_ = std::max(s->lastRecv_, now);
        add_socket(s);
        sockets[stored++] = s;
    }
    if (stored > 0) {
        change_queuing_space();
        rebuild_master_set();
    }
    return stored;
}

int SocketManager::connect(const char* host, unsigned short port, ISocket** socket) {
    if (socket == nullptr) {
        report_system_error(nullptr, platform::invalid_argument_error(), EA_connection,
                            "SocketManager::connect() socket");
        return -1;
    }
    *socket = nullptr;
    std::vector<platform::Address> addresses;
    if (!resolve_peer(host, port, &addresses)) return -1;
    // Over UDP nothing tells whether an address answers: the first one is the peer.
    platform::Address address = addresses.front();
    Handle h = listening_;
    if (settings_.reliable) {
        h = open_connection(addresses, &address);
        if (h == kNoHandle) return -1;
    }
    auto owned = std::make_unique<Socket>(this, h, address);
    Socket* s = owned.release();  // the host owns it from here on
    add_socket(s);
    *socket = s;
    rebuild_master_set();
    if (!settings_.reliable) {
        addresses_[s->addr_] = s;
        s->start_hello(clock_.elapsed() + connectTimeout_);
    }
    return 1;
}

}  // namespace ravlin
