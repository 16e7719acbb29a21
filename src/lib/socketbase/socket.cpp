// One peer: its queues, and in TCP mode the reading and writing of its stream.
#include "socket.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "../buffer/buffer_impl.h"
#include "../errors/reporting.h"
#include "../platform/platform.h"
#include "ravlin/host.h"

namespace ravlin {
namespace {

// The close reason of a failed send or receive on an open connection.
int reason_for(int systemError) {
    switch (platform::canonical_error(systemError)) {
        case 10052:  // WSAENETRESET
        case 10053:  // WSAECONNABORTED
        case 10054:  // WSAECONNRESET
            return RC_reset;
        case 10060:  // WSAETIMEDOUT: the system gave up on a silent peer
            return RC_timedOut;
        default:
            return RC_error;
    }
}

}  // namespace

Socket::Socket(SocketManager* mgr, Handle handle, const platform::Address& addr)
    : mgr_(mgr),
      notify_(nullptr),
      handle_(handle),
      closed_(false),
      closeReason_(RC_none),
      connecting_(false),
      connectDeadline_(0.0),
      shutdown_(false),
      sendShut_(false),
      detachedSinceRecv_(0.0),
      detachedSinceSend_(0.0),
      accepted_(false),
      addr_(platform::unmapped(addr)),
      bufIn_(mgr->settings_.maxMessageSize, mgr->settings_.queueSize,
             mgr->settings_.maxMessageCount),
      bufOut_(mgr->settings_.maxMessageSize, mgr->settings_.queueSize,
              mgr->settings_.maxMessageCount),
      lastRecv_(mgr->now_),
      lastSend_(0.0),
      pendingSince_(mgr->now_),
      staging_(nullptr),
      stagingLen_(0),
      helloUntil_(0.0),
      helloNext_(0.0),
      helloGap_(0.0),
      timerSerial_(0),
      heardData_(false) {
    lastData_ = mgr_->now_;
    if (!mgr_->settings_.reliable) {
        handle_ = mgr_->next_id();
        return;
    }
    // A blocking peer socket would let one peer that stops reading freeze the
    // host's whole loop in a send; do_read and do_write handle would-block.
    if (handle_ != kNoHandle && !platform::set_non_blocking(handle_)) {
        mgr_->report_system_error(this, platform::last_socket_error(), EA_connection,
                                  "::ioctlsocket(FIONBIO) in Socket::Socket()");
    }
}

Socket::~Socket() {
    if (mgr_ == nullptr) {  // detached: the manager is gone
        delete[] staging_;
        PeerTable::keep_none();
        return;
    }
    close(RC_none);
    // A host may delete a socket while poll still lists it: from another socket's
    // on_activity() while notified_ is being told, or from its error callback.
    mgr_->notified_.erase(this);
    mgr_->active_.erase(this);
    delete[] staging_;
    staging_ = nullptr;
    mgr_->peers_.release(this, traffic());
}

void* Socket::operator new(std::size_t size) {
    return ::operator new(size);
}

void Socket::operator delete(void* p) noexcept {
    if (!PeerTable::keep_storage(p)) ::operator delete(p);
}

sockaddr_in Socket::address() {
    if (addr_.family() == AF_INET) return addr_.v4;
    sockaddr_in none{};
    none.sin_family = AF_UNSPEC;
    return none;
}

int Socket::get_message(void* data, unsigned int size) {
    if (mgr_ == nullptr) return -1;
    int n = bufIn_.get_message(data, size);
    // Taking a message out makes room for held bytes; they may be the last the
    // peer sent, so they cannot wait until the connection is readable again.
    if (n >= 0 && !held_.empty()) {
        SocketManager* mgr = mgr_;
        mgr->begin_pass();  // feeding them may report, and the callback delete this socket
        if (feed_held() && !mgr->peers_.gone(this)) mgr->readiness_.update(this);
        mgr->end_pass();
    }
    return n;
}

int Socket::put_message(const void* data, unsigned int size) {
    // Nothing put on a closed socket would ever be sent.
    if (closed_ || shutdown_) return -1;
    int n = -1;
    // Behind a backlog a message waits its turn, or it would overtake.
    if (backlog_.empty()) n = bufOut_.put_message(data, size);
    if (n < 0 && backlog_keeps(size)) {
        backlog_.keep(data, size, mgr_->sendBacklog_);
        n = static_cast<int>(size);
    }
    // Only the first message changes what the watcher waits for, unless the
    // host waits on it between polls.
    if (n >= 0 && (!listedOutput_ || mgr_->readiness_.host_waits())) mgr_->readiness_.update(this);
    if (n >= 0 && !listedOutput_ && accepted_ && !mgr_->settings_.reliable) {
        mgr_->list_output(this);
    }
    return n;
}

// What put_message would take: room in the queue, or in the backlog.
bool Socket::fits(unsigned int size) const {
    if (closed_ || shutdown_) return false;
    return (backlog_.empty() && bufOut_.impl_->admits(size)) || backlog_keeps(size);
}

// Kept only what the queue will take once it has drained.
bool Socket::backlog_keeps(unsigned int size) const {
    return mgr_->sendBacklog_ > 0 && bufOut_.impl_->ever_admits(size) &&
           backlog_.would_keep(size, mgr_->sendBacklog_);
}

bool Socket::shut_down() {
    if (closed_) return false;
    shutdown_ = true;
    finish_shutdown();
    return true;
}

void Socket::finish_shutdown() {
    if (!shutdown_ || closed_ || connecting_ || has_output()) return;
    if (!mgr_->settings_.reliable) {
        close(RC_shutdown);
        return;
    }
    if (sendShut_) return;
    sendShut_ = true;
    // The peer sees the end of the stream after the last message; this side
    // keeps reading until the peer closes too.
    if (!platform::shutdown_send(handle_)) {
        int e = platform::last_socket_error();
        close(reason_for(e));
        mgr_->report_system_error(this, e, EA_session, "::shutdown() in ShutdownRavlinSocket()");
    }
}

void Socket::detach() {
    const double now = mgr_->clock_.elapsed();
    detachedSinceRecv_ = now - lastRecv_;
    detachedSinceSend_ = now - lastSend_;
    if (!closed_) {
        closed_ = true;
        closeReason_ = RC_disposed;
        if (handle_ != kNoHandle && mgr_->settings_.reliable) platform::close(handle_);
        handle_ = kNoHandle;
    }
    notify_ = nullptr;
    mgr_ = nullptr;
}

Traffic Socket::traffic() const {
    Traffic t = counted_;
    const Impl::Flow& in = bufIn_.impl_->streamedIn_;
    const Impl::Flow& out = bufOut_.impl_->streamedOut_;
    t.messagesReceived += in.messages;
    t.bytesReceived += in.bytes;
    t.keepAlivesReceived += in.empty;
    t.messagesSent += out.messages;
    t.bytesSent += out.bytes;
    t.keepAlivesSent += out.empty;
    return t;
}

int Socket::state() const {
    if (closed_) return RS_closed;
    return connecting_ ? RS_connecting : RS_open;
}

void Socket::close(int reason) {
    if (closed_) return;
    closed_ = true;
    closeReason_ = reason;
    if (countedPeer_) {
        countedPeer_ = false;
        mgr_->peers_.uncount_open();
    }
    stop_hello();
    mgr_->remove_socket(this);
    // In UDP mode the handle is a pseudo handle; the shared socket stays open.
    if (handle_ != kNoHandle && mgr_->settings_.reliable) platform::close(handle_);
    handle_ = kNoHandle;
}

void Socket::start_hello(double until) {
    if (put_message("", 0) >= 0) ++hellosPut_;
    helloSince_ = mgr_->clock_.elapsed();
    helloUntil_ = until;
    helloGap_ = kFirstHelloGap;
    helloNext_ = mgr_->clock_.elapsed() + helloGap_;
    mgr_->timers_.schedule(this);
}

void Socket::repeat_hello() {
    const double now = mgr_->now_;
    if (now >= helloUntil_) {
        stop_hello();
        return;
    }
    if (now < helloNext_) return;
    // Refused only by a full queue, whose messages admit us as well.
    if (put_message("", 0) >= 0) ++hellosPut_;
    helloGap_ = std::min(helloGap_ * 2.0, kLongestHelloGap);
    helloNext_ = now + helloGap_;
}

double Socket::next_deadline() const {
    const RavlinSettings& s = mgr_->settings_;
    double due = std::numeric_limits<double>::infinity();
    if (connecting_) return due;  // check_connects bounds it; its timers start once open
    if (s.peerTimeout > 0) {
        due = std::min({due, lastRecv_ + s.peerTimeout, frame_deadline(s.peerTimeout)});
    }
    if (mgr_->idleTimeout_ > 0) due = std::min(due, lastData_ + mgr_->idleTimeout_);
    if (s.keepAliveInterval > 0) due = std::min(due, keep_alive_due());
    if (helloUntil_ > 0.0) due = std::min({due, helloNext_, helloUntil_});
    return due;
}

void Socket::stop_hello() {
    helloUntil_ = 0.0;
}

bool Socket::has_output() {
    return stagingLen_ > 0 || bufOut_.message_count() > 0 || !backlog_.empty();
}

void Socket::refill_from_backlog() {
    while (!backlog_.empty()) {
        const std::string& m = backlog_.front();
        if (bufOut_.put_message(m.data(), static_cast<unsigned int>(m.size())) < 0) return;
        backlog_.pop();
    }
}

// In UDP mode handle_ is a pseudo handle: reading or writing it as a system
// socket would touch an unrelated descriptor, so the step is refused.
bool Socket::check_reliable() {
    return RAVLIN_ASSERT(mgr_->settings_.reliable);
}

// Each report through the host's error callback comes after this socket's own
// changes; the host may delete the socket there, so after a step that may
// report it is touched only if PeerTable::gone says it was not.
bool Socket::do_read(bool confirmed) {
    if (!check_reliable()) return false;
    // Bytes still held: the queue is full, so the rest stays with the system
    // and TCP flow control holds the sender back.
    if (!feed_held() || !held_.empty()) {
        mgr_->drain_.unread = true;
        return true;
    }

    const unsigned int asked = receive_size();
    long n = platform::io().recv(handle_, mgr_->scratch_, asked);
    // A receive that took all it asked for may have left bytes behind.
    if (n > 0 && static_cast<unsigned long>(n) >= asked) mgr_->drain_.full.push_back(handle_);
    if (n < 0) {
        int e = platform::last_socket_error();
        if (!confirmed && platform::is_would_block(e)) {
            mgr_->drain_.nothing = true;
            return true;
        }
        if (!platform::is_would_block(e)) close(reason_for(e));
        mgr_->report_system_error(this, e, EA_session, "::recv() in Socket::do_read()");
        return false;
    }
    if (n == 0) {
        close(RC_peerClosed);
        return true;
    }
    SocketManager* mgr = mgr_;
    take_in(mgr->scratch_, static_cast<unsigned int>(n));
    if (!mgr->peers_.gone(this)) mgr->readiness_.update(this);
    return true;
}

// As much as the incoming queue can take at once: its free payload bytes and
// the length prefixes of as many frames as it has room for, at least one
// message of maxMessageSize as a single receive always took. Bytes of a frame
// that does not fit are held until the host has taken messages out.
unsigned int Socket::receive_size() {
    const RavlinSettings& s = mgr_->settings_;
    const std::uint64_t used = bufIn_.space_used();
    const std::uint64_t count = bufIn_.message_count();
    std::uint64_t size = used < s.queueSize ? s.queueSize - used : 0;
    size += 2 * (count < s.maxMessageCount ? s.maxMessageCount - count : 0);
    size = std::max<std::uint64_t>(size, s.maxMessageSize);
    return static_cast<unsigned int>(std::min<std::uint64_t>(size, mgr_->scratchSize_));
}

// Hands received bytes to bufIn_ without losing any: what it cannot take yet
// is kept, since scratch_ is shared by every socket of the manager.
void Socket::take_in(const unsigned char* data, unsigned int size) {
    unsigned int oversized = 0;
    const unsigned int before = bufIn_.message_count();
    int used = bufIn_.put_data_lossless(data, size, &oversized);
    if (used < 0) used = 0;
    if (static_cast<unsigned int>(used) < size) {
        held_.assign(data + used, data + size);
        heldFrom_ = 0;
    }
    note_progress(bufIn_.message_count() - before + oversized, static_cast<unsigned int>(used));
    report_oversized(oversized);
}

// False when the socket was deleted by the error callback.
bool Socket::feed_held() {
    if (held_.empty()) return true;
    unsigned int oversized = 0;
    const unsigned int before = bufIn_.message_count();
    // The bytes taken are passed over rather than erased, so a host that takes
    // one message at a time does not move the rest of a large receive each time.
    int used = bufIn_.put_data_lossless(
        held_.data() + heldFrom_, static_cast<unsigned int>(held_.size() - heldFrom_), &oversized);
    if (used > 0) {
        heldFrom_ += static_cast<std::size_t>(used);
        if (heldFrom_ == held_.size()) {
            held_.clear();
            heldFrom_ = 0;
        }
        note_progress(bufIn_.message_count() - before + oversized, static_cast<unsigned int>(used));
    }
    // The peer waited for this side's full queue, not the other way round: its
    // silence is counted from the moment its bytes can flow again.
    if (held_.empty()) {
        // Watched for reading again: a wait may find what the system kept back.
        mgr_->drain_.drained = false;
        lastRecv_ = mgr_->now_;
        transitBytes_ = 0;
        if (frameSince_ >= 0.0) frameSince_ = mgr_->now_;
    }
    return report_oversized(oversized);
}

// Silence is counted from the last completed frame (a keep-alive is one). A
// frame still in transit counts as a sign of life only in steps of
// kTransitProgress bytes, so a peer that trickles a frame a byte at a time is
// as good as silent, while a large message on a slow link keeps its peer open.
void Socket::note_progress(unsigned int completed, unsigned int bytes) {
    track_frame(completed > 0);
    if (completed > 0) {
        lastRecv_ = mgr_->now_;
        transitBytes_ = 0;
        return;
    }
    transitBytes_ += bytes;
    if (transitBytes_ >= kTransitProgress) {
        lastRecv_ = mgr_->now_;
        transitBytes_ = 0;
    }
}

// Notes when the frame in transit began and how long it is, and when the peer
// last completed a message with bytes. A frame whose length prefix is only half
// read counts as one step until its length is known.
void Socket::track_frame(bool completed) {
    const Impl& in = *bufIn_.impl_;
    if (in.streamedIn_.messages != dataSeen_) {
        dataSeen_ = in.streamedIn_.messages;
        lastData_ = mgr_->now_;
    }
    const unsigned int largest = mgr_->settings_.maxMessageSize;
    unsigned int length = 1;
    if (in.filling_) {
        length = in.targetLength_;
    } else if (in.toSkip_ > 0) {
        length = largest;
    } else if (in.tmpSize_ == Impl::kNoPrefix) {
        frameSince_ = -1.0;
        frameLength_ = 0;
        return;
    }
    if (completed || frameSince_ < 0.0) {
        frameSince_ = mgr_->now_;
        frameLength_ = 0;
    }
    frameLength_ = std::max(frameLength_, std::min(length, largest));
}

double Socket::frame_deadline(double timeout) const {
    if (frameSince_ < 0.0) return std::numeric_limits<double>::infinity();
    const unsigned int steps = std::max(1u, (frameLength_ + kFrameStep - 1) / kFrameStep);
    return frameSince_ + timeout * steps;
}

double Socket::keep_alive_due() const {
    return std::max(lastSend_, keepAliveQueued_) + mgr_->settings_.keepAliveInterval;
}

bool Socket::silent_for(double timeout) const {
    // Bytes that wait for the host show the peer is sending.
    if (!held_.empty()) return false;
    return lastRecv_ + timeout < mgr_->now_ || frame_deadline(timeout) < mgr_->now_;
}

bool Socket::idle_for(double limit) const {
    return held_.empty() && lastData_ + limit < mgr_->now_;
}

// A frame longer than maxMessageSize can never be queued; the stream goes on after it.
// False when the socket was deleted by the error callback.
bool Socket::report_oversized(unsigned int frames) {
    counted_.messagesDropped += frames;
    SocketManager* mgr = mgr_;
    for (unsigned int i = 0; i < frames && !mgr->peers_.gone(this); ++i) {
        ravlin_error_from(this, mgr, RavlinError(ES_warning, EA_session, EO_bufferFull),
                          LineKind::flood);
    }
    return !mgr->peers_.gone(this);
}

bool Socket::do_write(bool confirmed) {
    if (!check_reliable()) return false;
    // The framed bytes are sent from where they lie in bufOut_ and taken out
    // only once the send has been made, so a try that would block leaves the
    // queue as it was. What the send left over is staged.
    const bool staged = stagingLen_ > 0;
    if (!staged && bufOut_.message_count() == 0) return true;
    const unsigned char* from = staging_;
    Impl::Span span;
    int r = static_cast<int>(stagingLen_);
    if (!staged) {
        const unsigned int room = mgr_->settings_.queueSize;
        if (room >= 3) span = bufOut_.impl_->span(room);
        from = bufOut_.impl_->span_bytes();
        r = room >= 3 ? static_cast<int>(span.count) : -1;
    }
    if (!RAVLIN_ASSERT(r >= 0 || !"bufOut_ error in Socket::do_write()")) return false;
    if (r == 0) return true;

    note_send_begun(*mgr_);
    long sent = platform::io().send(handle_, from, static_cast<std::uint32_t>(r));
    if (sent < 0) {
        int e = platform::last_socket_error();
        const bool blocked = platform::is_would_block(e);
        if (blocked) {
            io_.set_blocked(true);
            if (!confirmed) return true;  // as if the wait had not found it writable
        }
        if (!staged) take_staged(from, span, 0);
        if (blocked) {
            lastSend_ = mgr_->now_;  // nothing went out; the staged bytes wait
        } else {
            close(reason_for(e));
        }
        mgr_->report_system_error(this, e, EA_session, "::send() in Socket::do_write()");
        return blocked;
    }
    io_.set_blocked(false);
    // Only the staged rest goes out until it is gone, so the stream has no gaps or repeats.
    std::uint32_t done = static_cast<std::uint32_t>(sent);
    if (!staged) {
        take_staged(from, span, done);
    } else {
        if (done > 0 && done < stagingLen_) {
            std::memmove(staging_, staging_ + done, stagingLen_ - done);
        }
        stagingLen_ -= done;
    }
    if (stagingLen_ == 0 && bufOut_.message_count() == 0) {
        delete[] staging_;
        staging_ = nullptr;
    }
    lastSend_ = mgr_->now_;
    mgr_->readiness_.update(this);
    finish_shutdown();
    return true;
}

// Takes the framed bytes of `span`, which lie in bufOut_ at `from`, out of
// it; the `done` of them that were sent are gone, the rest is staged.
void Socket::take_staged(const unsigned char* from, const Impl::Span& span, std::uint32_t done) {
    const std::uint32_t rest = span.count - done;
    // Only a TCP send that left bytes over stages them: an idle peer holds no staging.
    if (rest > 0 && staging_ == nullptr) staging_ = new unsigned char[mgr_->settings_.queueSize];
    if (rest > 0) std::memcpy(staging_, from + done, rest);
    bufOut_.impl_->take(span);
    stagingLen_ = rest;
    refill_from_backlog();
}

bool Socket::do_except() {
    if (!check_reliable()) return false;
    int e = 0;
    RAVLIN_ASSERT(platform::pending_error(handle_, &e),
                  "getsockopt(SO_ERROR) in Socket::do_except()");
    if (e == 0) {
        // An urgent byte, most likely: the connection is fine. It is reported as
        // a failed call with system error 0, but no call failed, so there is no
        // number to look up and no "Unknown system error code" line.
        no_system_error_from(this, mgr_, EA_session, "Socket::do_except() found no error",
                             LineKind::flood);
        return true;
    }
    close(reason_for(e));
    mgr_->report_system_error(this, e, EA_session, "Socket::do_except() socket error");
    return true;
}

}  // namespace ravlin
