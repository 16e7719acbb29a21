// The handlers of the manager's own socket: the listening TCP socket, or the one
// datagram socket that carries every UDP peer's traffic.
#include <algorithm>
#include <memory>
#include <vector>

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

// The admission answer: an empty datagram, counted among the peer's keep-alives.
void answer(SocketManager& mgr, Socket* s) {
    if (platform::io().send_to(mgr.listening_, mgr.scratch_, 0, mgr.wire_address(s->addr_)) < 0) {
        mgr.report_system_error(nullptr, platform::last_socket_error(), EA_session,
                                "::sendto() during accept()");
    } else {
        ++s->counted_.keepAlivesSent;
    }
}

void admit_peer(SocketManager& mgr, const platform::Address& from, unsigned size) {
    if (!mgr.may_admit()) return;
    auto owned = std::make_unique<Socket>(&mgr, 0, from);
    Socket* s = owned.release();
    s->pendingSince_ = mgr.clock_.elapsed();
    // Admitted by a message: its hello was lost or comes late, and this answer serves it.
    s->heardData_ = size > 0;
    mgr.addresses_[from] = s;
    mgr.pendingAccept_.push_back(s);
    ++mgr.admitted_;
    answer(mgr, s);
}

// Seconds from a peer's first hello to its k-th repeat (k >= 1), by the
// connecting side's back-off.
double repeat_due(unsigned k) {
    double at = 0.0;
    double gap = Socket::kFirstHelloGap;
    // The doubling steps one by one, then the rest at the longest gap at once:
    // a peer may wait as long as the pending time-out allows.
    for (; k > 0 && gap < Socket::kLongestHelloGap; --k) {
        at += gap;
        gap = std::min(gap * 2.0, Socket::kLongestHelloGap);
    }
    return at + k * gap;
}

// How much earlier than the back-off a repeated hello may arrive: the delays
// of the path differ from one datagram to the next.
constexpr double kRepeatSlack = 0.05;

// Whether an empty datagram from `s` can be its hello again, sent because our
// answer was lost: only from a peer that waits for accept and has sent nothing
// else, at most once per step of the connecting side's back-off, within the
// connect time of its first hello, and within the manager's budget. A handed-out
// peer's empty datagrams are keep-alives and are never answered.
bool answers_repeat(SocketManager& mgr, Socket* s) {
    if (s->accepted_ || s->heardData_) return false;
    const double since = mgr.now_ - s->pendingSince_;
    if (since >= mgr.connectTimeout_) return false;
    if (since < repeat_due(s->repeatsAnswered_ + 1) - kRepeatSlack) return false;
    if (!mgr.take_repeat_answer()) return false;
    ++s->repeatsAnswered_;
    return true;
}

// The connecting side: the first datagram back ends the hello. When it is the
// answer (empty), answers to the hellos repeated before it came may follow;
// that many empty datagrams within the connect time are taken as those answers
// and not given to the host. True for such an answer.
bool extra_answer(SocketManager& mgr, Socket* s, unsigned size) {
    if (s->helloUntil_ > 0.0) {
        if (size == 0 && !s->heardData_) {
            s->extraAnswers_ = s->hellosPut_ > 0 ? s->hellosPut_ - 1 : 0;
            s->extraAnswersUntil_ = mgr.now_ + (s->helloUntil_ - s->helloSince_);
        }
        s->stop_hello();
        return false;
    }
    if (size > 0) s->extraAnswers_ = 0;
    if (s->extraAnswers_ == 0 || mgr.now_ >= s->extraAnswersUntil_) return false;
    --s->extraAnswers_;
    return true;
}

// What a handed-out peer sends refreshes its silence at once, whether or not
// the host's array has room to list it now; a peer without room is listed by
// a later call.
void deliver_datagram(SocketManager& mgr, Socket* s, unsigned size, unsigned maxActive) {
    if (extra_answer(mgr, s, size)) {
        s->lastRecv_ = mgr.now_;
        ++s->counted_.keepAlivesReceived;
        return;
    }
    if (size > 0) {
        s->heardData_ = true;
        s->sentMessage_ = true;
        s->lastData_ = mgr.now_;
    } else if (answers_repeat(mgr, s)) {
        answer(mgr, s);
    }
    if (s->accepted_) {
        if (can_mark(mgr, s, maxActive)) {
            mgr.mark_active(s);
        } else {
            mgr.heardUnlisted_.insert(s->handle_);
        }
        s->lastRecv_ = mgr.now_;
    }
    if (s->bufIn_.put_message(mgr.scratch_, size) >= 0) {
        if (size == 0) {
            ++s->counted_.keepAlivesReceived;
        } else {
            ++s->counted_.messagesReceived;
            s->counted_.bytesReceived += size;
        }
    } else {
        ++s->counted_.messagesDropped;
        ravlin_error_from(s->accepted_ ? s : nullptr, &mgr,
                          RavlinError(ES_warning, EA_session, EO_bufferFull), LineKind::flood);
    }
}

bool receive_datagrams(SocketManager& mgr, unsigned maxActive) {
    // Within the budget of one read, datagrams are taken in however full the
    // host's array is: the peers' queues bound them, and a datagram left in the
    // system's queue would not count as a sign of life of its sender.
    for (int taken = 0; taken < kDatagramsPerRead; ++taken) {
        platform::Address received;
        long n = platform::io().recv_from(mgr.listening_, mgr.scratch_,
                                          mgr.settings_.maxMessageSize, &received);
        if (n < 0) {
            int e = platform::last_socket_error();
            // A datagram longer than maxMessageSize is dropped; its sender is known.
            if (e == platform::message_size_error()) {
                auto known = mgr.addresses_.find(platform::unmapped(received));
                if (known != mgr.addresses_.end()) ++known->second->counted_.messagesDropped;
            }
            if (!platform::is_would_block(e)) {
                // Datagrams too long, and the refusals of ports that peers sent
                // to us from, come as often as a peer likes.
                mgr.report_system_error(nullptr, e, EA_session, "Ravlin: ::recv() on UDP socket",
                                        LineKind::flood);
            }
            return true;
        }
        // Keyed unmapped, as the sockets keep their peers' addresses.
        const platform::Address from = platform::unmapped(received);
        auto known = mgr.addresses_.find(from);
        if (known != mgr.addresses_.end()) {
            deliver_datagram(mgr, known->second, static_cast<unsigned>(n), maxActive);
        } else if (mgr.settings_.accepting) {
            // The first datagram's payload is not kept.
            admit_peer(mgr, from, static_cast<unsigned>(n));
        }
    }
    return true;
}

// Puts a message that could not be sent back at the head of the queue: appended
// again, then every message that was behind it goes round once.
void requeue_at_head(Buffer& queue, const unsigned char* message, unsigned size,
                     unsigned maxMessageSize) {
    unsigned behind = queue.message_count();
    queue.put_message(message, size);
    std::vector<unsigned char> spare(maxMessageSize);
    for (unsigned i = 0; i < behind; ++i) {
        int n = queue.get_message(spare.data(), maxMessageSize);
        queue.put_message(spare.data(), static_cast<unsigned>(n));
    }
}

enum class Sent { all, blocked, failed };

// Sends `s`'s queued messages until its queue is empty or active_ is full.
// `tried` is true while the datagram socket is being tried without a wait and
// nothing has gone out yet: a send that would block then means it was not
// ready, which is neither reported nor costs the message its place.
Sent send_datagrams(SocketManager& mgr, Socket* s, std::size_t maxActive, bool& tried) {
    const unsigned room = mgr.settings_.maxMessageSize;
    while (s->bufOut_.message_count() > 0) {
        int n = s->bufOut_.get_message(mgr.scratch_, room);
        // The queue takes no message longer than maxMessageSize.
        if (!RAVLIN_ASSERT(n >= 0)) return Sent::failed;
        if (platform::io().send_to(mgr.listening_, mgr.scratch_, static_cast<unsigned>(n),
                                   mgr.wire_address(s->addr_)) < 0) {
            int e = peer_error(s->addr_, platform::last_socket_error());
            if (tried && platform::is_would_block(e)) {
                mgr.listeningBlocked_ = true;
                requeue_at_head(s->bufOut_, mgr.scratch_, static_cast<unsigned>(n), room);
                return Sent::blocked;
            }
            mgr.report_system_error(nullptr, e, EA_session, "::sendto()");
            if (!platform::is_would_block(e)) return Sent::failed;
            // The system's queue is full: the message keeps its place for a later poll.
            requeue_at_head(s->bufOut_, mgr.scratch_, static_cast<unsigned>(n), room);
            return Sent::blocked;
        }
        tried = false;
        mgr.mark_active(s);
        s->lastSend_ = mgr.now_;
        if (n == 0) {
            ++s->counted_.keepAlivesSent;
        } else {
            ++s->counted_.messagesSent;
            s->counted_.bytesSent += static_cast<unsigned>(n);
        }
        if (mgr.active_.size() >= maxActive) break;  // the rest waits for the next call
    }
    // The backlog refills the queue for the next call: a call sends at most a
    // queue's worth to a peer, as without a backlog, which UDP peers are sized for.
    s->refill_from_backlog();
    s->finish_shutdown();  // closes a shut-down peer whose queue is now empty
    return Sent::all;
}

}  // namespace

void SocketManager::take_in_datagrams(unsigned maxActive) {
    if (!settings_.reliable && listening_ != kNoHandle) receive_datagrams(*this, maxActive);
}

bool SocketManager::handle_listening_read(unsigned maxActive) {
    RAVLIN_ASSERT(maxActive > active_.size());
    if (settings_.reliable) return accept_connections();
    return receive_datagrams(*this, maxActive);
}

bool SocketManager::handle_listening_write(int maxActive) {
    if (settings_.reliable) {
        RAVLIN_ASSERT(!"what does it mean to get a write ability on a listening socket?");
        return false;
    }
    bool tried = listeningPresumed_;
    listeningPresumed_ = false;
    // The listed peers in key order from rotation_, wrapping round once, so that
    // the peers with high keys are not always the ones left for the next call.
    // A report's callback may delete peers, and a shut-down peer closes once its
    // queue is sent, so the walk goes on from the key.
    const std::uint32_t turn = rotation_;
    bool wrapped = false;
    for (auto it = withOutput_.lower_bound(turn);;) {
        if (it == withOutput_.end()) {
            if (wrapped || turn == 0) break;
            wrapped = true;
            it = withOutput_.begin();
            continue;
        }
        const std::uint32_t key = *it;
        if (wrapped && key >= turn) break;
        auto found = sockets_.find(key);
        Socket* s = found == sockets_.end() ? nullptr : found->second;
        if (s == nullptr || !s->has_output()) {
            if (s != nullptr) s->listedForOutput_ = false;
            it = withOutput_.erase(it);
            continue;
        }
        // A peer that could not be listed keeps its messages for the next call.
        if (!can_mark(*this, s, static_cast<std::size_t>(maxActive))) {
            ++it;
            continue;
        }
        switch (send_datagrams(*this, s, static_cast<std::size_t>(maxActive), tried)) {
            case Sent::all:
                if (active_.size() >= static_cast<std::size_t>(maxActive)) rotation_ = key + 1;
                break;
            case Sent::blocked:
                return true;
            case Sent::failed:
                return false;
        }
        it = withOutput_.upper_bound(key);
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
