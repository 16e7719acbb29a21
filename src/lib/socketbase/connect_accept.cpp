// How the host gets its peers: accept hands over those taken in while polling,
// connect and ConnectRavlin create one to a named host (over UDP it queues the
// hello), and a connect under way is finished, carried on or failed here.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "../errors/reporting.h"
#include "ravlin/host.h"
#include "socket.h"

namespace ravlin {
namespace {

// One attempt: a non-blocking TCP socket of the address's family whose connect
// has started (`*underWay`) or already finished. On failure nothing is left open
// and `error` and `context` tell what failed.
Handle start_connection(const platform::Address& address, bool* underWay, int* error,
                        const char** context) {
    const bool ipv6 = address.is_ipv6();
    Handle h = platform::socket_create(true, ipv6 ? AF_INET6 : AF_INET);
    if (h == kNoHandle) {
        *error = platform::last_socket_error();
        *context = ipv6 ? "::socket(AF_INET6)" : "::socket(AF_INET)";
        return kNoHandle;
    }
    *context = "::connect()";
    int started = platform::set_non_blocking(h) ? platform::connect_start(h, address) : -1;
    if (started < 0) {  // a refused connect to this machine usually fails here, at once
        *error = peer_error(address, platform::last_socket_error());
        platform::close(h);
        return kNoHandle;
    }
    *underWay = started == 0;
    return h;
}

// Waits until `deadline` (manager time) for the outcome of a connect under way.
// Returns 0 once connected, or the error number (10060 when the time ran out).
int await_connection(const SocketManager& mgr, Handle h, double deadline) {
    for (;;) {
        const double left = deadline - mgr.clock_.elapsed();
        if (left <= 0) return platform::native_error(10060);
        Handle writable[1] = {h};
        Handle exceptional[1] = {h};
        platform::HandleSet write{1, 1, writable};
        platform::HandleSet except{1, 1, exceptional};
        const double seconds = std::floor(std::min(left, 86400.0));
        int r = platform::wait_ready(nullptr, &write, &except, h, static_cast<long>(seconds),
                                     static_cast<long>((std::min(left, 86400.0) - seconds) * 1e6));
        if (r < 0) return platform::last_socket_error();
        if (write.count == 0 && except.count == 0) continue;  // interrupted, or time is up
        int e = 0;
        if (!platform::pending_error(h, &e)) return platform::last_socket_error();
        // Writable without an error: connected. Exceptional without one is no
        // connect's outcome, so the wait goes on.
        if (e != 0 || write.count != 0) return e;
    }
}

// Starts the first of `addresses` (from `next` on) that does not fail at once.
// With `wait`, also awaits each one's outcome until `deadline`, going on to the
// next address after a failure. Returns the handle with `*next` past its
// address, or kNoHandle with the last failure in `error` and `context`.
Handle connect_next(const SocketManager& mgr, const std::vector<platform::Address>& addresses,
                    std::size_t* next, double deadline, bool wait, bool* underWay, int* error,
                    const char** context) {
    while (*next < addresses.size()) {
        if (mgr.clock_.elapsed() >= deadline) {
            *error = platform::native_error(10060);
            *context = "::connect()";
            return kNoHandle;
        }
        Handle h = start_connection(addresses[(*next)++], underWay, error, context);
        if (h == kNoHandle) continue;
        if (!*underWay || !wait) return h;
        *error = await_connection(mgr, h, deadline);
        if (*error == 0) {
            *underWay = false;
            return h;
        }
        platform::close(h);
    }
    return kNoHandle;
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
    if (e != 0) {
        report_system_error(nullptr, e, EA_address, "::gethostbyname()");
        return false;
    }
    // A name's IPv4 addresses first, each family in the resolver's order: many
    // hosts files list ::1 first for localhost, and a UDP peer (which gets no
    // second try) or a server that reads address() listens on IPv4 as often as
    // not. A literal resolves to itself alone, so it goes as it is.
    std::stable_partition(addresses->begin(), addresses->end(),
                          [](const platform::Address& a) { return !a.is_ipv6(); });
    return true;
}

void SocketManager::set_connection_options(Handle h) {
    if (!platform::set_no_delay(h)) {
        report_system_error(nullptr, platform::last_socket_error(), EA_connection,
                            "::setsockopt(TCP_NODELAY)");
    }
}

Handle SocketManager::open_connection(const std::vector<platform::Address>& addresses,
                                      platform::Address* reached, double deadline) {
    if (std::isnan(deadline)) deadline = clock_.elapsed() + connectTimeout_;
    std::size_t next = 0;
    bool underWay = false;
    int error = 0;
    const char* context = "::connect()";
    Handle h = connect_next(*this, addresses, &next, deadline, true, &underWay, &error, &context);
    if (h == kNoHandle) {
        // One report for the whole connect: that of the last address tried.
        report_system_error(nullptr, error, EA_connection, context);
        return kNoHandle;
    }
    *reached = addresses[next - 1];
    set_connection_options(h);
    return h;
}

int SocketManager::accept(ISocket** sockets, int count) {
    if (sockets == nullptr || count <= 0) return 0;
    std::fill(sockets, sockets + count, nullptr);
    int stored = 0;
    // The silence time-out starts when the host takes the peer: until then
    // nothing of it was read, which says nothing about the peer.
    const double now = clock_.elapsed();
    PendingPeers& pending = admission_.pending();
    while (stored < count && !pending.empty()) {
        Socket* s = pending.front();
        pending.pop_front();
        s->lastRecv_ = std::max(s->lastRecv_, now);
        add_socket(s);
        peers_.hand_out(s);
        s->countedPeer_ = true;
        peers_.count_open();
        sockets[stored++] = s;
    }
    if (pending.empty()) readiness_.wake_for_accept(false);
    if (stored > 0) {
        change_queuing_space();
        peers_changed();
        // Watched from now on, without a walk over every peer.
        if (settings_.reliable) {
            for (int i = 0; i < stored; ++i) readiness_.update(static_cast<Socket*>(sockets[i]));
        }
    }
    return stored;
}

int SocketManager::connect(const char* host, unsigned short port, ISocket** socket) {
    return open_peer(host, port, connectTimeout_, true, socket);
}

int SocketManager::open_peer(const char* host, unsigned short port, double timeout, bool wait,
                             ISocket** socket) {
    if (socket == nullptr) {
        report_system_error(nullptr, platform::invalid_argument_error(), EA_connection,
                            "SocketManager::connect() socket");
        return -1;
    }
    *socket = nullptr;
    std::vector<platform::Address> addresses;
    if (!resolve_peer(host, port, &addresses)) return -1;
    // It may be talking to itself: its own sends then count as another's.
    if (listening_ != kNoHandle && port == platform::local_port(listening_)) drain_.selfTalk = true;
    const double deadline = clock_.elapsed() + timeout;  // the lookup is not counted
    // Over UDP nothing tells whether an address answers: the first one is the peer.
    platform::Address address = addresses.front();
    std::size_t next = 0;
    Handle h = listening_;
    bool underWay = false;
    if (settings_.reliable && wait) {
        h = open_connection(addresses, &address, deadline);
        if (h == kNoHandle) return -1;
    } else if (settings_.reliable) {
        int error = 0;
        const char* context = "::connect()";
        h = connect_next(*this, addresses, &next, deadline, false, &underWay, &error, &context);
        if (h == kNoHandle) {
            report_system_error(nullptr, error, EA_connection, context);
            return -1;
        }
        address = addresses[next - 1];
        set_connection_options(h);
    }
    auto owned = std::make_unique<Socket>(this, h, address);
    Socket* s = owned.release();  // the host owns it from here on
    if (underWay) {
        // Set before add_socket: a connecting socket has no time-out or keep-alive yet.
        s->connecting_ = true;
        s->connectDeadline_ = deadline;
        s->untried_.assign(addresses.begin() + static_cast<std::ptrdiff_t>(next), addresses.end());
        connecting_.add(s, deadline);
    }
    add_socket(s);
    peers_.hand_out(s);
    *socket = s;
    peers_changed();
    if (settings_.reliable) readiness_.update(s);
    if (!settings_.reliable) {
        peers_.add_address(s->addr_, s);
        s->start_hello(deadline);  // the connect time, ConnectRavlin's own when given
    }
    return 1;
}

void SocketManager::finish_connect(Socket* s) {
    int e = 0;
    if (!platform::pending_error(s->handle_, &e)) e = platform::last_socket_error();
    if (e != 0) {
        if (!retry_connect(s, &e)) fail_connect(s, e);
        return;
    }
    s->connecting_ = false;
    s->untried_.clear();
    connecting_.remove(s, s->connectDeadline_);
    // Watched for writing from here on only while a send would block.
    readiness_.connect_done(s);
    s->lastRecv_ = now_;  // the silence of the peer counts from now
    timers_.schedule(s);  // its time-outs and keep-alives start
    mark_active(s);
    readiness_.update(s);  // read from now on
    s->finish_shutdown();  // shut down while connecting, with nothing queued
}

// The next address of a connect whose attempt failed, on a new handle under
// the same socket; false when none is left or none could be started.
bool SocketManager::retry_connect(Socket* s, int* error) {
    std::size_t next = 0;
    bool underWay = false;
    const char* context = nullptr;
    Handle h = connect_next(*this, s->untried_, &next, s->connectDeadline_, false, &underWay, error,
                            &context);
    const platform::Address tried = next > 0 ? s->untried_[next - 1] : s->addr_;
    s->untried_.erase(s->untried_.begin(), s->untried_.begin() + static_cast<std::ptrdiff_t>(next));
    if (h == kNoHandle) return false;
    set_connection_options(h);
    readiness_.forget(s);
    peers_.remove(s->handle_, s);
    platform::close(s->handle_);
    s->handle_ = h;
    s->addr_ = platform::unmapped(tried);
    peers_.add(h, s);
    peers_changed();
    readiness_.update(s);  // the new handle is watched for the connect's outcome
    if (!underWay) finish_connect(s);
    return true;
}

// Closed and listed, then reported: the host's error callback, which may
// delete the socket, has the last word on it.
void SocketManager::fail_connect(Socket* s, int systemError) {
    s->close(RC_connectFailed);
    mark_active(s);
    report_system_error(s, systemError, EA_connection, "::connect()");
}

void SocketManager::check_connects(unsigned maxActive) {
    // Only the ones whose time ran out are visited: they lead the queue. Searched
    // afresh after each failure: the host's callback may delete any other
    // connecting socket. One that cannot be listed now waits for a later call.
    auto listable = [this, maxActive](const Socket* s) {
        return s->notify_ != nullptr || active_.size() < maxActive;
    };
    while (Socket* s = disposed_ ? nullptr : connecting_.first_due(now_, listable)) {
        fail_connect(s, platform::native_error(10060));
    }
}

double SocketManager::next_connect_deadline() const {
    return connecting_.next_deadline();
}

}  // namespace ravlin
