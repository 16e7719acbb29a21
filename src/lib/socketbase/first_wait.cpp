// The zero-time wait of a poll's first cycle, left out when it could only find
// what the last wait left. A call that begins with messages queued presumes
// its connections writable and waits without sleeping, only to learn which
// peers are readable before its read pass. That wait is left out when the host
// calls poll again at once (within kTurnRound of the last call's end), the last
// call's last wait was made less than kFreshDrain ago and its read pass read
// every ready handle to the end (each receive came back short), and no
// manager of this process has begun a send since that wait. Bytes that came
// in that time could as well have come just after the wait, as far as the host
// can know: telling it of them takes a send of another party, which alone
// takes longer than kTurnRound, and a manager of this process, whose order the
// host knows, keeps the wait.
#include <atomic>

#include "socket.h"

namespace ravlin {
namespace {

// A host that takes a message and queues its answer calls poll again within
// a few tenths of a microsecond; a loopback send and its arrival take a few.
constexpr double kTurnRound = 1e-6;
constexpr double kFreshDrain = 20e-6;

std::atomic<std::uint64_t> sendsBegun{0};

bool listening_read(const SocketManager& mgr) {
    return mgr.listening_ != kNoHandle && !mgr.listening_paused();
}

}  // namespace

void note_send_begun() {
    sendsBegun.fetch_add(1);
}

void SocketManager::note_real_wait() {
    drain_.waited = true;
    drain_.at = clock_.elapsed();
    drain_.sends = sendsBegun.load();
}

void SocketManager::note_poll_end() {
    drain_.ended = clock_.elapsed();
}

void SocketManager::note_cycle_end() {
    if (!drain_.waited) return;
    drain_.drained = !drain_.unread && sets_.except().count == 0;
    drain_.listening = listening_read(*this);
}

bool SocketManager::may_skip_first_wait() const {
    return drain_.drained && connecting_.empty() && !readiness_.rewatch_pending() &&
           drain_.listening == listening_read(*this) && now_ - drain_.ended <= kTurnRound &&
           now_ - drain_.at <= kFreshDrain && sendsBegun.load() == drain_.sends;
}

}  // namespace ravlin
