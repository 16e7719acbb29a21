// Admission: the peers taken in and not accepted yet, and what decides who
// is taken in: the peer cap, the back-off after running out of descriptors,
// the look for pending TCP peers that left, and the budget of answers to
// repeated UDP hellos. The manager's poll asks it once per cycle (tend, then
// the wait's limit), its read pass takes connections and admits UDP senders
// through it, and accept takes the peers from its queue.
#ifndef RAVLIN_ADMISSION_H
#define RAVLIN_ADMISSION_H

#include <cstddef>
#include <cstdint>

#include "../errors/flood_limit.h"
#include "pending_peers.h"

namespace ravlin {

class Socket;
class SocketManager;

class Admission {
  public:
    explicit Admission(SocketManager& mgr) : mgr_(mgr) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // The peers waiting for accept, in order of admission, with their cap and
    // time-out options and the counts of refusals and failed accepts.
    PendingPeers& pending() { return pending_; }
    const PendingPeers& pending() const { return pending_; }

    // RO_maxPeers: peers handed out by accept and still open, plus those
    // waiting for accept, at most; 0: no cap.
    void set_max_peers(std::uint32_t max) { maxPeers_ = max; }
    bool at_peer_cap() const;
    // Peers taken in so far: a poll that takes new ones in returns after that
    // cycle, so that a host that accepts at every poll gets them at once.
    std::uint64_t admitted() const { return admitted_; }
    // `s` waits for accept from now on, the newest of the pending peers.
    void admit(Socket* s) {
        pending_.push_back(s);
        ++admitted_;
    }

    // Takes at most `budget` connections: what the host's array can tell it about.
    bool accept_connections(std::size_t budget);
    // Whether an unknown UDP sender may become a pending peer; at the cap it
    // may take the place of a pending peer that sent nothing but hellos.
    bool may_admit();
    // Takes one of the manager-wide answers to repeated UDP hellos; false when
    // this second's are used up.
    bool take_repeat_answer();
    // Drops the pending peers whose time ran out and, now and then, the
    // pending TCP connections whose peer left.
    void tend();
    // A readable listening socket could not be served now: it stays out of the wait.
    bool listening_paused() const;
    // Seconds until admission has something to do (0 at the earliest).
    double wait_limit() const;
    // The earliest of its deadlines (manager time) for the host's timer:
    // the oldest pending peer's time-out, the end of a back-off; infinity for none.
    double next_deadline() const;
    // How long a peer may wait for accept: RO_pendingTimeout, else peerTimeout,
    // else kDefaultPendingTimeout.
    double pending_timeout() const;

    static constexpr double kDefaultPendingTimeout = 10.0;

  private:
    // UDP, at the pending cap: frees the place of the oldest of the first
    // kEvictionScan pending peers that sent nothing but hellos; false if none.
    static constexpr std::size_t kEvictionScan = 64;
    bool evict_hello_only();
    // Frees a peer the host never saw.
    void drop(Socket* s, int reason);

    SocketManager& mgr_;
    PendingPeers pending_;
    std::uint32_t maxPeers_ = 0;
    std::uint64_t admitted_ = 0;
    // Out of descriptors, the listening socket is left out of the wait until
    // acceptResumeAt_; one report per episode.
    double acceptResumeAt_ = 0.0;
    bool acceptFailing_ = false;
    double nextGoneSweep_ = 0.0;
    // The budget of answers to repeated hellos: kRepeatAnswersPerSecond, up to
    // that many at once, so that senders of empty datagrams (with forged
    // addresses, say) cannot make this host a reflector.
    static constexpr double kRepeatAnswersPerSecond = 256.0;
    FloodLimit repeatAnswers_{kRepeatAnswersPerSecond, 1.0, FloodLimit::Refill::steady};
};

}  // namespace ravlin

#endif
