// SocketManager::poll as its phases: connects and deadlines, then cycles of
// admission, one readiness wait and three passes over the ready handles, then
// the host's array and the notifications.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "../errors/reporting.h"
#include "ravlin/host.h"
#include "socket.h"

namespace ravlin {
namespace {

// The option that the end-of-poll notification reports for a socket whose
// INotify was removed after it had activity; it has no name of its own.
constexpr int kNotifyRemoved = 13;

// The poll loop's own lines tell of what the host does (maxActive) or of a
// failure once: never held back.
void debug_line(SocketManager& mgr, const char* text) {
    mgr.debug_line(LineKind::kept, "%s", text);
}

bool is_full(const SocketManager& mgr, int maxActive) {
    return mgr.active_.size() >= static_cast<std::size_t>(maxActive);
}

// Collects a handle for the next cycle's write wait. Each pass visits a handle
// once and adds its handles in the rotated order, so a handle can only already
// be present among the `earlier` entries that the cycle's first pass added.
void collect_for_write(const SocketManager& mgr, platform::HandleSet& set, std::uint32_t earlier,
                       Handle h) {
    if (std::binary_search(set.handles, set.handles + earlier, h, RotatedOrder{mgr.rotation_})) {
        return;
    }
    if (set.count < set.capacity) set.handles[set.count++] = h;
}

// The array is full after serving `h`: the next call begins with the peer after it.
void rotate_after(SocketManager& mgr, Handle h) {
    if (h != mgr.listening_) mgr.rotation_ = h + 1;
}

int copy_active(SocketManager& mgr, ISocket** active) {
    int n = 0;
    for (ISocket* s : mgr.active_) active[n++] = s;
    return n;
}

// The longest single wait: a longer (or endless) time-out is served by further
// cycles, and the wait limit's seconds always fit their integer.
constexpr double kLongestWait = 86400.0;

// Deadlines bound the wait: what is left of the call's time, the next
// admission deadline (a back-off that runs out, or a pending peer whose time
// is up) and the nearest connect deadline, as of now (now_ is brought up to date).
struct WaitLimit {
    long seconds;
    long microseconds;
};

WaitLimit wait_limit(SocketManager& mgr, double start, double timeout) {
    mgr.now_ = mgr.clock_.elapsed();
    double remaining = std::min({timeout - (mgr.now_ - start), mgr.admission_.wait_limit(),
                                 mgr.next_connect_deadline() - mgr.now_});
    remaining = std::clamp(remaining, 0.0, kLongestWait);
    const double seconds = std::floor(remaining);
    return {static_cast<long>(seconds), static_cast<long>((remaining - seconds) * 1000000.0)};
}

// A failed wait ends the call, with what the call found so far if anything.
int wait_failed(SocketManager& mgr, ISocket** active) {
    mgr.report_system_error(nullptr, platform::last_socket_error(), EA_session, "::select()");
    if (mgr.active_.empty()) return -1;
    debug_line(mgr, "select() failed but returning active sockets\n");
    return copy_active(mgr, active);
}

enum class Pass { more, full };

// One of the three passes over a ready set: the set, the step for the
// manager's own socket and for a peer, and what the pass writes to the debug
// channel. `ok`: whether the call has gone well so far; `earlier`: how many
// handles the next cycle's write set held before the pass.
struct PassKind {
    platform::HandleSet& (HandleSets::*set)();
    bool (*listening)(SocketManager& mgr, int maxActive, bool ok);
    void (*peer)(SocketManager& mgr, Handle h, std::uint32_t earlier, bool& ok);
    const char* listeningFailed;
    const char* full;
};

// Each handle of the pass's set in turn, until the host's array is full; the
// next call's passes then begin after that peer. The set is read afresh at each
// handle, as a callback may change the tables; a dispose() from a callback
// ends the call.
Pass walk(SocketManager& mgr, const PassKind& pass, int maxActive, bool& ok) {
    const platform::HandleSet& set = (mgr.sets_.*pass.set)();
    const std::uint32_t earlier = mgr.sets_.next_write().count;
    const bool reads = pass.set == &HandleSets::read;
    if (reads) mgr.drain_.unread = false;
    for (std::uint32_t i = 0; i < set.count; ++i) {
        const Handle h = set.handles[i];
        if (h != mgr.listening_) {
            pass.peer(mgr, h, earlier, ok);
        } else if (!pass.listening(mgr, maxActive, ok)) {
            debug_line(mgr, pass.listeningFailed);
            ok = false;
        }
        if (mgr.disposed_) return Pass::full;
        if (is_full(mgr, maxActive)) {
            if (reads && i + 1 < set.count) mgr.drain_.unread = true;
            rotate_after(mgr, h);
            debug_line(mgr, pass.full);
            return Pass::full;
        }
    }
    return Pass::more;
}

// After a step that may report, the socket is touched again only if the
// host's callback did not delete it (PeerTable::gone).
void read_peer(SocketManager& mgr, Handle h, std::uint32_t earlier, bool& ok) {
    Socket* s = mgr.peers_.find(h);
    if (!RAVLIN_ASSERT(s != nullptr, "ptr != sockets_.end()")) return;
    if (!s->wants_read()) mgr.drain_.unread = true;
    if (s->wants_read()) {
        // Read without a wait (first_wait.cpp): when nothing was there, the
        // wait would not have found it, and it had no activity.
        const bool tried = mgr.drain_.trying;
        mgr.drain_.nothing = false;
        if (!s->do_read(!tried)) {
            debug_line(mgr, "Socket->do_read() failed.\n");
            ok = false;
        }
        if (mgr.peers_.gone(s)) return;
        if (!(tried && mgr.drain_.nothing)) mgr.mark_active(s);
    }
    if (ok && s->bufOut_.space_used() > 0 && !s->is_closed()) {
        collect_for_write(mgr, mgr.sets_.next_write(), earlier, h);
    }
}

bool listening_write(SocketManager& mgr, int maxActive, bool ok) {
    const bool tried = mgr.readiness_.listening_presumed();
    const bool handled = mgr.handle_listening_write(maxActive);
    // Tried without a wait and not writable yet: as for a peer (write_peer).
    if (tried && mgr.readiness_.listening_blocked() && ok && handled &&
        mgr.sets_.next_write().count < mgr.sets_.next_write().capacity) {
        mgr.sets_.next_write().handles[mgr.sets_.next_write().count++] = mgr.listening_;
    }
    return handled;
}

void write_peer(SocketManager& mgr, Handle h, std::uint32_t earlier, bool& ok) {
    Socket* s = mgr.peers_.find(h);
    if (s == nullptr || !(s->connecting_ || s->has_output())) return;
    // A connect that finished is written to at once: the messages put
    // while it was under way are waiting.
    if (s->connecting_) mgr.finish_connect(s);
    const bool writes = !mgr.peers_.gone(s) && !s->is_closed() && s->has_output();
    // Tried without a wait: a send that would block means the
    // connection was not ready, and it is passed over.
    const bool presumed = writes && s->io_.presumed();
    if (!mgr.peers_.gone(s)) s->io_.clear_presumed();
    const bool written = !writes || s->do_write(!presumed);
    const bool alive = !mgr.peers_.gone(s);
    if (presumed && alive && s->io_.blocked()) {
        // Not writable yet: the next cycle's wait watches it for
        // writing, as this cycle's wait would have.
        if (ok) collect_for_write(mgr, mgr.sets_.next_write(), earlier, h);
        return;
    }
    if (!written) {
        debug_line(mgr, "Socket->do_write() failed.\n");
        ok = false;
    } else if (writes && alive) {
        mgr.mark_active(s);
    }
    if (writes && ok && alive && s->has_output()) {
        collect_for_write(mgr, mgr.sets_.next_write(), earlier, h);
    }
}

void except_peer(SocketManager& mgr, Handle h, std::uint32_t /*earlier*/, bool& ok) {
    Socket* s = mgr.peers_.find(h);
    if (s == nullptr) return;
    if (s->connecting_) {
        mgr.finish_connect(s);  // Windows shows a failed connect here
        return;
    }
    if (!s->do_except()) {
        debug_line(mgr, "Socket->do_except() failed.\n");
        ok = false;
    }
    if (!mgr.peers_.gone(s)) mgr.mark_active(s);
}

const PassKind kReadPass{
    &HandleSets::read,
    [](SocketManager& mgr, int maxActive, bool) {
        return mgr.handle_listening_read(static_cast<unsigned>(maxActive));
    },
    read_peer, "handle_listening_read() failed.\n",
    "Ravlin: SocketManager::poll() filled up the active socket array in read.\n"};
const PassKind kWritePass{
    &HandleSets::write, listening_write, write_peer, "handle_listening_write() failed.\n",
    "Ravlin: SocketManager::poll() filled up the active socket array in write.\n"};
const PassKind kExceptPass{
    &HandleSets::except,
    [](SocketManager& mgr, int maxActive, bool) { return mgr.handle_listening_except(maxActive); },
    except_peer, "handle_listening_except() failed.\n",
    "Ravlin: SocketManager::poll() filled up the active socket array in except.\n"};

// The three passes of one cycle. When reads filled the host's array, the call
// ended before anything was sent; so the next call's first cycle sends before
// it reads, or a host that is busy reading would never get a reply out.
Pass run_passes(SocketManager& mgr, int maxActive, bool& ok, bool firstCycle) {
    const bool writeFirst = firstCycle && mgr.writeFirst_;
    mgr.writeFirst_ = false;
    Pass pass = Pass::more;
    if (writeFirst) {
        pass = walk(mgr, kWritePass, maxActive, ok);
        if (pass == Pass::more) pass = walk(mgr, kReadPass, maxActive, ok);
    } else {
        pass = walk(mgr, kReadPass, maxActive, ok);
        if (pass == Pass::full) mgr.writeFirst_ = true;
        if (pass == Pass::more) pass = walk(mgr, kWritePass, maxActive, ok);
    }
    if (pass == Pass::more) pass = walk(mgr, kExceptPass, maxActive, ok);
    return pass;
}

// The call's bounds: when it began, its time-out, and how many peers had
// been taken in before it.
struct Call {
    double start;
    double timeout;
    std::uint64_t admitted;
};

// Whether another cycle follows the passes: while the call has time left,
// nothing failed, the array has room and no peer came to wait for accept (the
// host is told now, not at the time-out). The next wait's write candidates
// are what the passes collected.
bool next_cycle(SocketManager& mgr, const Call& call, Pass pass, bool ok) {
    if (pass == Pass::full || !ok) return false;
    if (mgr.clock_.elapsed() - call.start >= call.timeout) return false;
    if (mgr.admission_.admitted() != call.admitted) return false;
    handle_set_copy(mgr.sets_.write(), mgr.sets_.next_write());
    mgr.now_ = mgr.clock_.elapsed();
    return true;
}

// Connects whose time is up, due time-outs and UDP peers heard while the
// array was full; false when the call ends with them. They alone can fill the
// array; the handlers then have nowhere to list what they find, so they wait
// for the next call. UDP datagrams are still taken in, so that their senders'
// silence ends.
bool check_deadlines(SocketManager& mgr, int maxActive) {
    const auto max = static_cast<unsigned>(maxActive);
    mgr.check_connects(max);
    mgr.timers_.check_timeouts(max);
    mgr.timers_.list_heard(max);
    if (mgr.disposed_) return false;
    if (is_full(mgr, maxActive)) {
        mgr.take_in_datagrams(max);
        return false;
    }
    return mgr.sets_.count() > 0;
}

// The phases of one call: connects and deadlines, then cycles of admission,
// one wait and the passes; returns the number of sockets written into
// `active`, or -1.
int run_cycles(SocketManager& mgr, double timeout, ISocket** active, int maxActive) {
    const Call call{mgr.now_ = mgr.clock_.elapsed(), timeout > 0.0 ? timeout : 0.0,
                    mgr.admission_.admitted()};  // a time-out that is not a number is 0
    if (!check_deadlines(mgr, maxActive)) return copy_active(mgr, active);
    // The first wait covers every watched handle for writing, less the peers
    // with nothing to send, which the write pass would pass over: a connection
    // that is merely writable would otherwise end that wait at once.
    for (bool first = true;; first = false) {
        mgr.drain_.waited = mgr.drain_.trying = false;
        mgr.drain_.unread = true;
        mgr.drain_.full.clear();
        mgr.admission_.tend();
        const WaitLimit limit = wait_limit(mgr, call.start, call.timeout);
        if (mgr.readiness_.wait(first, limit.seconds, limit.microseconds) < 0)
            return wait_failed(mgr, active);
        if (mgr.disposed_) break;
        mgr.sets_.next_write().count = 0;
        bool ok = true;
        const Pass pass = run_passes(mgr, maxActive, ok, first);
        mgr.note_cycle_end();
        if (!next_cycle(mgr, call, pass, ok)) break;
        mgr.check_connects(static_cast<unsigned>(maxActive));
        if (is_full(mgr, maxActive) || mgr.disposed_) break;
    }
    return copy_active(mgr, active);
}

// Each socket with an INotify that had activity is told once. The set is taken
// apart one entry at a time, so a callback that deletes a socket still waiting
// to be told takes it out of the set first (the socket's destructor does).
void notify_activity(SocketManager& mgr) {
    while (!mgr.notified_.empty() && !mgr.disposed_) {
        auto* s = static_cast<Socket*>(*mgr.notified_.begin());
        mgr.notified_.erase(mgr.notified_.begin());
        if (s->notify_ != nullptr) {
            s->notify_->on_activity();
        } else {
            ravlin_error_from(s, &mgr, RavlinError(ES_warning, EA_session, kNotifyRemoved));
        }
    }
}

}  // namespace

int SocketManager::poll(double timeout, ISocket** active, int maxActive) {
    if (maxActive < 1 || active == nullptr) {
        report_system_error(nullptr, platform::invalid_argument_error(), EA_session,
                            "SocketManager::poll() maxActive");
        return -1;
    }
    std::fill(active, active + maxActive, nullptr);
    active_.clear();
    debugLines_.flush(false);  // how many lines of a flood that has passed were left out
    begin_pass();
    readiness_.poll_begins();
    const std::uint64_t admittedBefore = admission_.admitted();
    const int n = run_cycles(*this, timeout, active, maxActive);
    // A host that accepts before it polls would otherwise find the peers taken
    // in only at its next wake-up for something else.
    readiness_.poll_ends(admission_.admitted() != admittedBefore && !admission_.pending().empty());
    notify_activity(*this);
    note_poll_end();
    end_pass();  // frees the sockets deleted meanwhile, or the manager after a dispose()
    return n;
}

}  // namespace ravlin
