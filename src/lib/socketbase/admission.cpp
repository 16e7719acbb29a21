// Peers the host has not accepted yet: how many may wait, for how long, and
// accepting TCP connections in bursts and through descriptor exhaustion.
#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "admission.h"

#include "../errors/reporting.h"
#include "ravlin/host.h"
#include "socket.h"

namespace ravlin {
namespace {

// Out of descriptors, the listening socket stays out of the wait this long
// between tries; the connections wait in the system's backlog meanwhile.
constexpr double kAcceptBackoff = 0.1;
// How often pending TCP connections are looked at for peers that left.
constexpr double kGoneSweepInterval = 0.25;

// Accept failures that last until something else frees resources: retrying at
// once would fail again and again.
bool out_of_resources(int systemError) {
    switch (platform::canonical_error(systemError)) {
        case 8:      // not enough memory
        case 10024:  // too many open sockets (EMFILE, ENFILE)
        case 10055:  // no buffer space
            return true;
        default:
            return false;
    }
}

// The peer reset or aborted between its connect and the accept: it is gone,
// and the next connection may be waiting behind it.
bool peer_gave_up(int systemError) {
    const int e = platform::canonical_error(systemError);
    return e == 10053 || e == 10054;
}

bool interrupted(int systemError) {
    return platform::canonical_error(systemError) == 10004;
}

}  // namespace

void Admission::drop(Socket* s, int reason) {
    std::unique_ptr<Socket> owned(s);
    s->close(reason);  // leaves pending_ through remove_socket
    pending_.remove(s);
}

bool Admission::at_peer_cap() const {
    return maxPeers_ > 0 && mgr_.peers_.open_count() + pending_.size() >= maxPeers_;
}

double Admission::pending_timeout() const {
    if (pending_.timeout_option() > 0) return pending_.timeout_option();
    if (mgr_.settings_.peerTimeout > 0) return mgr_.settings_.peerTimeout;
    return kDefaultPendingTimeout;
}

double Admission::next_deadline() const {
    double due = std::numeric_limits<double>::infinity();
    if (!pending_.empty()) due = pending_.front()->pendingSince_ + pending_timeout();
    // Paused at the last poll: only a poll watches the listening socket again.
    if (acceptResumeAt_ > mgr_.now_) due = std::min(due, acceptResumeAt_);
    return due;
}

// At the cap, or backing off after running out of descriptors, a readable
// listening socket could not be served: watching it would end every wait at once.
bool Admission::listening_paused() const {
    return mgr_.settings_.reliable &&
           (pending_.full() || at_peer_cap() || acceptResumeAt_ > mgr_.now_);
}

// Seconds until admission has something to do: the back-off ends, the oldest
// pending peer runs out of time, or pending connections are due a look.
double Admission::wait_limit() const {
    const double now = mgr_.now_;
    double limit = std::numeric_limits<double>::infinity();
    if (acceptResumeAt_ > now) limit = acceptResumeAt_ - now;
    if (!pending_.empty()) {
        limit = std::min(limit, pending_.front()->pendingSince_ + pending_timeout() - now);
        if (mgr_.settings_.reliable) limit = std::min(limit, nextGoneSweep_ - now);
    }
    return std::max(limit, 0.0);
}

// Drops the pending peers whose time ran out and, now and then, the pending
// connections whose peer reset them or closed them without sending anything
// more: bytes before a close are messages the host may still accept and read.
void Admission::tend() {
    mgr_.now_ = mgr_.clock_.elapsed();
    const double limit = pending_timeout();
    // pending_ is in order of admission, so the oldest come first.
    while (!pending_.empty() && pending_.front()->pendingSince_ + limit <= mgr_.now_) {
        drop(pending_.front(), RC_timedOut);
    }
    if (!mgr_.settings_.reliable || pending_.empty() || mgr_.now_ < nextGoneSweep_) return;
    nextGoneSweep_ = mgr_.now_ + kGoneSweepInterval;
    const std::size_t n = pending_.size();
    std::vector<Handle> handles(n);
    std::unique_ptr<bool[]> gone(new bool[n]());
    for (std::size_t i = 0; i < n; ++i) handles[i] = pending_[i]->handle_;
    platform::find_hung_up(handles.data(), n, gone.get());
    std::vector<Socket*> left;
    for (std::size_t i = 0; i < n; ++i) {
        if (gone[i]) left.push_back(pending_[i]);
    }
    for (Socket* s : left) drop(s, RC_peerClosed);
}

// Takes up to `budget` connections, until the system would block or the cap is
// reached; the rest wait in the system's backlog for a later call.
bool Admission::accept_connections(std::size_t budget) {
    for (std::size_t taken = 0; taken < budget && !pending_.full() && !at_peer_cap();) {
        platform::Address peer;
        Handle h = platform::io().accept(mgr_.listening_, &peer);
        if (h == kNoHandle) {
            const int e = platform::last_socket_error();
            if (peer_gave_up(e)) continue;
            if (out_of_resources(e)) {
                pending_.note_accept_failure();
                acceptResumeAt_ = mgr_.clock_.elapsed() + kAcceptBackoff;
                if (acceptFailing_) return true;  // reported when the episode began
                acceptFailing_ = true;
                mgr_.report_system_error(nullptr, e, EA_session, "::accept()");
                return true;
            }
            if (platform::is_would_block(e) || interrupted(e)) {
                acceptFailing_ = false;
                return true;
            }
            mgr_.report_system_error(nullptr, e, EA_session, "::accept()");
            return false;
        }
        if (acceptFailing_) {
            acceptFailing_ = false;
            mgr_.debug_line(LineKind::kept, "Ravlin: ::accept() succeeds again.\n");
        }
        platform::set_no_delay(h);
        auto s = std::make_unique<Socket>(&mgr_, h, peer);
        s->pendingSince_ = mgr_.clock_.elapsed();
        admit(s.release());
        ++taken;
    }
    return true;
}

// Whether an unknown UDP sender may become a pending peer. Beyond the cap, when
// no waiting peer gives way, it is neither admitted nor answered, only counted:
// the sender may be forging its
// address, and an answer per datagram would make this host an amplifier.
bool Admission::may_admit() {
    if (!pending_.full() && !at_peer_cap()) return true;
    // A full pending queue of senders that said nothing but hello would keep
    // every newcomer out until their time-out: the newcomer takes the place of
    // the oldest of them. Peers that sent messages keep theirs.
    if (!at_peer_cap() && evict_hello_only()) return true;
    pending_.note_refused();
    if (pending_.full()) {
        mgr_.debug_line(
            LineKind::flood,
            "Ravlin: an unknown sender was refused: %u peers wait for accept already.\n",
            static_cast<unsigned>(pending_.size()));
    } else {
        mgr_.debug_line(LineKind::flood,
                        "Ravlin: an unknown sender was refused: %u peers are held (the "
                        "RO_maxPeers cap).\n",
                        static_cast<unsigned>(mgr_.peers_.open_count() + pending_.size()));
    }
    return false;
}

bool Admission::evict_hello_only() {
    const std::size_t n = std::min(pending_.size(), kEvictionScan);
    for (std::size_t i = 0; i < n; ++i) {
        Socket* s = pending_[i];
        if (!s->sentMessage_) {
            drop(s, RC_none);
            return true;
        }
    }
    return false;
}

bool Admission::take_repeat_answer() {
    return repeatAnswers_.take(mgr_.clock_.elapsed());
}

}  // namespace ravlin
