// The poll loop's wait through the platform's watcher: each handle stays watched
// for what the poll loop would wait on it for, updated as queues fill and
// drain, so one wait costs in proportion to the ready handles. A connection
// with output is tried without a wait, since it is nearly always writable; it
// is watched for writing only after a send would have blocked. The ready sets
// come out in the order and with the members the wait over masterSet_ gives.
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
    return mgr.listening_ != kNoHandle && mgr.masterSet_.count > 0 &&
           mgr.masterSet_.handles[0] == mgr.listening_ && !mgr.listening_paused();
}

// The UDP write handler sends only what handed-out peers have queued.
bool has_datagram_output(SocketManager& mgr) {
    return mgr.any_output();
}

// Changes what `h` is watched for; false once the watcher failed and was dropped.
bool set_interest(SocketManager& mgr, Handle h, unsigned& watched, unsigned want) {
    if (mgr.watcher_ == nullptr || watched == want) return mgr.watcher_ != nullptr;
    if (!platform::watcher_set(mgr.watcher_, h, watched, want)) {
        mgr.drop_watcher();
        return false;
    }
    if ((watched & kWrite) != (want & kWrite)) {
        auto& list = mgr.writeWatched_;
        if (want & kWrite) {
            list.push_back(h);
        } else {
            list.erase(std::find(list.begin(), list.end(), h));
        }
    }
    watched = want;
    return true;
}

bool set_listening(SocketManager& mgr, unsigned want) {
    return set_interest(mgr, mgr.listening_, mgr.listeningWatched_, want);
}

Socket* find_socket(SocketManager& mgr, Handle h) {
    auto it = mgr.sockets_.find(h);
    return it == mgr.sockets_.end() ? nullptr : it->second;
}

// The order in which the passes visit handles: listening_ first, then the
// peers by ascending handle from rotation_, then those below it.
void sort_like_master(const SocketManager& mgr, platform::HandleSet& set) {
    const Handle own = mgr.listening_;
    const Handle turn = mgr.rotation_;
    std::sort(set.handles, set.handles + set.count, [own, turn](Handle a, Handle b) {
        if ((a == own) != (b == own)) return a == own;
        if ((a < turn) != (b < turn)) return b < turn;
        return a < b;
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
    if (output != s->listedOutput_) {
        if (output) {
            outputs_.insert(s->handle_);
        } else {
            outputs_.erase(s->handle_);
        }
        s->listedOutput_ = output;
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
    set_interest(*this, s->handle_, s->watched_, want);
}

void SocketManager::watch_all() {
    if (watcher_ == nullptr) return;
    rewatch_ = false;
    if (listening_ != kNoHandle) {
        const unsigned want = (watches_listening(*this) ? kRead : 0) | (listeningWatched_ & kWrite);
        if (!set_listening(*this, want)) return;
    }
    if (!settings_.reliable) return;
    for (const auto& entry : sockets_) {
        touch(entry.second);
        if (watcher_ == nullptr) return;
    }
}

void SocketManager::forget(Socket* s) {
    if (watcher_ == nullptr || !settings_.reliable) return;
    if (s->listedOutput_) outputs_.erase(s->handle_);
    s->listedOutput_ = false;
    if (s->watched_ & kWrite) {
        writeWatched_.erase(std::find(writeWatched_.begin(), writeWatched_.end(), s->handle_));
    }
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
    for (auto it = outputs_.begin(); it != outputs_.end() && watcher_ != nullptr;) {
        Socket* s = find_socket(*this, *it++);  // touch may take the entry out
        if (s != nullptr) touch(s);
    }
}

// Back to wait_ready for good, after the watcher failed; a wait that was
// being prepared returns -2 and is made by wait_ready instead.
void SocketManager::drop_watcher() {
    const int e = platform::last_socket_error();
    platform::watcher_destroy(watcher_);
    watcher_ = nullptr;
    writeWatched_.clear();
    outputs_.clear();
    listeningWatched_ = 0;
    listeningBlocked_ = listeningPresumed_ = false;
    for (const auto& entry : sockets_) {
        Socket* s = entry.second;
        s->watched_ = 0;
        s->listedOutput_ = s->blocked_ = s->presumed_ = false;
    }
    report_system_error(nullptr, e, EA_session, "::epoll_ctl()");
}

int SocketManager::watched_wait(bool firstCycle, long seconds, long microseconds) {
    if (rewatch_) {
        watch_all();
        if (watcher_ == nullptr) return -2;
    }
    if (++cycle_ == 0) cycle_ = 1;
    // The candidates for writing: in the first cycle every peer with output
    // (and in UDP mode the datagram socket, when a handed-out peer has
    // output); later the handles the poll loop collected into writeSet_.
    platform::HandleSet& write = writeSet_;
    if (firstCycle) {
        write.count = 0;
        if (!settings_.reliable && watches_listening(*this) && has_datagram_output(*this))
            write.handles[write.count++] = listening_;
        auto turn = outputs_.lower_bound(rotation_);
        for (auto it = turn; it != outputs_.end() && write.count < write.capacity; ++it)
            write.handles[write.count++] = *it;
        for (auto it = outputs_.begin(); it != turn && write.count < write.capacity; ++it)
            write.handles[write.count++] = *it;
    }
    for (Socket* s : connecting_) handle_set_add(write, s->handle_);
    if (listening_ != kNoHandle) {
        const unsigned want = (watches_listening(*this) ? kRead : 0) | (listeningWatched_ & kWrite);
        if (!set_listening(*this, want)) return -2;
    }
    bool listeningCandidate = false;
    bool presumed = false;
    for (std::uint32_t i = 0; i < write.count; ++i) {
        const Handle h = write.handles[i];
        if (h == listening_) {
            listeningCandidate = true;
            listeningPresumed_ = !listeningBlocked_;
            presumed = presumed || listeningPresumed_;
        } else if (Socket* s = find_socket(*this, h)) {
            s->candidateCycle_ = cycle_;
            // Never a connecting socket: only the wait tells that its connect is done.
            s->presumed_ = !s->blocked_ && !s->connecting_;
            s->writable_ = false;
            presumed = presumed || s->presumed_;
        }
    }
    // Watched for writing: the candidates whose last send would have blocked,
    // and no handle that is not a candidate, whose writability would end the
    // wait at once for nothing.
    const std::vector<Handle> watching = writeWatched_;
    for (Handle h : watching) {
        if (h == listening_) {
            if (!listeningCandidate && !set_listening(*this, listeningWatched_ & ~kWrite))
                return -2;
        } else if (Socket* s = find_socket(*this, h);
                   s != nullptr && s->candidateCycle_ != cycle_) {
            if (!set_interest(*this, h, s->watched_, s->watched_ & ~kWrite)) return -2;
        }
    }
    for (std::uint32_t i = 0; i < write.count; ++i) {
        const Handle h = write.handles[i];
        if (h == listening_) {
            if (listeningBlocked_ && !set_listening(*this, listeningWatched_ | kWrite)) return -2;
        } else if (Socket* s = find_socket(*this, h); s != nullptr && !s->presumed_) {
            if (!set_interest(*this, h, s->watched_, s->watched_ | kWrite)) return -2;
        }
    }
    // A candidate tried without a wait counts as ready, so the wait only looks.
    if (presumed) seconds = microseconds = 0;

    const int capacity = static_cast<int>(masterSet_.count) + 1;
    if (ready_.size() < static_cast<std::size_t>(capacity))
        ready_.resize(static_cast<std::size_t>(capacity));
    const int n = platform::watcher_wait(watcher_, ready_.data(), capacity, seconds, microseconds);
    if (n < 0) return -1;

    readSet_.count = exceptSet_.count = 0;
    bool listeningWritable = false;
    for (int i = 0; i < n; ++i) {
        const platform::Readiness& r = ready_[static_cast<std::size_t>(i)];
        Socket* s = r.handle == listening_ ? nullptr : find_socket(*this, r.handle);
        if ((r.read || r.except) && s != nullptr && !s->would_read()) {
            if (!set_interest(*this, r.handle, s->watched_, s->watched_ & ~kRead)) return -2;
            if (!r.write) continue;
        } else {
            if (r.read && readSet_.count < readSet_.capacity)
                readSet_.handles[readSet_.count++] = r.handle;
            if (r.except && exceptSet_.count < exceptSet_.capacity)
                exceptSet_.handles[exceptSet_.count++] = r.handle;
        }
        if (!r.write) continue;
        if (r.handle == listening_) {
            listeningWritable = true;
            listeningBlocked_ = listeningPresumed_ = false;
        } else if (s != nullptr) {
            // Found writable by the wait: a send that would block is reported.
            s->blocked_ = s->presumed_ = false;
            s->writable_ = true;
        }
    }
    sort_like_master(*this, readSet_);
    sort_like_master(*this, exceptSet_);
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < write.count; ++i) {
        const Handle h = write.handles[i];
        bool ready = false;
        if (h == listening_) {
            ready = listeningCandidate && (listeningPresumed_ || listeningWritable);
        } else if (Socket* s = find_socket(*this, h)) {
            ready = s->presumed_ || s->writable_;
        }
        if (ready) write.handles[kept++] = h;
    }
    write.count = kept;
    return static_cast<int>(readSet_.count + write.count + exceptSet_.count);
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
