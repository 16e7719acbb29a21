// The manager's deadlines: peer time-outs, keep-alives and repeated hellos,
// found through a heap of due times instead of a walk over every peer, the
// next of all its deadlines for the host's timer, and the UDP list of peers
// with messages queued.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "../errors/reporting.h"
#include "../session/session_hooks.h"
#include "ravlin/host.h"
#include "socket.h"

namespace ravlin {
namespace {

Socket* live(const SocketManager& mgr, std::uint32_t key, std::uint64_t serial) {
    Socket* s = mgr.peers_.find(key);
    return s != nullptr && s->timerSerial_ == serial ? s : nullptr;
}

}  // namespace

void SocketManager::add_socket(Socket* socket) {
    peers_.add(socket->handle_, socket);
    socket->accepted_ = true;
    socket->lastData_ = now_;  // idle from accept at the earliest, as silence is
    schedule(socket);
    if (!settings_.reliable && socket->has_output()) list_output(socket);
}

void SocketManager::schedule(Socket* socket) {
    socket->timerSerial_ = timers_.next_serial();  // any older entry of the socket is stale now
    const double due = socket->next_deadline();
    if (std::isinf(due)) return;
    // Stale entries leave the heap as their time comes, or all at once when
    // they pile up.
    timers_.compact_beyond(4 * (peers_.count() + 16), [this](const DeadlineHeap::Entry& t) {
        return live(*this, t.key, t.serial) != nullptr;
    });
    timers_.push(DeadlineHeap::Entry{due, socket->handle_, socket->timerSerial_});
}

double SocketManager::next_due() {
    // A stale entry would make the host wake for nothing: entries of sockets
    // that are gone leave the front, and a socket whose deadline moved later
    // (it sent or received since) is put back at its new time.
    while (!timers_.empty()) {
        const DeadlineHeap::Entry t = timers_.front();
        Socket* s = live(*this, t.key, t.serial);
        if (s != nullptr && s->next_deadline() <= t.due) break;
        timers_.pop();
        if (s != nullptr) schedule(s);
    }
    double due = timers_.empty() ? std::numeric_limits<double>::infinity() : timers_.front().due;
    due = std::min(due, next_connect_deadline());
    due = std::min(due, admission_.next_deadline());
    // Peers heard or due while the host's array was full wait for the next poll.
    if (!heardUnlisted_.empty() || !dueWaiting_.empty()) due = std::min(due, now_);
    return due;
}

void SocketManager::check_timeouts(unsigned maxActive) {
    // The due entries and the ones that waited for room, in key order, as a
    // walk over every peer would meet them. Each names its socket by key and
    // serial, and is looked up once, just before it is handled: a report's
    // callback may delete any socket, and an entry may be stale.
    std::vector<DueEntry>& due = dueNow_;
    due.clear();
    timers_.take_due(now_,
                     [&due](const DeadlineHeap::Entry& t) { due.emplace_back(t.key, t.serial); });
    if (due.empty() && dueWaiting_.empty()) return;
    due.insert(due.end(), dueWaiting_.begin(), dueWaiting_.end());
    dueWaiting_.clear();
    std::sort(due.begin(), due.end());
    for (const DueEntry& d : due) {
        if (disposed_) break;  // a report's callback disposed of the manager
        Socket* s = live(*this, d.first, d.second);
        if (s == nullptr) continue;  // deleted, replaced or scheduled anew meanwhile
        if (s->helloUntil_ > 0.0) s->repeat_hello();
        if ((settings_.peerTimeout > 0 && s->silent_for(settings_.peerTimeout)) ||
            (idleTimeout_ > 0 && s->idle_for(idleTimeout_))) {
            // A time-out that cannot be listed waits for the next call.
            if (s->notify_ == nullptr && active_.size() >= maxActive) {
                dueWaiting_.push_back(d);
                continue;
            }
            // Closed and listed before it is reported: a host may delete the socket
            // from its error callback, and nothing touches it after the report.
            s->close(RC_timedOut);
            mark_active(s);
            ravlin_error_from(s, this, RavlinError(ES_note, EA_session, EO_peerTimedOut));
            continue;
        }
        if (settings_.keepAliveInterval > 0 && s->keep_alive_due() < now_) {
            s->put_message("", 0);
            s->keepAliveQueued_ = now_;
        }
        schedule(s);
    }
}

void SocketManager::list_heard(unsigned maxActive) {
    if (heardUnlisted_.empty()) return;
    // From rotation_ upwards, then the keys below it, as the passes go.
    auto it = heardUnlisted_.lower_bound(rotation_);
    for (std::size_t left = heardUnlisted_.size(); left > 0; --left) {
        if (it == heardUnlisted_.end()) it = heardUnlisted_.begin();
        Socket* s = peers_.find(*it);
        if (s != nullptr && s->notify_ == nullptr && active_.size() >= maxActive) {
            rotation_ = *it;
            return;
        }
        if (s != nullptr) mark_active(s);
        it = heardUnlisted_.erase(it);
    }
}

void SocketManager::list_output(Socket* socket) {
    output_.list(socket);
}

bool SocketManager::any_output() {
    while (!output_.empty()) {
        auto first = output_.begin();
        Socket* s = peers_.find(*first);
        if (s != nullptr && s->has_output()) return true;
        output_.strike(first, s);
    }
    return false;
}

}  // namespace ravlin

double GetRavlinNextDeadline(ISocketManager* manager) {
    if (double r = 0; ravlin::session::hook_next_deadline(manager, &r)) return r;
    auto* mgr = static_cast<ravlin::SocketManager*>(manager);
    if (mgr == nullptr) return -1.0;
    const double due = mgr->next_due();
    if (std::isinf(due)) return -1.0;
    return std::max(due - mgr->clock_.elapsed(), 0.0);
}
