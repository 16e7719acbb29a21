// The readiness owner and its watcher backend: each handle stays watched for
// what the poll loop would wait on it for, updated as queues fill and drain,
// so one wait costs in proportion to the ready handles. A connection with
// output is tried without a wait, since it is nearly always writable; it is
// watched for writing only after a send would have blocked. The ready sets
// come out in the order and with the members the wait through the handle
// sets gives.
#include "readiness.h"

#include <algorithm>

#include "../session/session_hooks.h"
#include "ravlin/host.h"
#include "socket.h"

namespace ravlin {
namespace {

constexpr unsigned kRead = platform::kWatchRead;
constexpr unsigned kWrite = platform::kWatchWrite;

// The order in which the passes visit handles: the own socket first, then the
// peers by ascending handle from the rotation, then those below it.
void sort_like_master(const SocketManager& mgr, platform::HandleSet& set) {
    const Handle own = mgr.listening_;
    const RotatedOrder rotated{mgr.rotation_};
    std::sort(set.handles, set.handles + set.count, [own, rotated](Handle a, Handle b) {
        if ((a == own) != (b == own)) return a == own;
        return rotated(a, b);
    });
}

}  // namespace

Interest::~Interest() {
    if (queue_ != nullptr) queue_->unqueue(*this);
}

Readiness::Readiness(SocketManager& mgr) : mgr_(mgr), watcher_(platform::watcher_create()) {}

Readiness::~Readiness() {
    // Sockets the host still holds outlive the manager.
    for (Interest* io : changes_) io->queue_ = nullptr;
    platform::watcher_destroy(watcher_);
}

// The own socket is read unless admission has paused it.
bool Readiness::watches_listening() const {
    return mgr_.listening_ != kNoHandle && !mgr_.admission_.listening_paused();
}

Socket* Readiness::find_socket(Handle h) const {
    return mgr_.peers_.find(h);
}

void Readiness::queue(Interest& io) {
    if (io.queue_ != nullptr) return;
    io.queue_ = this;
    io.slot_ = changes_.size();
    changes_.push_back(&io);
}

void Readiness::unqueue(Interest& io) {
    Interest* last = changes_.back();
    changes_[io.slot_] = last;
    last->slot_ = io.slot_;
    changes_.pop_back();
    io.queue_ = nullptr;
}

void Readiness::want(Interest& io, Handle h, unsigned interest, bool listed) {
    if (watcher_ == nullptr || io.wanted_ == interest) return;
    if ((io.wanted_ & kWrite) != (interest & kWrite)) {
        if (!(interest & kWrite)) {
            writeWatched_.erase(h);
        } else if (listed) {
            writeWatched_.insert(h);
        }
    }
    io.handle_ = h;
    io.wanted_ = interest;
    queue(io);
    // A host waiting on the descriptor between polls sees each change at once.
    if (hostWaits_ && !inPoll_) flush();
}

void Readiness::want_peer(Socket* s, unsigned interest) {
    want(s->io_, s->handle_, interest, !s->connecting_);
}

void Readiness::want_listening(unsigned interest) {
    want(listening_, mgr_.listening_, interest);
}

bool Readiness::flush() {
    while (watcher_ != nullptr && !changes_.empty()) {
        Interest& io = *changes_.back();
        unqueue(io);
        if (io.registered_ == io.wanted_) continue;
        if (!platform::watcher_set(watcher_, io.handle_, io.registered_, io.wanted_)) {
            drop();
            return false;
        }
        io.registered_ = io.wanted_;
    }
    return watcher_ != nullptr;
}

void Readiness::update(Socket* s) {
    if (watcher_ == nullptr) return;
    if (!mgr_.settings_.reliable) {
        // A host that waits on the watcher learns of queued datagrams through
        // the writability of the one datagram socket.
        if (hostWaits_ && !inPoll_ && s->accepted_ && s->has_output() &&
            mgr_.listening_ != kNoHandle)
            want_listening(listening_.wanted_ | kWrite);
        return;
    }
    if (s->closed_ || !s->accepted_) return;
    const bool output = s->has_output();
    if (output) {
        mgr_.output_.list(s);
    } else {
        mgr_.output_.strike(s);
    }
    // Read interest goes on at once, and off only when a wait finds the
    // socket readable while it would not be read: a sender's queue goes from
    // full to empty and back on every poll, and two changes of interest per
    // poll would cost more than one wait that ends for nothing.
    // A connecting socket is watched for writing alone: that is where the
    // connect's outcome shows.
    const unsigned watched = s->io_.wanted_;
    unsigned want = !s->connecting_ && (s->would_read() || (watched & kRead)) ? kRead : 0;
    if (output && ((watched & kWrite) || (hostWaits_ && !inPoll_))) want |= kWrite;
    if (s->connecting_) want = kWrite;
    want_peer(s, want);
}

void Readiness::update_all() {
    if (watcher_ == nullptr) return;
    rewatch_ = false;
    if (mgr_.listening_ != kNoHandle)
        want_listening((watches_listening() ? kRead : 0) | (listening_.wanted_ & kWrite));
    if (!mgr_.settings_.reliable) return;
    for (const auto& entry : mgr_.peers_.by_key()) {
        if (watcher_ == nullptr) return;
        update(entry.second);
    }
}

void Readiness::rewatch() {
    rewatch_ = true;
    if (hostWaits_ && !inPoll_) update_all();
}

void Readiness::forget(Socket* s) {
    if (watcher_ == nullptr || !mgr_.settings_.reliable) return;
    mgr_.output_.strike(s);
    Interest& io = s->io_;
    writeWatched_.erase(s->handle_);
    if (io.queue_ != nullptr) unqueue(io);
    if (io.registered_ != 0) platform::watcher_set(watcher_, io.handle_, io.registered_, 0);
    io.wanted_ = io.registered_ = 0;
}

void Readiness::connect_done(Socket* s) {
    if (watcher_ != nullptr && (s->io_.wanted_ & kWrite)) writeWatched_.insert(s->handle_);
}

void Readiness::wake_for_accept(bool on) {
    if (watcher_ == nullptr || !hostWaits_ || acceptWake_ == on) return;
    if (platform::watcher_signal(watcher_, on)) acceptWake_ = on;
}

bool Readiness::take_listening_presumed() {
    const bool tried = listening_.presumed_;
    listening_.presumed_ = false;
    return tried;
}

void Readiness::watch_between_polls() {
    if (watcher_ == nullptr || !hostWaits_) return;
    if (!mgr_.settings_.reliable) {
        if (mgr_.listening_ == kNoHandle) return;
        const unsigned read = listening_.wanted_ & kRead;
        // Peers heard or due while the array was full are work for the next
        // poll too: the always writable datagram socket keeps the handle readable.
        const bool work = mgr_.any_output() || mgr_.timers_.peers_waiting();
        want_listening(work ? read | kWrite : read);
        return;
    }
    for (auto it = mgr_.output_.begin(); it != mgr_.output_.end() && watcher_ != nullptr;) {
        Socket* s = find_socket(*it++);  // update may take the entry out
        if (s != nullptr) update(s);
    }
}

void Readiness::poll_begins() {
    inPoll_ = true;
    wake_for_accept(false);  // it would end every wait of this call at once
}

void Readiness::poll_ends(bool wakeForAccept) {
    inPoll_ = false;
    if (mgr_.disposed_) return;
    watch_between_polls();
    wake_for_accept(wakeForAccept);
    // What the passes changed is registered for the host's wait.
    if (hostWaits_) flush();
}

int Readiness::host_descriptor() {
    if (watcher_ == nullptr) return -1;
    hostWaits_ = true;
    update_all();  // also what no wait has set up yet
    watch_between_polls();
    if (!flush()) return -1;
    return platform::watcher_descriptor(watcher_);
}

// The handle sets wait from here on; a wait that was being prepared is made
// through them instead.
void Readiness::drop() {
    const int e = platform::last_socket_error();
    platform::watcher_destroy(watcher_);
    watcher_ = nullptr;
    acceptWake_ = false;
    writeWatched_.clear();
    while (!changes_.empty()) unqueue(*changes_.back());
    // Over UDP the output set is not the watcher's.
    if (mgr_.settings_.reliable) mgr_.output_.strike_all(mgr_.peers_.by_key());
    listening_.wanted_ = listening_.registered_ = 0;
    listening_.blocked_ = listening_.presumed_ = false;
    for (const auto& entry : mgr_.peers_.by_key()) {
        Interest& io = entry.second->io_;
        io.wanted_ = io.registered_ = 0;
        io.blocked_ = io.presumed_ = false;
    }
    mgr_.report_system_error(nullptr, e, EA_session, "::epoll_ctl()");
}

int Readiness::wait(bool firstCycle, long seconds, long microseconds) {
    if (watcher_ != nullptr) {
        const int r = watched_wait(firstCycle, seconds, microseconds);
        if (watcher_ != nullptr) return r;  // else it failed and was dropped
    }
    return sets_wait(firstCycle, seconds, microseconds);
}

// The candidates of a call's first cycle: every peer with output, in the
// passes' order, and in UDP mode the datagram socket, when a handed-out peer
// has output. Later cycles take the handles the poll loop collected.
void Readiness::first_candidates(platform::HandleSet& write) {
    write.count = 0;
    if (!mgr_.settings_.reliable && watches_listening() && mgr_.any_output())
        write.handles[write.count++] = mgr_.listening_;
    const OutputSet& output = mgr_.output_;
    auto turn = output.lower_bound(mgr_.rotation_);
    for (auto it = turn; it != output.end() && write.count < write.capacity; ++it)
        write.handles[write.count++] = *it;
    for (auto it = output.begin(); it != turn && write.count < write.capacity; ++it)
        write.handles[write.count++] = *it;
}

// Marks this cycle's candidates: each is tried without a wait unless its last
// send would have blocked; a connecting socket never is, since only the wait
// tells that its connect is done.
Readiness::Candidates Readiness::mark_candidates(const platform::HandleSet& write) {
    Candidates c;
    for (std::uint32_t i = 0; i < write.count; ++i) {
        const Handle h = write.handles[i];
        if (h == mgr_.listening_) {
            c.listening = true;
            listening_.presumed_ = !listening_.blocked_;
            c.presumed = c.presumed || listening_.presumed_;
            c.waited = c.waited || !listening_.presumed_;
        } else if (Socket* s = find_socket(h)) {
            Interest& io = s->io_;
            io.candidateCycle_ = cycle_;
            io.presumed_ = !io.blocked_ && !s->connecting_;
            io.writable_ = false;
            c.presumed = c.presumed || io.presumed_;
            c.waited = c.waited || !io.presumed_;
        }
    }
    return c;
}

// Wanted for writing: the candidates whose last send would have blocked, and
// no handle that is not a candidate, whose writability would end the wait at
// once for nothing.
void Readiness::set_write_interest(const platform::HandleSet& write, const Candidates& c) {
    const std::vector<Handle> watching(writeWatched_.begin(), writeWatched_.end());
    for (Handle h : watching) {
        if (h == mgr_.listening_) {
            if (!c.listening) want_listening(listening_.wanted_ & ~kWrite);
        } else if (Socket* s = find_socket(h); s != nullptr && s->io_.candidateCycle_ != cycle_) {
            want_peer(s, s->io_.wanted_ & ~kWrite);
        }
    }
    for (std::uint32_t i = 0; i < write.count; ++i) {
        const Handle h = write.handles[i];
        if (h == mgr_.listening_) {
            if (listening_.blocked_) want_listening(listening_.wanted_ | kWrite);
        } else if (Socket* s = find_socket(h); s != nullptr && !s->io_.presumed_) {
            want_peer(s, s->io_.wanted_ | kWrite);
        }
    }
}

// Sorts the wait's `n` events into the read and except sets, in the passes'
// order, and notes who was found writable (`*listeningWritable` for the own
// socket). A peer found readable that would not be read loses its read
// interest instead, from the next wait on.
void Readiness::take_ready(int n, bool* listeningWritable) {
    platform::HandleSet& read = mgr_.sets_.read();
    platform::HandleSet& except = mgr_.sets_.except();
    read.count = except.count = 0;
    // Connects that ended: watched for writing since they began, without being
    // candidates of every wait.
    connected_.clear();
    for (int i = 0; i < n; ++i) {
        const platform::Readiness& r = events_[static_cast<std::size_t>(i)];
        Socket* s = r.handle == mgr_.listening_ ? nullptr : find_socket(r.handle);
        if ((r.read || r.except) && s != nullptr && !s->would_read()) {
            want_peer(s, s->io_.wanted_ & ~kRead);
            if (!r.write) continue;
        } else {
            if (r.read && read.count < read.capacity) read.handles[read.count++] = r.handle;
            if (r.except && except.count < except.capacity)
                except.handles[except.count++] = r.handle;
        }
        if (!r.write) continue;
        if (r.handle == mgr_.listening_) {
            *listeningWritable = true;
            listening_.blocked_ = listening_.presumed_ = false;
        } else if (s != nullptr) {
            // Found writable by the wait: a send that would block is reported.
            Interest& io = s->io_;
            io.blocked_ = io.presumed_ = false;
            io.writable_ = true;
            if (s->connecting_ && io.candidateCycle_ != cycle_) connected_.push_back(r.handle);
        }
    }
    sort_like_master(mgr_, read);
    sort_like_master(mgr_, except);
}

// The write set for the passes: the candidates tried without a wait or found
// writable, then the connects that ended.
void Readiness::keep_writers(platform::HandleSet& write, const Candidates& c,
                             bool listeningWritable) {
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < write.count; ++i) {
        const Handle h = write.handles[i];
        bool ready = false;
        if (h == mgr_.listening_) {
            ready = c.listening && (listening_.presumed_ || listeningWritable);
        } else if (Socket* s = find_socket(h)) {
            ready = s->io_.presumed_ || s->io_.writable_;
        }
        if (ready) write.handles[kept++] = h;
    }
    write.count = kept;
    std::sort(connected_.begin(), connected_.end(), RotatedOrder{mgr_.rotation_});
    for (Handle h : connected_) {
        if (write.count < write.capacity) write.handles[write.count++] = h;
    }
}

// One wait through the watcher: the candidates and their interest recorded,
// one flush, the wait, and the ready list in the passes' order.
int Readiness::watched_wait(bool firstCycle, long seconds, long microseconds) {
    if (rewatch_) update_all();
    if (++cycle_ == 0) cycle_ = 1;
    platform::HandleSet& write = mgr_.sets_.write();
    if (firstCycle) first_candidates(write);
    if (mgr_.listening_ != kNoHandle)
        want_listening((watches_listening() ? kRead : 0) | (listening_.wanted_ & kWrite));
    const Candidates candidates = mark_candidates(write);
    set_write_interest(write, candidates);
    // A candidate tried without a wait counts as ready, so the wait only looks.
    if (candidates.presumed) seconds = microseconds = 0;
    if (!flush()) return -2;

    // Room for every handle: with less, the kernel would choose which ready
    // handles a call sees, and the passes would neither list as many as the
    // array takes nor serve them from the rotation.
    const int capacity = mgr_.sets_.count() + 1;
    if (events_.size() < static_cast<std::size_t>(capacity))
        events_.resize(static_cast<std::size_t>(capacity));
    // With every candidate tried without a wait, the first cycle's wait may
    // find nothing but the handles known to be readable (first_wait.cpp).
    const bool skip =
        firstCycle && !candidates.waited && mgr_.may_skip_first_wait(candidates.presumed);
    const int n =
        skip ? 0
             : platform::watcher_wait(watcher_, events_.data(), capacity, seconds, microseconds);
    if (n < 0) return -1;
    if (skip) {
        mgr_.drain_.waited = mgr_.drain_.trying = true;
    } else {
        mgr_.note_real_wait();
    }
    bool listeningWritable = false;
    take_ready(n, &listeningWritable);
    if (skip) {
        mgr_.read_known(mgr_.sets_.read());
        sort_like_master(mgr_, mgr_.sets_.read());
    }
    keep_writers(write, candidates, listeningWritable);
    return static_cast<int>(mgr_.sets_.read().count + write.count + mgr_.sets_.except().count);
}

}  // namespace ravlin

int GetRavlinWaitHandle(ISocketManager* manager) {
    if (int r = 0; ravlin::session::hook_wait_handle(manager, &r)) return r;
    auto* mgr = static_cast<ravlin::SocketManager*>(manager);
    if (mgr == nullptr) return -1;
    return mgr->readiness_.host_descriptor();
}
