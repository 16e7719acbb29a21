// The host API: the bound port, socket and manager figures, options, the
// connect that does not block and the orderly close.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "../errors/reporting.h"
#include "../session/session_hooks.h"
#include "ravlin/host.h"
#include "socket.h"
#include "socket_manager.h"

namespace ravlin {
namespace {

// Every ISocketManager and ISocket the library hands out is one of its own.
SocketManager* manager_of(ISocketManager* manager) {
    return static_cast<SocketManager*>(manager);
}

// A record is filled up to the size its caller gave, which must reach past
// the fields every version has.
constexpr unsigned int kSocketInfoLeast = offsetof(RavlinSocketInfo, messagesQueuedIn);
constexpr unsigned int kManagerInfoLeast = offsetof(RavlinManagerInfo, admissionsRefused);

// A double, so the range test on an option's value is made before that value is cast to an
// integer.
constexpr double kMostSendBacklog = 1073741824.0;

// Copies the shorter of the caller's size and the library's record. A caller that gives 40 bytes
// gets the first 40; one that gives more than the library's record keeps its own bytes past the
// end. The copy covers the size field too, so `from` must carry the caller's size already.
template <typename Record>
void fill_record(Record* to, const Record& from) {
    std::memcpy(static_cast<void*>(to), &from, std::min<std::size_t>(to->size, sizeof from));
}

// Reports through `mgr`, which is null when the call had no manager, and gives the -1 that the
// host gets back, so a caller can refuse in one return.
int refuse_option(SocketManager* mgr, const char* text) {
    RavlinError error(ES_error, EA_initialization, EO_invalidParameters);
    error.setText(text);
    ravlin_error_from(nullptr, mgr, error);
    return -1;
}

}  // namespace
}  // namespace ravlin

unsigned short GetRavlinLocalPort(ISocketManager* manager) {
    using namespace ravlin;
    if (manager == nullptr) return 0;
    // The hook is asked before the cast: a session manager is not a SocketManager, so the cast
    // holds only once the hook has declined. The other calls here keep the same order.
    if (unsigned short port = 0; session::hook_local_port(manager, &port)) return port;
    SocketManager* mgr = manager_of(manager);
    if (mgr->listening_ == kNoHandle) return 0;
    return platform::local_port(mgr->listening_);
}

// Gives 1 with the record filled, or -1 with it untouched for a null argument or a size that is
// too small.
int GetRavlinSocketInfo(ISocket* socket, RavlinSocketInfo* info) {
    using namespace ravlin;
    if (socket == nullptr || info == nullptr || info->size < kSocketInfoLeast) return -1;
    RavlinSocketInfo full{};
    // Set before either path copies the record out, since the copy overwrites the caller's size
    // field with this one.
    full.size = info->size;
    if (session::hook_socket_info(socket, &full)) {
        fill_record(info, full);
        return 1;
    }
    auto* s = static_cast<Socket*>(socket);
    full.state = s->state();
    full.closeReason = s->closeReason_;
    full.messagesQueuedIn = s->bufIn_.message_count();
    full.bytesQueuedIn = s->bufIn_.space_used();
    // Outgoing messages wait in two places, the send buffer and the backlog behind it, and the
    // host sees their sum: 3 in the buffer and 5 in the backlog make 8.
    full.messagesQueuedOut =
        s->bufOut_.message_count() + static_cast<unsigned int>(s->backlog_.messages());
    full.bytesQueuedOut =
        s->bufOut_.space_used() + static_cast<unsigned int>(s->backlog_.payload());
    const Traffic t = s->traffic();
    full.messagesSent = t.messagesSent;
    full.bytesSent = t.bytesSent;
    full.messagesReceived = t.messagesReceived;
    full.bytesReceived = t.bytesReceived;
    full.keepAlivesSent = t.keepAlivesSent;
    full.keepAlivesReceived = t.keepAlivesReceived;
    full.messagesDropped = t.messagesDropped;
    // The clock belongs to the manager, so a socket without one cannot measure ages and reports
    // those stored in it.
    if (s->mgr_ != nullptr) {
        const double now = s->mgr_->clock_.elapsed();
        full.secondsSinceReceive = now - s->lastRecv_;
        full.secondsSinceSend = now - s->lastSend_;
    } else {  // detached: as it was when its manager went away
        full.secondsSinceReceive = s->detachedSinceRecv_;
        full.secondsSinceSend = s->detachedSinceSend_;
    }
    // Copied into the record even when the call below is skipped, so a UDP, detached or not yet
    // open socket reports these figures as constructed here.
    platform::TcpFigures path;
    // One system call, made only for a record that reaches the path figures.
    if (info->size > offsetof(RavlinSocketInfo, roundTripTime) && s->mgr_ != nullptr &&
        s->mgr_->settings_.reliable && s->state() == RS_open) {
        platform::tcp_figures(s->handle_, &path);
    }
    full.roundTripTime = path.roundTripTime;
    full.roundTripVariance = path.roundTripVariance;
    full.packetsSent = path.packetsSent;
    full.packetsLost = path.packetsLost;
    full.packetsRetransmitted = path.packetsRetransmitted;
    full.congestionWindow = path.congestionWindow;
    full.bytesInFlight = path.bytesInFlight;
    // Set only for plain sockets, which have no such count here; a session socket's record was
    // filled by the hook and has returned already.
    full.packetsRejected = -1;
    fill_record(info, full);
    return 1;
}

int GetRavlinManagerInfo(ISocketManager* manager, RavlinManagerInfo* info) {
    using namespace ravlin;
    if (manager == nullptr || info == nullptr || info->size < kManagerInfoLeast) return -1;
    // The hook fills a fresh record, so the caller's size is put back before the copy.
    if (RavlinManagerInfo full{}; session::hook_manager_info(manager, &full)) {
        full.size = info->size;
        fill_record(info, full);
        return 1;
    }
    SocketManager* mgr = manager_of(manager);
    // Totals must not fall when a socket goes: the peer table adds a released socket's traffic to
    // its retired sum. With 10 messages retired, handed-out peers at 3 and 4 and a pending one at
    // 1, the total is 18.
    Traffic t = mgr->peers_.retired();
    for (const Socket* s : mgr->peers_.handed_out()) t += s->traffic();
    const PendingPeers& pending = mgr->admission_.pending();
    for (const Socket* s : pending) t += s->traffic();
    RavlinManagerInfo full{};
    full.size = info->size;
    full.localPort = GetRavlinLocalPort(manager);
    // Connects still under way are taken off the table's count: 10 entries with 3 connecting give
    // 7 peers.
    full.peers = static_cast<unsigned int>(mgr->peers_.count() - mgr->connecting_.size());
    full.pending = static_cast<unsigned int>(pending.size());
    full.admissionsRefused = pending.refused();
    full.acceptFailures = pending.accept_failures();
    full.messagesSent = t.messagesSent;
    full.bytesSent = t.bytesSent;
    full.messagesReceived = t.messagesReceived;
    full.bytesReceived = t.bytesReceived;
    fill_record(info, full);
    return 1;
}

int ConnectRavlin(ISocketManager* manager, const char* host, unsigned short port, double timeout,
                  ISocket** socket) {
    using namespace ravlin;
    if (manager == nullptr) {
        // The host's pointer is cleared, so it never keeps a stale socket after this failure.
        if (socket != nullptr) *socket = nullptr;
        return -1;
    }
    if (int r = 0; session::hook_connect(manager, host, port, timeout, socket, &r)) return r;
    SocketManager* mgr = manager_of(manager);
    // Zero and negative time-outs take the manager's default as well. The hook above has seen the
    // caller's own value.
    if (!(timeout > 0)) timeout = mgr->connectTimeout_;  // also a time-out that is not a number
    return mgr->open_peer(host, port, timeout, false, socket);
}

// Gives 1 once the value is stored. A refused value is reported, gives -1 and leaves the old
// setting in place.
int SetRavlinOption(ISocketManager* manager, int option, double value) {
    using namespace ravlin;
    if (manager == nullptr) return refuse_option(nullptr, "SetRavlinOption: no manager.");
    if (int r = 0; session::hook_option(manager, option, value, &r)) return r;
    SocketManager* mgr = manager_of(manager);
    // Written so that a value that is not a number fails every range.
    switch (option) {
        case RO_maxPending:
            // The range test comes first, so the cast below always fits; the floor test then
            // refuses fractions, as 2.5 differs from its floor, 2.
            if (!(value >= 1 && value <= 1048576) || value != std::floor(value)) {
                return refuse_option(mgr,
                                     "RO_maxPending must be a whole number from 1 to 1048576.");
            }
            mgr->admission_.pending().set_max(static_cast<std::uint32_t>(value));
            return 1;
        case RO_pendingTimeout:
            if (!(value >= 0 && value <= 86400)) {
                return refuse_option(mgr, "RO_pendingTimeout must be from 0 to 86400 seconds.");
            }
            mgr->admission_.pending().set_timeout_option(value);
            return 1;
        case RO_connectTimeout:
            // Zero is refused here, unlike for the other time-outs: ConnectRavlin falls back on
            // this value when its own is not positive, so it must be positive itself.
            if (!(value >= 0.001 && value <= 86400)) {
                return refuse_option(mgr, "RO_connectTimeout must be from 0.001 to 86400 seconds.");
            }
            mgr->connectTimeout_ = value;
            return 1;
        case RO_sendBacklog:
            if (!(value >= 0 && value <= kMostSendBacklog) || value != std::floor(value)) {
                return refuse_option(mgr,
                                     "RO_sendBacklog must be a whole number of bytes from 0 to "
                                     "1073741824.");
            }
            mgr->sendBacklog_ = static_cast<std::size_t>(value);
            return 1;
        case RO_maxPeers:
            if (!(value >= 0 && value <= 16777216) || value != std::floor(value)) {
                return refuse_option(mgr, "RO_maxPeers must be a whole number from 0 to 16777216.");
            }
            mgr->admission_.set_max_peers(static_cast<std::uint32_t>(value));
            return 1;
        case RO_idleTimeout:
            if (!(value >= 0 && value <= 86400)) {
                return refuse_option(mgr, "RO_idleTimeout must be from 0 to 86400 seconds.");
            }
            // Stored before the walk, so that deadlines scheduled there can follow the new limit.
            mgr->idleTimeout_ = value;
            // A shorter limit may bring handed-out peers' deadlines forward.
            for (const auto& entry : mgr->peers_.by_key()) {
                // Null entries and closed sockets are passed over.
                if (entry.second != nullptr && !entry.second->closed_)
                    mgr->timers_.schedule(entry.second);
            }
            return 1;
        default:
            return refuse_option(mgr, "SetRavlinOption: unknown option.");
    }
}

// Gives 1 when the socket accepts the shutdown and -1 when it does not or is null; a hook's answer
// is passed on as it is.
int ShutdownRavlinSocket(ISocket* socket) {
    if (socket == nullptr) return -1;
    if (int r = 0; ravlin::session::hook_shutdown(socket, &r)) return r;
    return static_cast<ravlin::Socket*>(socket)->shut_down() ? 1 : -1;
}

// Three answers: 1 when a message of `size` bytes fits now, 0 when it does not, -1 for a null
// socket. A host that tests only for non-zero would take -1 for room.
int CanPutRavlinMessage(ISocket* socket, unsigned int size) {
    if (socket == nullptr) return -1;
    if (int r = 0; ravlin::session::hook_can_put(socket, size, &r)) return r;
    return static_cast<const ravlin::Socket*>(socket)->fits(size) ? 1 : 0;
}

double GetRavlinNextDeadline(ISocketManager* manager) {
    if (double r = 0; ravlin::session::hook_next_deadline(manager, &r)) return r;
    auto* mgr = static_cast<ravlin::SocketManager*>(manager);
    if (mgr == nullptr) return -1.0;
    const double due = mgr->next_due();
    // An infinite due time means that nothing is scheduled, which the host sees as -1.
    if (std::isinf(due)) return -1.0;
    // Seconds from now: due at 12.5 with the clock at 12.0 gives 0.5. An overdue deadline gives 0,
    // since a negative result would read as no deadline.
    return std::max(due - mgr->clock_.elapsed(), 0.0);
}
