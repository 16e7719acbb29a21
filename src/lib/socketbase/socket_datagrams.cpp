// One UDP peer's traffic through the manager's one datagram socket: the
// datagrams it receives, the ones it sends, the admission answer, and their
// counts.
#include <algorithm>

#include "../buffer/buffer_impl.h"
#include "../errors/reporting.h"
#include "socket.h"

namespace ravlin {
namespace {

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
    if (!mgr.admission_.take_repeat_answer()) return false;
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

}  // namespace

void Socket::count_datagram(bool sent, unsigned size) {
    if (size == 0) {
        ++(sent ? counted_.keepAlivesSent : counted_.keepAlivesReceived);
    } else if (sent) {
        ++counted_.messagesSent;
        counted_.bytesSent += size;
    } else {
        ++counted_.messagesReceived;
        counted_.bytesReceived += size;
    }
}

void Socket::answer_hello() {
    note_send_begun(*mgr_);
    if (platform::io().send_to(mgr_->listening_, mgr_->scratch_, 0, mgr_->wire_address(addr_)) <
        0) {
        mgr_->report_system_error(nullptr, platform::last_socket_error(), EA_session,
                                  "::sendto() during accept()");
    } else {
        count_datagram(true, 0);
    }
}

void Socket::take_datagram(unsigned size, unsigned maxActive) {
    if (extra_answer(*mgr_, this, size)) {
        lastRecv_ = mgr_->now_;
        count_datagram(false, 0);
        return;
    }
    if (size > 0) {
        heardData_ = true;
        sentMessage_ = true;
        lastData_ = mgr_->now_;
    } else if (answers_repeat(*mgr_, this)) {
        answer_hello();
    }
    // What a handed-out peer sends refreshes its silence at once, whether or
    // not the host's array has room to list it now; a peer without room is
    // listed by a later call.
    if (accepted_) {
        if (notify_ != nullptr || mgr_->active_.size() < maxActive ||
            mgr_->active_.count(this) != 0) {
            mgr_->mark_active(this);
        } else {
            mgr_->timers_.note_heard(handle_);
        }
        lastRecv_ = mgr_->now_;
    }
    if (bufIn_.put_message(mgr_->scratch_, size) >= 0) {
        count_datagram(false, size);
    } else {
        ++counted_.messagesDropped;
        ravlin_error_from(accepted_ ? this : nullptr, mgr_,
                          RavlinError(ES_warning, EA_session, EO_bufferFull), LineKind::flood);
    }
}

Socket::Sent Socket::send_datagrams(std::size_t maxActive, bool& tried) {
    SocketManager& mgr = *mgr_;
    const unsigned room = mgr.settings_.maxMessageSize;
    Impl& queue = *bufOut_.impl_;
    while (bufOut_.message_count() > 0) {
        int n = queue.peek_message(mgr.scratch_, room);
        // The queue takes no message longer than maxMessageSize.
        if (!RAVLIN_ASSERT(n >= 0)) return Sent::failed;
        note_send_begun(mgr);
        if (platform::io().send_to(mgr.listening_, mgr.scratch_, static_cast<unsigned>(n),
                                   mgr.wire_address(addr_)) < 0) {
            int e = peer_error(addr_, platform::last_socket_error());
            if (tried && platform::is_would_block(e)) {
                mgr.readiness_.set_listening_blocked(true);
                return Sent::blocked;
            }
            // Taken out before the report, so its callback sees the queue as it stays.
            if (!platform::is_would_block(e)) queue.drop_message();
            mgr.report_system_error(nullptr, e, EA_session, "::sendto()");
            if (!platform::is_would_block(e)) return Sent::failed;
            // The system's queue is full: the message keeps its place for a later poll.
            return Sent::blocked;
        }
        queue.drop_message();
        tried = false;
        mgr.mark_active(this);
        lastSend_ = mgr.now_;
        count_datagram(true, static_cast<unsigned>(n));
        if (mgr.active_.size() >= maxActive) break;  // the rest waits for the next call
    }
    // The backlog refills the queue for the next call: a call sends at most a
    // queue's worth to a peer, as without a backlog, which UDP peers are sized for.
    refill_from_backlog();
    finish_shutdown();  // closes a shut-down peer whose queue is now empty
    return Sent::all;
}

}  // namespace ravlin
