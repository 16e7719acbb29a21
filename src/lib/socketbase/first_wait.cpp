// The first wait of a poll, left out when it could only find what the last
// wait left. A call that begins with messages queued presumes its connections
// writable and waits without sleeping, only to learn which peers are readable
// before its read pass; a call after one whose receive took all it asked for
// would find that peer readable at once. The wait is left out, and the peers
// known to be readable are read without it (a receive that finds nothing there
// counting as a wait that did not find them), when the host calls poll again
// at once (within drain_.turnRound of the last call's end), the last call's last
// wait was made less than drain_.fresh ago and its read pass read every other
// ready handle to the end (its receive came back short), and no other manager
// of this process has begun a send since that wait. Bytes that came in that
// time could as well have come just after the wait, as far as the host can
// know: telling it of them takes a send of another party, which alone takes
// longer than that, and another manager of this process, whose order
// the host knows, keeps the wait (as do the manager's own sends once it has
// connected to its own port).
#include <atomic>

#include "socket.h"

namespace ravlin {
namespace {

std::atomic<std::uint64_t> sendsBegun{0};

bool listening_read(const SocketManager& mgr) {
    return mgr.listening_ != kNoHandle && !mgr.admission_.listening_paused();
}

}  // namespace

void note_send_begun(SocketManager& mgr) {
    sendsBegun.fetch_add(1);
    ++mgr.drain_.ownSends;
}

std::uint64_t SocketManager::others_sends() const {
    return sendsBegun.load() - (drain_.selfTalk ? 0 : drain_.ownSends);
}

void SocketManager::note_real_wait() {
    drain_.waited = true;
    drain_.at = clock_.elapsed();
    drain_.sends = others_sends();
}

void SocketManager::note_poll_end() {
    drain_.ended = clock_.elapsed();
}

// A cycle without a wait leaves what the last wait knew, and what its reads
// learnt: the snapshot's time and sends stay those of that wait.
void SocketManager::note_cycle_end() {
    if (!drain_.waited) return;
    drain_.drained = !drain_.unread && sets_.except().count == 0;
    if (drain_.drained) drain_.listening = listening_read(*this);
    drain_.known.swap(drain_.full);
}

bool SocketManager::may_skip_first_wait(bool writers) const {
    // Without candidates or known readers the wait would sleep.
    if (!writers && drain_.known.empty()) return false;
    return drain_.drained && now_ - drain_.ended <= drain_.turnRound &&
           now_ - drain_.at <= drain_.fresh && connecting_.empty() &&
           !readiness_.rewatch_pending() && others_sends() == drain_.sends &&
           drain_.listening == listening_read(*this);
}

void SocketManager::read_known(platform::HandleSet& read) {
    read.count = 0;
    for (Handle h : drain_.known) {
        Socket* s = h == listening_ ? nullptr : peers_.find(h);
        const bool reads =
            s != nullptr ? s->would_read() && !s->is_closed() : listening_read(*this);
        if (reads && read.count < read.capacity) read.handles[read.count++] = h;
    }
}

}  // namespace ravlin
