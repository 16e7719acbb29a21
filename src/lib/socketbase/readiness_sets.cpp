// The readiness owner's wait through the handle sets (poll(2), or select on
// Windows): what each handle is waited for comes from the peers' state at each
// wait, as nothing is kept between waits.
#include <algorithm>
#include <unordered_set>

#include "readiness.h"
#include "socket.h"

namespace ravlin {
namespace {

// A peer is read whenever its incoming side can take bytes; what it has queued
// to send does not matter, or two hosts that keep their outgoing queues full
// would never hear each other. A peer that still holds received bytes its
// incoming queue cannot take stays out of the read and except waits: otherwise
// its readiness, or a hang-up that poll(2) reports whatever is asked, would end
// every wait at once and the cycles would spin. A connecting socket is waited
// on for writing and for an exceptional condition only: that is where its
// connect's outcome shows.
bool would_read(Socket& s) {
    return !s.connecting_ && s.would_read();
}
bool would_write(Socket& s) {
    return s.connecting_ || s.has_output();
}

// The UDP write handler sends only what handed-out peers have queued; with
// nothing queued, a wait on the always writable datagram socket would end at once.
bool listening_has_output(SocketManager& mgr) {
    return mgr.settings_.reliable || mgr.any_output();
}

// Fills the read wait (and, for the first cycle of a call, the write wait) from
// sets_.master(): listening_ first, then the peers in ascending order beginning at
// rotation_ and wrapping round, so that the passes do not always serve the low
// handles first and stop at maxActive before the high ones get a turn. The
// peers follow listening_ in ascending order, as the peer table's keys do, so a
// forward walk over the table finds each peer without a lookup per handle.
void copy_watched(SocketManager& mgr, bool firstCycle) {
    const platform::HandleSet& from = mgr.sets_.master();
    platform::HandleSet& read = mgr.sets_.read();
    platform::HandleSet& write = mgr.sets_.write();
    const bool listeningWrites = firstCycle && listening_has_output(mgr);
    read.count = 0;
    if (firstCycle) write.count = 0;
    auto add = [&](Handle h, Socket* s) {
        if (s != nullptr ? would_read(*s)
                         : h != mgr.listening_ || !mgr.admission_.listening_paused())
            read.handles[read.count++] = h;
        if (firstCycle && (s != nullptr ? would_write(*s) : h != mgr.listening_ || listeningWrites))
            write.handles[write.count++] = h;
    };
    const Handle* peers = from.handles;
    const Handle* end = from.handles + from.count;
    if (peers != end && *peers == mgr.listening_) add(*peers++, nullptr);
    const Handle* turn = std::lower_bound(peers, end, mgr.rotation_);
    const PeerTable::Keys& keys = mgr.peers_.by_key();
    auto walk = [&](const Handle* first, const Handle* last) {
        auto it = first == last ? keys.end() : keys.lower_bound(*first);
        for (const Handle* h = first; h != last; ++h) {
            while (it != keys.end() && it->first < *h) ++it;
            add(*h, it != keys.end() && it->first == *h ? it->second : nullptr);
        }
    };
    walk(turn, end);
    walk(peers, turn);
}

// Connecting sockets are waited on for writing and for an exceptional
// condition. None is in the read set (so none in the except set copied from
// it); the first cycle's write set holds them all already (copy_watched), a
// later one those the passes collected.
void add_connecting(SocketManager& mgr, bool firstCycle) {
    if (mgr.connecting_.empty()) return;
    platform::HandleSet& write = mgr.sets_.write();
    platform::HandleSet& except = mgr.sets_.except();
    std::unordered_set<Handle> writing;
    if (!firstCycle) writing.insert(write.handles, write.handles + write.count);
    mgr.connecting_.for_each([&](const Socket* s) {
        const Handle h = s->handle_;
        if (!firstCycle && write.count < write.capacity && writing.insert(h).second)
            write.handles[write.count++] = h;
        if (except.count < except.capacity) except.handles[except.count++] = h;
    });
}

}  // namespace

int Readiness::sets_wait(bool firstCycle, long seconds, long microseconds) {
    HandleSets& sets = mgr_.sets_;
    if (sets.stale()) mgr_.rebuild_master_set();
    copy_watched(mgr_, firstCycle);
    handle_set_copy(sets.except(), sets.read());
    add_connecting(mgr_, firstCycle);
    return platform::wait_ready(&sets.read(), &sets.write(), &sets.except(), sets.max_handle(),
                                seconds, microseconds);
}

}  // namespace ravlin
