// What every wait of a manager waits for, and the wait itself. One owner for
// both backends: the platform's watcher (epoll), which keeps each handle's
// interest between waits, and the handle sets of a poll(2) wait (select on
// Windows), filled from the peers' state at each wait. A change of interest
// only records what is wanted; the one flush before each wait registers the
// differences with the watcher. The ready handles come out in the read, write
// and except sets of the manager's HandleSets, in the order the passes visit.
#ifndef RAVLIN_READINESS_H
#define RAVLIN_READINESS_H

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "../platform/platform.h"

namespace ravlin {

class Readiness;
class Socket;
class SocketManager;

// One handle's part in the readiness owner, held by its socket (the own
// socket's by the owner itself): what the poll loop wants it watched for,
// what the watcher has registered, and its state in sending without a wait.
class Interest {
  public:
    Interest() = default;
    ~Interest();
    Interest(const Interest&) = delete;
    Interest& operator=(const Interest&) = delete;

    // What the next wait watches the handle for (kWatchRead, kWatchWrite).
    unsigned wanted() const { return wanted_; }
    // The last send would have blocked: the handle is waited on before the next.
    bool blocked() const { return blocked_; }
    void set_blocked(bool blocked) { blocked_ = blocked; }
    // This cycle tries the handle without a wait.
    bool presumed() const { return presumed_; }
    void clear_presumed() { presumed_ = false; }

  private:
    friend class Readiness;

    platform::Handle handle_ = platform::kNoHandle;
    unsigned wanted_ = 0;
    unsigned registered_ = 0;
    // Queued for the next flush in queue_->changes_[slot_]; null: not queued.
    Readiness* queue_ = nullptr;
    std::size_t slot_ = 0;
    bool blocked_ = false;
    bool presumed_ = false;
    bool writable_ = false;             // the wait found it writable
    std::uint32_t candidateCycle_ = 0;  // the cycle that last made it a write candidate
};

class Readiness {
  public:
    explicit Readiness(SocketManager& mgr);
    ~Readiness();
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;

    // A watcher keeps interest between waits; without one (none on the
    // platform, or it failed: null) every wait goes through the handle sets.
    const platform::Watcher* watcher() const { return watcher_; }

    // Interest. `update`: what the peer's state calls for (its queues, its
    // connect); `rewatch`: peers came or went, so the own socket's and every
    // peer's interest is set anew before the next wait; `forget`:
    // the peer's handle leaves the watcher now, before it is closed, so that
    // a new socket given the same number starts afresh.
    void update(Socket* s);
    void rewatch();
    void forget(Socket* s);
    // A connect ended: its write interest is kept only while a send would block.
    void connect_done(Socket* s);

    // The own socket's part in sending without a wait (UDP): tried without a
    // wait in this cycle; its last send would have blocked.
    bool listening_presumed() const { return listening_.presumed_; }
    bool take_listening_presumed();
    bool listening_blocked() const { return listening_.blocked_; }
    void set_listening_blocked(bool blocked) { listening_.blocked_ = blocked; }

    // One wait of a poll's cycle, with either backend, bounded by the limit;
    // the ready handles in sets_.read(), write() and except(). Returns their
    // number, 0 on time-out, -1 when the wait failed. The first cycle of a
    // call takes its write candidates itself; a later one those the passes
    // left in sets_.write().
    int wait(bool firstCycle, long seconds, long microseconds);

    // Between polls a host may wait on the watcher's descriptor itself: from
    // its first call of host_descriptor on, every change is registered at once
    // outside poll, and queued output keeps the descriptor readable.
    // Peers a poll took in and that wait for accept keep the host's wait
    // handle readable (watcher_signal) until they are all accepted or the next
    // poll begins, so a host wakes for them once, however long it leaves them
    // waiting; `wakeForAccept` at the end of a poll says there are such peers.
    void poll_begins();
    void poll_ends(bool wakeForAccept);
    void wake_for_accept(bool on);
    bool host_waits() const { return hostWaits_; }
    // Peers came or went, and the next wait sets every interest anew.
    bool rewatch_pending() const { return rewatch_; }
    // The descriptor for the host's own wait; -1 without a watcher.
    int host_descriptor();

  private:
    friend class Interest;  // leaves the queue of changes as it goes

    // What the write candidates of one watched wait came to.
    struct Candidates {
        bool listening = false;  // the own socket is one
        bool presumed = false;   // one is tried without a wait
        bool waited = false;     // one is tried only once a wait found it writable
    };

    // Records what `io` (handle `h`) is wanted for; `listed`: its write
    // interest is kept in writeWatched_ (not so for a connecting socket).
    void want(Interest& io, platform::Handle h, unsigned interest, bool listed = true);
    void want_peer(Socket* s, unsigned interest);
    void update_all();
    void want_listening(unsigned interest);
    void queue(Interest& io);
    void unqueue(Interest& io);
    // Registers every recorded difference; false once the watcher failed and was dropped.
    bool flush();
    // Back to the handle sets for good, after the watcher failed; reported.
    void drop();
    void watch_between_polls();

    // The watched wait in its steps (readiness.cpp); -2: the watcher failed
    // and was dropped, so the wait is made through the handle sets instead.
    int watched_wait(bool firstCycle, long seconds, long microseconds);
    void first_candidates(platform::HandleSet& write);
    Candidates mark_candidates(const platform::HandleSet& write);
    void set_write_interest(const platform::HandleSet& write, const Candidates& c);
    void take_ready(int n, bool* listeningWritable);
    void keep_writers(platform::HandleSet& write, const Candidates& c, bool listeningWritable);
    // The wait through the handle sets (readiness_sets.cpp).
    int sets_wait(bool firstCycle, long seconds, long microseconds);

    bool watches_listening() const;
    Socket* find_socket(platform::Handle h) const;

    SocketManager& mgr_;
    platform::Watcher* watcher_;
    bool hostWaits_ = false;
    bool inPoll_ = false;
    bool rewatch_ = false;     // peers came or went since every interest was last set
    bool acceptWake_ = false;  // the host's wait handle is kept readable for pending peers
    Interest listening_;
    // The interests changed since the last flush.
    std::vector<Interest*> changes_;
    // Handles wanted for writing because a send would have blocked; a
    // connecting socket, always watched for writing, is not among them.
    std::unordered_set<platform::Handle> writeWatched_;
    std::vector<platform::Readiness> events_;
    std::vector<platform::Handle> connected_;  // connects the last wait found ended
    std::uint32_t cycle_ = 0;
};

}  // namespace ravlin

#endif
