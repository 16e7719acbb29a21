// How the host gets its peers: accept hands over those taken in while polling,
// connect creates one to a named host (over UDP it queues the hello).
#include <algorithm>
#include <memory>
#include <mutex>

#include "../errors/reporting.h"
#include "socket.h"

namespace ravlin {
namespace {

// Looks the host up under the process-wide lock, which guards the resolver for
// every manager of the process. Returns 0 or the resolver's error number.
int resolve(const char* host, sockaddr_in* address) {
    std::lock_guard<std::mutex> lock(process_lock());
    return platform::resolve_ipv4(host, &address->sin_addr);
}

// A connected TCP socket to `address`, or kNoHandle after reporting why not.
Handle open_connection(SocketManager& mgr, const sockaddr_in& address) {
    Handle h = platform::socket_create(true);
    if (h == kNoHandle) {
        mgr.report_system_error(nullptr, platform::last_socket_error(), EA_connection,
                                "::socket(AF_INET)");
        return kNoHandle;
    }
    if (!platform::connect(h, address)) {
        int e = platform::last_socket_error();
        platform::close(h);
        mgr.report_system_error(nullptr, e, EA_connection, "::connect()");
        return kNoHandle;
    }
    if (!platform::set_no_delay(h)) {
        mgr.report_system_error(nullptr, platform::last_socket_error(), EA_connection,
                                "::setsockopt(TCP_NODELAY)");
    }
    return h;
}

}  // namespace

int SocketManager::accept(ISocket** sockets, int count) {
    if (sockets == nullptr || count <= 0) return 0;
    std::fill(sockets, sockets + count, nullptr);
    int stored = 0;
    while (stored < count && !pendingAccept_.empty()) {
        Socket* s = pendingAccept_.front();
        pendingAccept_.pop_front();
        sockets_[s->handle_] = s;
        sockets[stored++] = s;
        s->accepted_ = true;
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
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Reported once the lock is released: the host's callback may call connect.
    if (int e = resolve(host, &address); e != 0) {
        report_system_error(nullptr, e, EA_address, "::gethostbyname()");
        return -1;
    }
    Handle h = listening_;
    if (settings_.reliable) {
        h = open_connection(*this, address);
        if (h == kNoHandle) return -1;
    }
    auto owned = std::make_unique<Socket>(this, h, address);
    Socket* s = owned.release();  // the host owns it from here on
    sockets_[s->handle_] = s;
    *socket = s;
    s->accepted_ = true;
    rebuild_master_set();
    if (!settings_.reliable) {
        addresses_[address] = s;
        s->start_hello(clock_.elapsed() + connectTimeout_);
    }
    return 1;
}

}  // namespace ravlin
