// The timers of the handed-out peers: peer time-outs, keep-alives and
// repeated hellos, found through a heap of due times instead of a walk over
// every peer, and the lists of peers that wait for room in the host's array.
#include "timers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "../errors/reporting.h"
#include "ravlin/host.h"
#include "socket.h"

namespace ravlin {
namespace {

Socket* live(const SocketManager& mgr, std::uint32_t key, std::uint64_t serial) {
    Socket* s = mgr.peers_.find(key);
    return s != nullptr && s->timerSerial_ == serial ? s : nullptr;
}

}  // namespace

void Timers::schedule(Socket* socket) {
    socket->timerSerial_ = heap_.next_serial();  // any older entry of the socket is stale now
    const double due = socket->next_deadline();
    if (std::isinf(due)) return;
    // Stale entries leave the heap as their time comes, or all at once when
    // they pile up.
    heap_.compact_beyond(4 * (mgr_.peers_.count() + 16), [this](const DeadlineHeap::Entry& t) {
        return live(mgr_, t.key, t.serial) != nullptr;
    });
    heap_.push(DeadlineHeap::Entry{due, socket->handle_, socket->timerSerial_});
}

double Timers::next_due() {
    // A stale entry would make the host wake for nothing: entries of sockets
    // that are gone leave the front, and a socket whose deadline moved later
    // (it sent or received since) is put back at its new time.
    while (!heap_.empty()) {
        const DeadlineHeap::Entry t = heap_.front();
        Socket* s = live(mgr_, t.key, t.serial);
        if (s != nullptr && s->next_deadline() <= t.due) break;
        heap_.pop();
        if (s != nullptr) schedule(s);
    }
    double due = heap_.empty() ? std::numeric_limits<double>::infinity() : heap_.front().due;
    if (peers_waiting()) due = std::min(due, mgr_.now_);
    return due;
}

void Timers::check_timeouts(unsigned maxActive) {
    // The due entries and the ones that waited for room, in key order, as a
    // walk over every peer would meet them. Each names its socket by key and
    // serial, and is looked up once, just before it is handled: a report's
    // callback may delete any socket, and an entry may be stale.
    std::vector<DueEntry>& due = dueNow_;
    due.clear();
    heap_.take_due(mgr_.now_,
                   [&due](const DeadlineHeap::Entry& t) { due.emplace_back(t.key, t.serial); });
    if (due.empty() && dueWaiting_.empty()) return;
    due.insert(due.end(), dueWaiting_.begin(), dueWaiting_.end());
    dueWaiting_.clear();
    std::sort(due.begin(), due.end());
    const RavlinSettings& settings = mgr_.settings_;
    for (const DueEntry& d : due) {
        if (mgr_.disposed_) break;  // a report's callback disposed of the manager
        Socket* s = live(mgr_, d.first, d.second);
        if (s == nullptr) continue;  // deleted, replaced or scheduled anew meanwhile
        if (s->helloUntil_ > 0.0) s->repeat_hello();
        if ((settings.peerTimeout > 0 && s->silent_for(settings.peerTimeout)) ||
            (mgr_.idleTimeout_ > 0 && s->idle_for(mgr_.idleTimeout_))) {
            // A time-out that cannot be listed waits for the next call.
            if (s->notify_ == nullptr && mgr_.active_.size() >= maxActive) {
                dueWaiting_.push_back(d);
                continue;
            }
            // Closed and listed before it is reported: a host may delete the socket
            // from its error callback, and nothing touches it after the report.
            s->close(RC_timedOut);
            mgr_.mark_active(s);
            ravlin_error_from(s, &mgr_, RavlinError(ES_note, EA_session, EO_peerTimedOut));
            continue;
        }
        if (settings.keepAliveInterval > 0 && s->keep_alive_due() < mgr_.now_) {
            s->put_message("", 0);
            s->keepAliveQueued_ = mgr_.now_;
        }
        schedule(s);
    }
}

void Timers::list_heard(unsigned maxActive) {
    if (heardUnlisted_.empty()) return;
    // From the manager's rotation upwards, then the keys below it, as the passes go.
    auto it = heardUnlisted_.lower_bound(mgr_.rotation_);
    for (std::size_t left = heardUnlisted_.size(); left > 0; --left) {
        if (it == heardUnlisted_.end()) it = heardUnlisted_.begin();
        Socket* s = mgr_.peers_.find(*it);
        if (s != nullptr && s->notify_ == nullptr && mgr_.active_.size() >= maxActive) {
            mgr_.rotation_ = *it;
            return;
        }
        if (s != nullptr) mgr_.mark_active(s);
        it = heardUnlisted_.erase(it);
    }
}

}  // namespace ravlin
