// The socket manager's state: construction, open, its tables and dispose.
#include "socket_manager.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "../errors/reporting.h"
#include "ravlin/host.h"
#include "socket.h"

namespace ravlin {
namespace {

constexpr int kMinQueuingPerPeer = 1024;
constexpr int kMinQueuingSpace = 4096;
// The most one TCP receive takes; larger queues fill over several.
constexpr unsigned kLargestReceive = 256 * 1024;

}  // namespace

SocketManager::SocketManager()
    : listening_(kNoHandle),
      scratch_(nullptr),
      scratchSize_(0),
      queuingSpace_(0),
      now_(0.0),
      connectTimeout_(kDefaultConnectTimeout),
      ownFamily_(0),
      ipv6_(false) {
    register_manager_scope();
    now_ = clock_.elapsed();
}

SocketManager::~SocketManager() {
    if (listening_ != kNoHandle) {
        platform::close(listening_);
        listening_ = kNoHandle;
    }
    delete[] scratch_;
    scratch_ = nullptr;
}

bool SocketManager::open(RavlinSettings* settings) {
    settings_ = *settings;
    // An accepting manager on port 0 gets a port the system chose; the host
    // reads it back with GetRavlinLocalPort.
    if (settings_.accepting || !settings_.reliable) {
        if (!open_own_socket()) return false;
    } else {
        // A client opens each connection in the family of the address it reaches;
        // where the system has no IPv6 sockets, IPv6 addresses are not tried.
        Handle probe = platform::socket_create(true, AF_INET6);
        ipv6_ = probe != kNoHandle;
        if (ipv6_) {
            platform::close(probe);
        } else {
            debug_line(LineKind::kept,
                       "Ravlin: SocketManager::open() found no IPv6; connecting over IPv4.\n");
        }
    }

    // Room for two datagrams (receive_datagrams), and for a TCP receive of up
    // to a whole incoming queue (Socket::receive_size).
    delete[] scratch_;
    std::uint64_t size = 2 * std::uint64_t{settings_.maxMessageSize};
    if (settings_.reliable) {
        const std::uint64_t queue =
            settings_.queueSize + 2 * std::uint64_t{settings_.maxMessageCount};
        size = std::max<std::uint64_t>(settings_.maxMessageSize,
                                       std::min<std::uint64_t>(queue, kLargestReceive));
    }
    scratchSize_ = static_cast<std::uint32_t>(size);
    scratch_ = new unsigned char[scratchSize_];
    debug_line(LineKind::kept, "Ravlin: SocketManager::open() was succesful.\n");
    rebuild_master_set();
    return true;
}

// The listening TCP socket, or the one bound UDP socket, both non-blocking. It
// is an IPv6 socket that takes IPv4 peers too where the system allows it, else
// the IPv4 socket alone.
bool SocketManager::open_own_socket() {
    ownFamily_ = AF_INET6;
    listening_ = platform::socket_create(settings_.reliable, AF_INET6);
    if (listening_ != kNoHandle && !platform::set_dual_stack(listening_)) {
        platform::close(listening_);
        listening_ = kNoHandle;
    }
    if (listening_ == kNoHandle) {
        debug_line(LineKind::kept,
                   "Ravlin: SocketManager::open() found no IPv6; its socket takes IPv4 only.\n");
        ownFamily_ = AF_INET;
        listening_ = platform::socket_create(settings_.reliable, AF_INET);
    }
    if (listening_ == kNoHandle) {
        ownFamily_ = 0;
        report_system_error(nullptr, platform::last_socket_error(), EA_initialization,
                            "::socket(AF_INET)");
        return false;
    }
    ipv6_ = ownFamily_ == AF_INET6;
    const char* failed = nullptr;
    if (!platform::set_reuse_address(listening_)) {
        failed = "::setsockopt(SO_REUSEADDR)";
    } else if (!platform::bind_any(listening_, settings_.port, ownFamily_)) {
        failed = "::bind()";
    } else if (settings_.reliable && !platform::listen(listening_, platform::max_backlog())) {
        failed = "::listen(100)";  // the text hosts know, whatever the backlog
    } else if (!platform::set_non_blocking(listening_)) {
        // In TCP mode too: connections are accepted until the system would
        // block, and one reset before its accept cannot hang the loop.
        failed = "::ioctlsocket(FIONBIO)";
    }
    if (failed != nullptr) {
        report_system_error(nullptr, platform::last_socket_error(), EA_initialization, failed);
        platform::close(listening_);
        listening_ = kNoHandle;
        return false;
    }
    if (!settings_.reliable) change_queuing_space();
    return true;
}

void SocketManager::change_queuing_space() {
    if (listening_ == kNoHandle) return;
    // Reckoned in 64 bits so that many peers cannot overflow the figure.
    std::int64_t per = std::max<std::int64_t>(settings_.queueSize, kMinQueuingPerPeer);
    std::int64_t want = std::max<std::int64_t>(static_cast<std::int64_t>(peers_.count() + 1) * per,
                                               kMinQueuingSpace);
    // The buffers never shrink; the reserve for peers not yet accepted is added
    // after the comparison.
    if (want <= queuingSpace_) return;
    if (settings_.accepting) want += 5 * std::int64_t{settings_.queueSize};
    int bytes = static_cast<int>(std::min<std::int64_t>(want, INT32_MAX));
    if (!platform::set_buffer_size(listening_, true, bytes)) {
        report_system_error(nullptr, platform::last_socket_error(), EA_initialization,
                            "::change_queuing_space(SO_SNDBUF)");
        return;
    }
    if (!platform::set_buffer_size(listening_, false, bytes)) {
        report_system_error(nullptr, platform::last_socket_error(), EA_initialization,
                            "::change_queuing_space(SO_RCVBUF)");
        return;
    }
    queuingSpace_ = bytes;
}

void SocketManager::rebuild_master_set() {
    sets_.rebuild(listening_, peers_.by_key(), settings_.reliable);
    // The watcher catches up at the next wait, or at once for a host that
    // waits on it between polls.
    readiness_.rewatch();
}

void SocketManager::peers_changed() {
    sets_.resize(settings_.reliable ? static_cast<std::uint32_t>(peers_.count()) : 0, listening_);
}

void SocketManager::mark_active(Socket* socket) {
    if (socket->notify_ != nullptr) {
        notified_.insert(socket);
    } else {
        active_.insert(socket);
    }
}

void SocketManager::add_socket(Socket* socket) {
    peers_.add(socket->handle_, socket);
    socket->accepted_ = true;
    socket->lastData_ = now_;  // idle from accept at the earliest, as silence is
    timers_.schedule(socket);
    if (!settings_.reliable && socket->has_output()) list_output(socket);
}

double SocketManager::next_due() {
    double due = timers_.next_due();
    due = std::min(due, next_connect_deadline());
    due = std::min(due, admission_.next_deadline());
    return due;
}

void SocketManager::list_output(Socket* socket) {
    output_.list(socket);
}

bool SocketManager::any_output() {
    while (!output_.empty()) {
        auto first = output_.begin();
        Socket* s = peers_.find(*first);
        if (s != nullptr && s->has_output()) return true;
        output_.strike(first, s);
    }
    return false;
}

void SocketManager::remove_socket(Socket* socket) {
    connecting_.remove(socket, socket->connectDeadline_);
    peers_.remove_address(socket->addr_, socket);
    output_.strike(socket);
    if (peers_.remove(socket->handle_, socket)) {
        timers_.forget(socket->handle_);
        readiness_.forget(socket);
        if (settings_.reliable) peers_changed();
        return;
    }
    if (admission_.pending().remove(socket)) return;
    RAVLIN_ASSERT(!"Socket not found in SocketManager::remove_socket()");
}

void SocketManager::debug_line(LineKind kind, const char* format, ...) {
    if (!settings_.debug) return;
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    LineLimiter::write_for(this, kind, line);
}

bool SocketManager::report_system_error(ISocket* socket, int systemError, int area,
                                        const char* context, LineKind kind) {
    return wsa_error_from(socket, this, systemError, area, context, kind);
}

bool SocketManager::end_pass() {
    peers_.end_pass();
    if (peers_.in_pass() || !disposed_) return true;
    disposed_ = false;
    dispose();
    return false;
}

void SocketManager::dispose() {
    // From a callback inside a pass: the manager is left whole until the pass
    // ends, so the code that goes on after the callback finds its tables as
    // they were; the pass stops at its next step.
    if (peers_.in_pass()) {
        disposed_ = true;
        return;
    }
    debugLines_.flush(true);
    if (!peers_.empty()) {
        debug_printf("Ravlin: SocketManager::dispose() sees %d active sockets.\n",
                     static_cast<int>(peers_.count()));
    }
    PendingPeers& pending = admission_.pending();
    if (!pending.empty()) {
        debug_printf("Ravlin: SocketManager::dispose() sees %d sockets pending accept.\n",
                     static_cast<int>(pending.size()));
    }
    // The host never saw the pending sockets, so nobody else can free them.
    while (!pending.empty()) {
        std::unique_ptr<Socket> socket(pending.front());
        socket->close(RC_disposed);  // leaves the queue through remove_socket
        if (!pending.empty() && pending.front() == socket.get()) {
            pending.pop_front();
        }
    }
    // Sockets the host still holds outlive the manager, closed and detached.
    for (Socket* s : peers_.take_handed_out()) s->detach();
    delete this;
}

}  // namespace ravlin
