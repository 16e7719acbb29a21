// One UDP peer's traffic through the manager's one datagram socket: the
// datagrams it receives, the ones it sends, the admission answer, and their
// counts.
#include "../buffer/buffer_impl.h"
#include "../errors/reporting.h"
#include "socket.h"

namespace ravlin {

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
    if (platform::io().send_to(mgr_->listening_, mgr_->scratch_, 0, mgr_->wire_address(addr_)) <
        0) {
        mgr_->report_system_error(nullptr, platform::last_socket_error(), EA_session,
                                  "::sendto() during accept()");
    } else {
        count_datagram(true, 0);
    }
}

void Socket::take_datagram(unsigned size) {
    stop_hello();  // anything from the peer answers our hello
    // While a peer has sent only empty datagrams and we have sent it nothing, an
    // empty one is its hello again: our answer was lost on the way.
    if (size > 0) {
        heardData_ = true;
    } else if (!heardData_ && !sentTo_) {
        answer_hello();
    }
    if (accepted_) {
        mgr_->mark_active(this);
        lastRecv_ = mgr_->now_;
    }
    if (bufIn_.put_message(mgr_->scratch_, size) >= 0) {
        count_datagram(false, size);
    } else {
        ++counted_.messagesDropped;
        ravlin_error_from(accepted_ ? this : nullptr, mgr_,
                          RavlinError(ES_warning, EA_session, EO_bufferFull));
    }
}

Socket::Sent Socket::send_datagrams(std::size_t maxActive, bool& tried) {
    SocketManager& mgr = *mgr_;
    const unsigned room = mgr.settings_.maxMessageSize;
    Impl& queue = *bufOut_.impl_;
    while (has_output()) {
        int n = queue.peek_message(mgr.scratch_, room);
        // The queue takes no message longer than maxMessageSize.
        if (!RAVLIN_ASSERT(n >= 0)) return Sent::failed;
        if (platform::io().send_to(mgr.listening_, mgr.scratch_, static_cast<unsigned>(n),
                                   mgr.wire_address(addr_)) < 0) {
            int e = peer_error(addr_, platform::last_socket_error());
            if (tried && platform::is_would_block(e)) {
                mgr.listeningBlocked_ = true;
                return Sent::blocked;
            }
            // Taken out before the report, whose callback may delete this peer.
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
        sentTo_ = true;
        count_datagram(true, static_cast<unsigned>(n));
        if (mgr.active_.size() >= maxActive) break;  // the rest waits for the next call
    }
    finish_shutdown();  // closes a shut-down peer whose queue is now empty
    return Sent::all;
}

}  // namespace ravlin
