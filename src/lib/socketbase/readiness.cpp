// The poll loop's wait through the platform's watcher: each handle stays watched
// for what the poll loop would wait on it for, updated as queues fill and
// drain, so one wait costs in proportion to the ready handles. A connection
// with output is tried without a wait, since it is nearly always writable; it
// is watched for writing only after a send would have blocked. The ready sets
// come out in the order and with the members the wait over sets_.master() gives.
#include <algorithm>

#include "../session/session_hooks.h"
#include "ravlin/host.h"
#include "socket.h"

namespace ravlin {
namespace {

constexpr unsigned kRead = platform::kWatchRead;
constexpr unsigned kWrite = platform::kWatchWrite;

// The own socket is read unless admission has paused it.
bool watches_listening(SocketManager& mgr) {
    return mgr.listening_ != kNoHandle && !mgr.listening_paused();
}

// The UDP write handler sends only what handed-out peers have queued.
bool has_datagram_output(SocketManager& mgr) {
    return mgr.any_output();
}

// Changes what `h` is watched for; false once the watcher failed and was
// dropped. `listed`: its write interest is kept in writeWatched_ (not so for a
// connecting socket, which is watched for writing until its connect ends).
bool set_interest(SocketManager& mgr, Handle h, unsigned& watched, unsigned want,
                  bool listed = true) {
    if (mgr.watcher_ == nullptr || watched == want) return mgr.watcher_ != nullptr;
    if (!platform::watcher_set(mgr.watcher_, h, watched, want)) {
        mgr.drop_watcher();
        return false;
    }
    if ((watched & kWrite) != (want & kWrite)) {
        if (!(want & kWrite)) {
            mgr.writeWatched_.erase(h);
        } else if (listed) {
            mgr.writeWatched_.insert(h);
        }
    }
    watched = want;
    return true;
}

bool set_peer(SocketManager& mgr, Socket* s, unsigned want) {
    return set_interest(mgr, s->handle_, s->watched_, want, !s->connecting_);
}

bool set_listening(SocketManager& mgr, unsigned want) {
    return set_interest(mgr, mgr.listening_, mgr.listeningWatched_, want);
}

Socket* find_socket(SocketManager& mgr, Handle h) {
    return mgr.peers_.find(h);
}

// The order in which the passes visit handles: listening_ first, then the
// peers by ascending handle from rotation_, then those below it.
void sort_like_master(const SocketManager& mgr, platform::HandleSet& set) {
    const Handle own = mgr.listening_;
    const RotatedOrder rotated{mgr.rotation_};
    std::sort(set.handles, set.handles + set.count, [own, rotated](Handle a, Handle b) {
        if ((a == own) != (b == own)) return a == own;
        return rotated(a, b);
    });
}

}  // namespace

void SocketManager::touch(Socket* s) {
    if (watcher_ == nullptr) return;
    if (!settings_.reliable) {
        // A host that waits on the watcher learns of queued datagrams through
        // the writability of the one datagram socket.
        if (waitHandleUsed_ && !inPoll_ && s->accepted_ && s->has_output() &&
            listening_ != kNoHandle)
            set_listening(*this, listeningWatched_ | kWrite);
        return;
    }
    if (s->closed_ || !s->accepted_) return;
    const bool output = s->has_output();
    if (output) {
        output_.list(s);
    } else {
        output_.strike(s);
    }
    // Read interest goes on at once, and off only when a wait finds the
    // socket readable while it would not be read: a sender's queue goes from
    // full to empty and back on every poll, and two changes of interest per
    // poll would cost more than one wait that ends for nothing.
    // A connecting socket is watched for writing alone: that is where the
    // connect's outcome shows.
    unsigned want = !s->connecting_ && (s->would_read() || (s->watched_ & kRead)) ? kRead : 0;
    if (output && ((s->watched_ & kWrite) || (waitHandleUsed_ && !inPoll_))) want |= kWrite;
    if (s->connecting_) want = kWrite;
    set_peer(*this, s, want);
}

void SocketManager::watch_all() {
    if (watcher_ == nullptr) return;
    rewatch_ = false;
    if (listening_ != kNoHandle) {
        const unsigned want = (watches_listening(*this) ? kRead : 0) | (listeningWatched_ & kWrite);
        if (!set_listening(*this, want)) return;
    }
    if (!settings_.reliable) return;
    for (const auto& entry : peers_.by_key()) {
        touch(entry.second);
        if (watcher_ == nullptr) return;
    }
}

void SocketManager::forget(Socket* s) {
    if (watcher_ == nullptr || !settings_.reliable) return;
    output_.strike(s);
    writeWatched_.erase(s->handle_);
    // Before the handle is closed, so that a new socket given the same number starts afresh.
    if (s->watched_ != 0) platform::watcher_set(watcher_, s->handle_, s->watched_, 0);
    s->watched_ = 0;
}

void SocketManager::watch_between_polls() {
    if (watcher_ == nullptr || !waitHandleUsed_) return;
    if (!settings_.reliable) {
        if (listening_ == kNoHandle) return;
        const unsigned read = listeningWatched_ & kRead;
        // Peers heard or due while the array was full are work for the next
        // poll too: the always writable datagram socket keeps the handle readable.
        const bool work =
            has_datagram_output(*this) || !heardUnlisted_.empty() || !dueWaiting_.empty();
        set_listening(*this, work ? read | kWrite : read);
        return;
    }
    for (auto it = output_.begin(); it != output_.end() && watcher_ != nullptr;) {
        Socket* s = find_socket(*this, *it++);  // touch may take the entry out
        if (s != nullptr) touch(s);
    }
}

void SocketManager::wake_for_accept(bool on) {
    if (watcher_ == nullptr || !waitHandleUsed_ || acceptWake_ == on) return;
    if (platform::watcher_signal(watcher_, on)) acceptWake_ = on;
}

// Back to wait_ready for good, after the watcher failed; a wait that was
// being prepared returns -2 and is made by wait_ready instead.
void SocketManager::drop_watcher() {
    const int e = platform::last_socket_error();
    platform::watcher_destroy(watcher_);
    watcher_ = nullptr;
    acceptWake_ = false;
    writeWatched_.clear();
    if (settings_.reliable)
        output_.strike_all(peers_.by_key());  // over UDP the list is not the watcher's
    listeningWatched_ = 0;
    listeningBlocked_ = listeningPresumed_ = false;
    for (const auto& entry : peers_.by_key()) {
        Socket* s = entry.second;
        s->watched_ = 0;
        s->blocked_ = s->presumed_ = false;
    }
    report_system_error(nullptr, e, EA_session, "::epoll_ctl()");
}

namespace {

// What the write candidates of one wait came to: whether the own socket is
// one, and whether any is tried without a wait.
struct Candidates {
    bool listening = false;
    bool presumed = false;
    bool waited = false;  // some candidate is tried only once a wait found it writable
};

// The candidates of a call's first cycle: every peer with output, in the
// passes' order, and in UDP mode the datagram socket, when a handed-out peer
// has output. Later cycles take the handles the poll loop collected.
void first_candidates(SocketManager& mgr, platform::HandleSet& write) {
    write.count = 0;
    if (!mgr.settings_.reliable && watches_listening(mgr) && has_datagram_output(mgr))
        write.handles[write.count++] = mgr.listening_;
    auto turn = mgr.output_.lower_bound(mgr.rotation_);
    for (auto it = turn; it != mgr.output_.end() && write.count < write.capacity; ++it)
        write.handles[write.count++] = *it;
    for (auto it = mgr.output_.begin(); it != turn && write.count < write.capacity; ++it)
        write.handles[write.count++] = *it;
}

// Marks this cycle's candidates: each is tried without a wait unless its last
// send would have blocked; a connecting socket never is, since only the wait
// tells that its connect is done.
Candidates mark_candidates(SocketManager& mgr, const platform::HandleSet& write) {
    Candidates c;
    for (std::uint32_t i = 0; i < write.count; ++i) {
        const Handle h = write.handles[i];
        if (h == mgr.listening_) {
            c.listening = true;
            mgr.listeningPresumed_ = !mgr.listeningBlocked_;
            c.presumed = c.presumed || mgr.listeningPresumed_;
            c.waited = c.waited || !mgr.listeningPresumed_;
        } else if (Socket* s = find_socket(mgr, h)) {
            s->candidateCycle_ = mgr.cycle_;
            s->presumed_ = !s->blocked_ && !s->connecting_;
            s->writable_ = false;
            c.presumed = c.presumed || s->presumed_;
            c.waited = c.waited || !s->presumed_;
        }
    }
    return c;
}

// Watched for writing: the candidates whose last send would have blocked, and
// no handle that is not a candidate, whose writability would end the wait at
// once for nothing. False once the watcher failed.
bool set_write_interest(SocketManager& mgr, const platform::HandleSet& write, const Candidates& c) {
    const std::vector<Handle> watching(mgr.writeWatched_.begin(), mgr.writeWatched_.end());
    for (Handle h : watching) {
        if (h == mgr.listening_) {
            if (!c.listening && !set_listening(mgr, mgr.listeningWatched_ & ~kWrite)) return false;
        } else if (Socket* s = find_socket(mgr, h);
                   s != nullptr && s->candidateCycle_ != mgr.cycle_) {
            if (!set_peer(mgr, s, s->watched_ & ~kWrite)) return false;
        }
    }
    for (std::uint32_t i = 0; i < write.count; ++i) {
        const Handle h = write.handles[i];
        if (h == mgr.listening_) {
            if (mgr.listeningBlocked_ && !set_listening(mgr, mgr.listeningWatched_ | kWrite))
                return false;
        } else if (Socket* s = find_socket(mgr, h); s != nullptr && !s->presumed_) {
            if (!set_peer(mgr, s, s->watched_ | kWrite)) return false;
        }
    }
    return true;
}

// Sorts the wait's `n` events into the read and except sets, in the passes'
// order, and notes who was found writable (`*listeningWritable` for the own
// socket). A peer found readable that would not be read loses its read
// interest instead. False once the watcher failed.
bool take_ready(SocketManager& mgr, int n, bool* listeningWritable) {
    mgr.sets_.read().count = mgr.sets_.except().count = 0;
    // Connects that ended: watched for writing since they began, without being
    // candidates of every wait.
    mgr.connected_.clear();
    for (int i = 0; i < n; ++i) {
        const platform::Readiness& r = mgr.ready_[static_cast<std::size_t>(i)];
        Socket* s = r.handle == mgr.listening_ ? nullptr : find_socket(mgr, r.handle);
        if ((r.read || r.except) && s != nullptr && !s->would_read()) {
            if (!set_peer(mgr, s, s->watched_ & ~kRead)) return false;
            if (!r.write) continue;
        } else {
            if (r.read && mgr.sets_.read().count < mgr.sets_.read().capacity)
                mgr.sets_.read().handles[mgr.sets_.read().count++] = r.handle;
            if (r.except && mgr.sets_.except().count < mgr.sets_.except().capacity)
                mgr.sets_.except().handles[mgr.sets_.except().count++] = r.handle;
        }
        if (!r.write) continue;
        if (r.handle == mgr.listening_) {
            *listeningWritable = true;
            mgr.listeningBlocked_ = mgr.listeningPresumed_ = false;
        } else if (s != nullptr) {
            // Found writable by the wait: a send that would block is reported.
            s->blocked_ = s->presumed_ = false;
            s->writable_ = true;
            if (s->connecting_ && s->candidateCycle_ != mgr.cycle_)
                mgr.connected_.push_back(r.handle);
        }
    }
    sort_like_master(mgr, mgr.sets_.read());
    sort_like_master(mgr, mgr.sets_.except());
    return true;
}

// The write set for the passes: the candidates tried without a wait or found
// writable, then the connects that ended.
void keep_writers(SocketManager& mgr, platform::HandleSet& write, const Candidates& c,
                  bool listeningWritable) {
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < write.count; ++i) {
        const Handle h = write.handles[i];
        bool ready = false;
        if (h == mgr.listening_) {
            ready = c.listening && (mgr.listeningPresumed_ || listeningWritable);
        } else if (Socket* s = find_socket(mgr, h)) {
            ready = s->presumed_ || s->writable_;
        }
        if (ready) write.handles[kept++] = h;
    }
    write.count = kept;
    std::sort(mgr.connected_.begin(), mgr.connected_.end(), RotatedOrder{mgr.rotation_});
    for (Handle h : mgr.connected_) {
        if (write.count < write.capacity) write.handles[write.count++] = h;
    }
}

}  // namespace

// One wait through the watcher, in its steps; -2 when the watcher failed and
// was dropped (the poll loop then waits with wait_ready), -1 when the wait failed.
int SocketManager::watched_wait(bool firstCycle, long seconds, long microseconds) {
    if (rewatch_) {
        watch_all();
        if (watcher_ == nullptr) return -2;
    }
    if (++cycle_ == 0) cycle_ = 1;
    platform::HandleSet& write = sets_.write();
    if (firstCycle) first_candidates(*this, write);
    if (listening_ != kNoHandle) {
        const unsigned want = (watches_listening(*this) ? kRead : 0) | (listeningWatched_ & kWrite);
        if (!set_listening(*this, want)) return -2;
    }
    const Candidates candidates = mark_candidates(*this, write);
    if (!set_write_interest(*this, write, candidates)) return -2;
    // A candidate tried without a wait counts as ready, so the wait only looks.
    if (candidates.presumed) seconds = microseconds = 0;

    const int capacity = sets_.count() + 1;
    if (ready_.size() < static_cast<std::size_t>(capacity))
        ready_.resize(static_cast<std::size_t>(capacity));
    // With every candidate tried without a wait, the first cycle's wait may
    // have nothing to find (first_wait.cpp).
    const bool skip =
        firstCycle && candidates.presumed && !candidates.waited && may_skip_first_wait();
    const int n =
        skip ? 0 : platform::watcher_wait(watcher_, ready_.data(), capacity, seconds, microseconds);
    if (n < 0) return -1;
    if (!skip) note_real_wait();
    bool listeningWritable = false;
    if (!take_ready(*this, n, &listeningWritable)) return -2;
    keep_writers(*this, write, candidates, listeningWritable);
    return static_cast<int>(sets_.read().count + write.count + sets_.except().count);
}

}  // namespace ravlin

int GetRavlinWaitHandle(ISocketManager* manager) {
    if (int r = 0; ravlin::session::hook_wait_handle(manager, &r)) return r;
    auto* mgr = static_cast<ravlin::SocketManager*>(manager);
    if (mgr == nullptr || mgr->watcher_ == nullptr) return -1;
    mgr->waitHandleUsed_ = true;
    mgr->watch_all();  // also what no wait has set up yet
    mgr->watch_between_polls();
    if (mgr->watcher_ == nullptr) return -1;
    return ravlin::platform::watcher_descriptor(mgr->watcher_);
}
