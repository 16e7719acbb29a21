// The socket manager behind ISocketManager. Internal to the library.
#ifndef RAVLIN_SOCKET_MANAGER_H
#define RAVLIN_SOCKET_MANAGER_H

#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../errors/reporting.h"
#include "../platform/platform.h"
#include "admission.h"
#include "connect_queue.h"
#include "handle_sets.h"
#include "manager_keys.h"
#include "output_set.h"
#include "peer_table.h"
#include "ravlin/sockets.h"
#include "readiness.h"
#include "timers.h"

namespace ravlin {

class Socket;

using Handle = platform::Handle;
inline constexpr Handle kNoHandle = platform::kNoHandle;

// The error of a send or connect to `peer`. An IPv6 peer that the system has
// no IPv6 address to reach from ("address not available": IPv6 switched off)
// is an unreachable network to the host, not a bad argument.
inline int peer_error(const platform::Address& peer, int systemError) {
    if (peer.is_ipv6() && platform::canonical_error(systemError) == 10049) {
        return platform::native_error(10051);
    }
    return systemError;
}

// Copies the count and the handles; both sets have the same capacity.
inline void handle_set_copy(platform::HandleSet& to, const platform::HandleSet& from) {
    std::uint32_t n = from.count < to.capacity ? from.count : to.capacity;
    for (std::uint32_t i = 0; i < n; ++i) to.handles[i] = from.handles[i];
    to.count = n;
}

// Peers in the order the passes visit them: from `rotation` upwards, then the
// ones below it, so that under load the high handles get their turn too.
struct RotatedOrder {
    Handle rotation;
    bool operator()(Handle a, Handle b) const {
        if ((a < rotation) != (b < rotation)) return b < rotation;
        return a < b;
    }
};

// Seconds since construction, from the platform's monotonic counter.
class Clock {
  public:
    Clock() : tick_(platform::tick_seconds()), start_(platform::counter()) {}
    double elapsed() const { return static_cast<double>(platform::counter() - start_) * tick_; }

  private:
    double tick_;
    std::int64_t start_;
};

// Hands the error subsystem its way to a manager's callback, debug flag and line limiter;
// every manager calls it as it is made.
void register_manager_scope();

class SocketManager;
// Called just before every send a manager makes: a manager of this process
// that sent may have bytes on their way to another (first_wait.cpp).
void note_send_begun(SocketManager& mgr);

// final: dispose() deletes it through its own type.
class SocketManager final : public ISocketManager {
  public:
    SocketManager();
    ~SocketManager();
    SocketManager(const SocketManager&) = delete;
    SocketManager& operator=(const SocketManager&) = delete;

    int poll(double timeout, ISocket** active, int maxActive) override;
    int accept(ISocket** sockets, int count) override;
    int connect(const char* host, unsigned short port, ISocket** socket) override;
    void dispose() override;

    bool open(RavlinSettings* settings);
    void remove_socket(Socket* socket);
    void change_queuing_space();
    // Every handle into sets_.master() anew, and every peer's interest reset at the
    // next wait: O(peers), for the poll(2) wait and for tests.
    void rebuild_master_set();
    // Peers came or went: the sets grow to take them and sets_.master() is rebuilt
    // by the next wait that reads it; O(1), so a close or an accept never costs
    // in proportion to the peers.
    void peers_changed();
    unsigned next_id() { return peers_.next_id(listening_); }
    void mark_active(Socket* socket);
    bool report_system_error(ISocket* socket, int systemError, int area, const char* context,
                             LineKind kind = LineKind::kept);
    // The manager's own debug lines, written only with its debug flag on: the
    // poll loop's, admission's and open's. Flood lines go through debugLines_,
    // as the flood reports' lines do; kept ones are always written.
    void debug_line(LineKind kind, const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 3, 4)))
#endif
        ;
    // The addresses of a peer, in the resolver's order, IPv6 ones only where this
    // manager reaches them; false after reporting a failed lookup.
    bool resolve_peer(const char* host, unsigned short port,
                      std::vector<platform::Address>* addresses);
    // `peer` in the form the own socket sends to: mapped on a dual-stack socket.
    platform::Address wire_address(const platform::Address& peer) const {
        return ownFamily_ == AF_INET6 ? platform::mapped(peer) : peer;
    }

    // A TCP connection to the first of `addresses` that takes it, each tried in
    // turn in its own family until `deadline` (manager time; NaN: the connect
    // time from now); kNoHandle after reporting the last failure.
    Handle open_connection(const std::vector<platform::Address>& addresses,
                           platform::Address* reached,
                           double deadline = std::numeric_limits<double>::quiet_NaN());
    void set_connection_options(Handle h);
    // The one way a peer socket to `host` is made (connect, ConnectRavlin).
    // TCP: each address in turn, with a non-blocking connect, within `timeout`
    // seconds for all of them. With `wait` the outcome is awaited; otherwise the
    // socket is handed out while connecting and poll carries the attempts on.
    int open_peer(const char* host, unsigned short port, double timeout, bool wait,
                  ISocket** socket);
    // Connecting sockets: the outcome of one that became ready (a failed address
    // gives way to the next), the ones whose time ran out, and the nearest
    // deadline (infinity for none).
    void finish_connect(Socket* socket);
    bool retry_connect(Socket* socket, int* error);
    void fail_connect(Socket* socket, int systemError);
    void check_connects(unsigned maxActive);
    double next_connect_deadline() const;

    bool handle_listening_read(unsigned maxActive);
    bool handle_listening_write(int maxActive);
    bool handle_listening_except(int maxActive);

    RavlinSettings settings_;
    Handle listening_;
    // The peers by key and by address, the handed-out ones, ids, the count of
    // accepted ones open, and the storage of those deleted during a pass.
    PeerTable peers_;
    // The peers waiting for accept and what decides who is taken in (admission.h).
    Admission admission_{*this};
    // TCP sockets whose connect is under way.
    ConnectQueue connecting_;
    Clock clock_;
    std::set<ISocket*> active_;
    std::set<ISocket*> notified_;
    HandleSets sets_;
    unsigned char* scratch_;
    std::uint32_t scratchSize_;
    std::int32_t queuingSpace_;
    double now_;
    // Host options (SetRavlinOption).
    static constexpr double kDefaultConnectTimeout = 5.0;
    double connectTimeout_;  // the bound of a TCP connect; UDP: how long the hello is repeated
    std::size_t sendBacklog_ = 0;  // RO_sendBacklog: each socket's backlog bound; 0 for none
    double idleTimeout_ = 0.0;     // RO_idleTimeout; 0: empty messages are life for ever
    // The family of the own socket (AF_INET6 when dual-stack), 0 without one;
    // and whether this manager reaches IPv6 peers at all.
    int ownFamily_;
    bool ipv6_;

    // The peers' time-outs, keep-alives and repeated hellos, and the peers
    // that wait for room in the host's array (timers.h).
    Timers timers_{*this};
    // UDP: reads waiting datagrams into their peers' queues even though the
    // host's array is full (those peers are listed by later calls).
    void take_in_datagrams(unsigned maxActive);
    // Hands a socket to the host's side of the tables and schedules it.
    void add_socket(Socket* socket);
    // The earliest time (manager time) at which a poll has a deadline to
    // handle (timers, connects, admission); infinity for none.
    double next_due();
    // The handed-out peers that may have messages queued, for both transports.
    OutputSet output_;
    void list_output(Socket* socket);
    bool any_output();

    // A pass: a poll, or a host call that may report and go on. Sockets deleted
    // meanwhile are freed when the outermost pass ends (PeerTable), and a
    // dispose() called meanwhile deletes the manager then.
    void begin_pass() {
        peers_.begin_pass();
    }
    // False when the manager was deleted: the caller touches nothing of it.
    bool end_pass();
    // dispose() was called during a pass: the passes stop at their next step.
    bool disposed_ = false;
    // The lines of reports a remote peer can cause at will, limited per text.
    LineLimiter debugLines_;
    // Where the passes over the peers begin (a handle in TCP mode, a key of
    // output_ for the UDP sends): just after the peer whose service filled
    // the host's array last, so that every peer gets its turn.
    std::uint32_t rotation_ = 0;
    // The last call's reads filled the host's array: the next one sends first.
    bool writeFirst_ = false;
    // What the last wait through the watcher left (first_wait.cpp): whether it
    // was made in this cycle, whether the cycle's read pass left a ready handle
    // or bytes unread, whether nothing was left, whether the own socket was
    // read, when the wait ended and the sends the other managers of this
    // process (or all, for one that talks to itself) had begun then.
    struct Drain {
        bool waited = false;
        bool unread = true;
        bool drained = false;
        bool listening = false;
        double at = 0.0;
        std::uint64_t sends = 0;
        double ended = 0.0;  // when the last call of poll ended
        std::uint64_t ownSends = 0;
        bool selfTalk = false;  // it connected to its own port
        // The handles whose receive took all it asked for in this cycle, and
        // in the last cycle that left nothing else unread: they are readable.
        std::vector<Handle> full;
        std::vector<Handle> known;
        bool trying = false;   // this cycle reads `known` without a wait
        bool nothing = false;  // such a read found nothing
        // A host that takes a message and queues its answer calls poll again
        // within a few tenths of a microsecond; a loopback send and its
        // arrival take a few. Tests may widen them.
        double turnRound = 1e-6;
        double fresh = 20e-6;
    } drain_;
    std::uint64_t others_sends() const;
    void note_real_wait();
    void note_poll_end();
    void note_cycle_end();
    // The first cycle's wait, with every candidate for writing tried without
    // one, may be left out: it could find nothing the last one did not but
    // the handles in drain_.known. `writers`: some candidate is tried.
    bool may_skip_first_wait(bool writers) const;
    // Such a cycle's read set: drain_.known, in the passes' order.
    void read_known(platform::HandleSet& read);

    // What every wait waits for, the wait and its ready list (readiness.h).
    Readiness readiness_{*this};

    // Keys of sealed sessions (SetRavlinStaticKey, PinRavlinServerKey).
    ManagerKeys keys_;

  private:
    bool open_own_socket();
};

}  // namespace ravlin

#endif
