// The handlers of the manager's own socket: the listening TCP socket, or the one
// datagram socket that carries every UDP peer's traffic (each peer receives and
// sends its own datagrams, socket_datagrams.cpp; here they are handed out).
#include <algorithm>
#include <cstring>
#include <memory>

#include "../errors/reporting.h"
#include "socket.h"

namespace ravlin {
namespace {

// Datagrams taken in one call of the read handler. Senders that keep the socket
// full would otherwise hold poll past its time-out; what is left waits for the
// next cycle, which checks the time first.
constexpr int kDatagramsPerRead = 256;

// Whether sending for `s` keeps active_ within maxActive: it takes no new entry
// when it is listed already or is told through its INotify.
bool can_mark(const SocketManager& mgr, Socket* s, std::size_t maxActive) {
    return s->notify_ != nullptr || mgr.active_.size() < maxActive || mgr.active_.count(s) != 0;
}

void admit_peer(SocketManager& mgr, const platform::Address& from, unsigned size) {
    if (!mgr.admission_.may_admit()) return;
    auto owned = std::make_unique<Socket>(&mgr, 0, from);
    Socket* s = owned.release();
    s->pendingSince_ = mgr.clock_.elapsed();
    // Admitted by a message: its hello was lost or comes late, and this answer serves it.
    s->heardData_ = size > 0;
    mgr.peers_.add_address(from, s);
    mgr.admission_.admit(s);
    s->answer_hello();
}

// A datagram longer than maxMessageSize is dropped; its sender is known.
// Datagrams too long, and the refusals of ports that peers sent to us from,
// come as often as a peer likes.
void receive_failed(SocketManager& mgr, int e, const platform::Address& from) {
    if (e == platform::message_size_error()) {
        Socket* known = mgr.peers_.find_address(platform::unmapped(from));
        if (known != nullptr) ++known->counted_.messagesDropped;
    }
    if (!platform::is_would_block(e)) {
        mgr.report_system_error(nullptr, e, EA_session, "Ravlin: ::recv() on UDP socket",
                                LineKind::flood);
    }
}

void take_datagram_from(SocketManager& mgr, const platform::Address& received, unsigned size,
                        unsigned maxActive) {
    // Keyed unmapped, as the sockets keep their peers' addresses.
    const platform::Address from = platform::unmapped(received);
    if (Socket* known = mgr.peers_.find_address(from)) {
        known->take_datagram(size, maxActive);
    } else if (mgr.settings_.accepting) {
        // The first datagram's payload is not kept.
        admit_peer(mgr, from, size);
    }
}

bool receive_datagrams(SocketManager& mgr, unsigned maxActive) {
    // Within the budget of one read, datagrams are taken in however full the
    // host's array is: the peers' queues bound them, and a datagram left in the
    // system's queue would not count as a sign of life of its sender. A second
    // datagram lands beyond the first's room in scratch_ and is handled from
    // its start; a receive that finds no second one ends the read without a
    // call that finds nothing. A failure, or a datagram too long, ends it too.
    const unsigned room = mgr.settings_.maxMessageSize;
    for (int taken = 0; taken < kDatagramsPerRead;) {
        platform::Datagram pair[2];
        pair[0].data = mgr.scratch_;
        pair[1].data = mgr.scratch_ + room;
        pair[0].size = pair[1].size = room;
        bool more = true;
        const int n = platform::receive_pair(mgr.listening_, pair, &more);
        if (n < 0) {
            receive_failed(mgr, platform::last_socket_error(), pair[0].address);
            return true;
        }
        bool failed = false;
        for (int i = 0; i < n; ++i) {
            if (pair[i].length < 0) {
                receive_failed(mgr, platform::message_size_error(), pair[i].address);
                failed = true;
                continue;
            }
            if (i > 0)
                std::memmove(mgr.scratch_, pair[i].data, static_cast<std::size_t>(pair[i].length));
            take_datagram_from(mgr, pair[i].address, static_cast<unsigned>(pair[i].length),
                               maxActive);
        }
        taken += n;
        if (failed || !more) return true;
    }
    mgr.drain_.full.push_back(mgr.listening_);  // the budget ran out first
    return true;
}

}  // namespace

void SocketManager::take_in_datagrams(unsigned maxActive) {
    if (!settings_.reliable && listening_ != kNoHandle) receive_datagrams(*this, maxActive);
}

bool SocketManager::handle_listening_read(unsigned maxActive) {
    RAVLIN_ASSERT(maxActive > active_.size());
    // A connection taken in is one the host may have to be told about, when it
    // closes, through its array. Half the room left is for new connections, so
    // the closes of those taken in earlier always outpace them: a storm of
    // connects that reset cannot pile up closed peers faster than the host can
    // learn of them. The rest wait in the system's backlog.
    if (settings_.reliable) {
        drain_.unread = true;  // the backlog may hold more connections
        return admission_.accept_connections(
            std::max<std::size_t>(1, (maxActive - active_.size()) / 2));
    }
    return receive_datagrams(*this, maxActive);
}

bool SocketManager::handle_listening_write(int maxActive) {
    if (settings_.reliable) {
        RAVLIN_ASSERT(!"what does it mean to get a write ability on a listening socket?");
        return false;
    }
    bool tried = readiness_.take_listening_presumed();
    // The listed peers in key order from rotation_, wrapping round once, so that
    // the peers with high keys are not always the ones left for the next call.
    // A report's callback may delete peers, and a shut-down peer closes once its
    // queue is sent, so the walk goes on from the key.
    const std::uint32_t turn = rotation_;
    bool wrapped = false;
    for (auto it = output_.lower_bound(turn);;) {
        if (it == output_.end()) {
            if (wrapped || turn == 0) break;
            wrapped = true;
            it = output_.begin();
            continue;
        }
        const std::uint32_t key = *it;
        if (wrapped && key >= turn) break;
        Socket* s = peers_.find(key);
        if (s == nullptr || !s->has_output()) {
            it = output_.strike(it, s);
            continue;
        }
        // A peer that could not be listed keeps its messages for the next call.
        if (!can_mark(*this, s, static_cast<std::size_t>(maxActive))) {
            ++it;
            continue;
        }
        switch (s->send_datagrams(static_cast<std::size_t>(maxActive), tried)) {
            case Socket::Sent::all:
                if (active_.size() >= static_cast<std::size_t>(maxActive)) rotation_ = key + 1;
                break;
            case Socket::Sent::blocked:
                return true;
            case Socket::Sent::failed:
                return false;
        }
        it = output_.upper_bound(key);
    }
    return true;
}

bool SocketManager::handle_listening_except(int /*maxActive*/) {
    int pending = 0;
    RAVLIN_ASSERT(platform::pending_error(listening_, &pending),
                  "getsockopt() on listening_ SO_ERROR failed");
    report_system_error(nullptr, pending, EA_session,
                        "SocketManager::handle_listening_except() getsockopt() SO_ERROR");
    return false;
}

}  // namespace ravlin
