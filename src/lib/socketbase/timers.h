// The timers of a manager's handed-out peers: time-outs, keep-alives and
// repeated hellos, found through a heap of due times instead of a walk over
// every peer, and the peers that fell due or were heard while the host's
// array had no room to list them, which later calls list first.
#ifndef RAVLIN_TIMERS_H
#define RAVLIN_TIMERS_H

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "deadline_heap.h"

namespace ravlin {

class Socket;
class SocketManager;

class Timers {
  public:
    explicit Timers(SocketManager& mgr) : mgr_(mgr) {}
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    // Must be called whenever a socket's deadline may have moved earlier.
    void schedule(Socket* socket);
    // The earliest time (manager time) at which a poll has a timer to handle:
    // the heap's front, or now while peers wait to be listed; infinity for
    // none. Drops stale entries off the heap's front.
    double next_due();
    // Handles the due time-outs, keep-alives and repeated hellos; a time-out
    // that finds the host's array (`maxActive`) full waits for a later call.
    void check_timeouts(unsigned maxActive);
    // UDP: the handed-out peer `key` had datagrams queued while the host's
    // array was full; list_heard lists it in a later call.
    void note_heard(std::uint32_t key) { heardUnlisted_.insert(key); }
    void list_heard(unsigned maxActive);
    // The peer `key` left the table: it is not listed as heard.
    void forget(std::uint32_t key) { heardUnlisted_.erase(key); }
    // Peers heard or due while the host's array was full wait for the next poll.
    bool peers_waiting() const { return !heardUnlisted_.empty() || !dueWaiting_.empty(); }
    const DeadlineHeap& heap() const { return heap_; }

  private:
    SocketManager& mgr_;
    // Time-outs, keep-alives and repeated hellos fall due at a handed-out
    // socket's deadline (Socket::next_deadline); a socket whose deadline moved
    // later meanwhile (it sent or received) is put back when its entry comes up.
    DeadlineHeap heap_;
    // Peers whose time-out fell due when the host's array had no room to list
    // it: their key and timer serial, in key order. They stay here, not on the
    // heap, until there is room, so a host that is slow to be told costs no
    // popping, sorting and pushing back of them at every poll.
    using DueEntry = std::pair<std::uint32_t, std::uint64_t>;
    std::vector<DueEntry> dueWaiting_;
    std::vector<DueEntry> dueNow_;  // check_timeouts' list, kept for its storage
    // UDP: handed-out peers whose datagrams were queued while the host's array
    // was full, by key; poll lists them first in the next calls, from the
    // manager's rotation.
    std::set<std::uint32_t> heardUnlisted_;
};

}  // namespace ravlin

#endif
