// The operating system, as far as Ravlin needs it. posix.cpp and win32.cpp
// implement this header; nothing else in the library knows which one it runs on.
#ifndef RAVLIN_PLATFORM_H
#define RAVLIN_PLATFORM_H

#include <cstddef>
#include <cstdint>

#include <vector>

#include "ravlin/export.h"  // sockaddr_in, sockaddr_in6

namespace ravlin::platform {

// A socket handle: 32 bits, all bits set for none.
using Handle = std::uint32_t;
inline constexpr Handle kNoHandle = 0xFFFFFFFFu;

// Error numbers. Socket calls report the platform's own number through
// last_socket_error(); canonical_error() turns it into the Windows socket
// layer's number of like meaning (identity on Windows), which is what the
// error table of the library is written in.
int last_socket_error();
int canonical_error(int systemError);
// For the Io seam: a replacement call fails as the real one would, with the
// platform's own number for a Windows socket number (identity on Windows; the
// number itself where the platform has none of like meaning).
void set_last_socket_error(int systemError);
int native_error(int canonicalError);
bool is_would_block(int systemError);
int invalid_argument_error();  // EINVAL / WSAEINVAL
int message_size_error();      // EMSGSIZE / WSAEMSGSIZE
// The platform's text for a system error number, nul-terminated, cut to fit.
void system_message(int systemError, char* text, std::size_t size);

// Socket layer start-up (WSAStartup 2.2 on Windows); true where none is needed.
bool start_socket_layer();

// A socket address of either family, held as the system's own record and
// passed by value. An IPv4 record converts to it implicitly.
struct Address {
    union {
        sockaddr_in v4;
        sockaddr_in6 v6;
    };
    Address() : v6{} {}
    Address(const sockaddr_in& a) : v6{} { v4 = a; }
    Address(const sockaddr_in6& a) : v6(a) {}
    // AF_INET, AF_INET6, or 0 for none.
    int family() const { return v4.sin_family; }
    bool is_ipv6() const { return family() == AF_INET6; }
    // The port in network order.
    std::uint16_t net_port() const { return is_ipv6() ? v6.sin6_port : v4.sin_port; }
};
// The length of the record the system reads for `a`.
int address_length(const Address& a);
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it stands
// for; any other address as it is.
Address unmapped(const Address& a);
// An IPv4 address as the mapped IPv6 address that a dual-stack socket takes;
// any other address as it is.
Address mapped(const Address& a);
// Adds one address the resolver gave (its family, record and length) to
// `addresses` with `port` (host order), unmapped, unless it is of another family,
// an IPv6 address when `ipv6` is off, or one already there. Shared by the
// platforms' resolve.
void add_resolved(int family, const void* record, std::size_t length, std::uint16_t port, bool ipv6,
                  std::vector<Address>* addresses);

// Sockets. Failing calls return kNoHandle, false or -1; last_socket_error() tells why.
// `family` is AF_INET or AF_INET6.
Handle socket_create(bool stream, int family = AF_INET);
// An IPv6 socket that takes IPv4 peers too, as mapped addresses (IPV6_V6ONLY off).
bool set_dual_stack(Handle h);
// The manager's own socket: its port is its own, no other socket binds it too,
// and a listening socket may bind a port whose old connections still linger.
bool set_reuse_address(Handle h);
bool set_buffer_size(Handle h, bool send, int bytes);
bool set_no_delay(Handle h);
bool set_non_blocking(Handle h);
// The pending error (SO_ERROR); false when it cannot be read.
bool pending_error(Handle h, int* error);
// What the system knows of a TCP connection's path: the smoothed round-trip
// time and its mean deviation (seconds), data segments sent, lost and
// retransmitted, the congestion window and the bytes in flight; -1 for each
// figure the system does not give. False (all -1) when it gives none.
struct TcpFigures {
    double roundTripTime = -1;
    double roundTripVariance = -1;
    long long packetsSent = -1;
    long long packetsLost = -1;
    long long packetsRetransmitted = -1;
    long long congestionWindow = -1;
    long long bytesInFlight = -1;
};
bool tcp_figures(Handle h, TcpFigures* figures);
bool bind(Handle h, const Address& address);
// Binds to the any-address of `family` (that of the socket).
bool bind_any(Handle h, std::uint16_t port, int family = AF_INET);
bool listen(Handle h, int backlog);
// The longest listen backlog the system allows (at least SOMAXCONN).
int max_backlog();
// The peer's address is stored as the system gives it (mapped on a dual-stack socket).
Handle accept(Handle h, Address* peer);
// Starts a connect on a non-blocking socket: 1 when connected at once, 0 while
// under way, -1 when it failed. An outcome still under way shows in the
// readiness wait: writable once connected; a failure shows as writable (POSIX)
// or exceptional (Windows), and pending_error() then gives its number.
int connect_start(Handle h, const Address& peer);
// Closes the sending direction of a connection (shutdown for writing).
bool shutdown_send(Handle h);
// The port a socket is bound to, in host order; 0 when unknown.
std::uint16_t local_port(Handle h);
void close(Handle h);
// Sets gone[i] for each connected TCP socket whose peer has reset it, or has
// closed it with nothing left unread (bytes before the close are still its
// messages); never blocks.
void find_hung_up(const Handle* handles, std::size_t count, bool* gone);

// Data transfer goes through this table so tests can force would-block,
// partial sends and failures without a network. Sends never raise SIGPIPE;
// a datagram longer than `size` fails with message_size_error() instead of
// being delivered cut short.
struct Io {
    long (*send)(Handle h, const void* data, std::size_t size);
    long (*recv)(Handle h, void* data, std::size_t size);
    long (*send_to)(Handle h, const void* data, std::size_t size, const Address& to);
    long (*recv_from)(Handle h, void* data, std::size_t size, Address* from);
    // Socket creation, so tests can take a family away as a system without it would.
    Handle (*open)(bool stream, int family);
    // Taking a connection in, so tests can make it fail as a peer that gave up would.
    Handle (*accept)(Handle h, Address* peer);
};
Io& io();             // the table in use
const Io& real_io();  // the platform's own calls

// One datagram of a batch: its bytes (for a receive, the room for them), the
// peer's address, and after the call its length, or -1 when that one was not
// sent, failed, or (receiving) did not fit in `size`.
struct Datagram {
    void* data = nullptr;
    std::size_t size = 0;
    Address address;
    long length = -1;
    // Received on a socket with coalesced receives: when non-zero, `length`
    // bytes are several datagrams of this sender, each `segment` bytes long
    // but the last, which may be shorter.
    std::size_t segment = 0;
};
// Sends the datagrams in order with as few system calls as the platform allows
// (sendmmsg on Linux, where a run of datagrams of one size to one address, the
// last of it maybe shorter, passes the stack once and is cut into those same
// datagrams by the system; one send_to each elsewhere, and whenever io() has
// been replaced). A datagram the system refuses is skipped, as one lost on the way;
// a refusal for want of buffer room stops the batch and sets *blocked. Returns
// the number sent.
int send_batch(Handle h, Datagram* datagrams, int count, bool* blocked);
// Receives up to `count` waiting datagrams likewise (recvmmsg on Linux) and
// returns their number; 0 when none is waiting or the receive failed.
int receive_batch(Handle h, Datagram* datagrams, int count);
// Lets receive_batch hand over several datagrams of one sender that arrived
// together as one buffer (Datagram::segment; Linux UDP_GRO). Slots must then
// hold 65,536 bytes. False where the system has no such receive.
bool set_coalesced_receive(Handle h);
// The portable loops over io() that send_batch and receive_batch fall back to.
int send_batch_each(Handle h, Datagram* datagrams, int count, bool* blocked);
int receive_batch_each(Handle h, Datagram* datagrams, int count);
// Receives the next datagram into `pair[0]` and, where one system call can
// (recvmmsg on Linux, while io() is the platform's own), the one after it into
// `pair[1]`, so that a reader learns the queue is empty without a call that
// finds nothing. Returns how many were received, or -1 with the socket error
// set when the first receive failed; a datagram that did not fit has length
// -1. `*more` says whether more may be waiting: false only when the call could
// have taken a second datagram and none was there.
int receive_pair(Handle h, Datagram* pair, bool* more);
// The portable form: one datagram through io().recv_from, a datagram too long
// failing with message_size_error().
int receive_pair_each(Handle h, Datagram* pair, bool* more);

// A counted array of handles for the readiness wait: keeps the order in which
// handles were added, ignores duplicates, never grows on its own.
struct HandleSet {
    std::uint32_t count = 0;
    std::uint32_t capacity = 0;
    Handle* handles = nullptr;
};
// Waits until one of the handles is ready or the limit passes, then reduces
// each set (any may be null) to its ready handles, keeping their order.
// Returns the number of ready handles, 0 on time-out, -1 on failure.
int wait_ready(HandleSet* read, HandleSet* write, HandleSet* except, Handle maxHandle, long seconds,
               long microseconds);

// A readiness watcher that keeps what each handle is watched for from one wait
// to the next, so a wait costs in proportion to the handles that are ready
// rather than to all watched ones (epoll on Linux). watcher_create returns null
// where the platform has none, and when the environment variable RAVLIN_WAIT
// is "poll" (to run the poll loop on wait_ready alone); the caller then uses
// wait_ready.
struct Watcher;
inline constexpr unsigned kWatchRead = 1;   // readable, and urgent data (except)
inline constexpr unsigned kWatchWrite = 2;  // writable
struct Readiness {
    Handle handle;
    bool read;    // as wait_ready's read set: data, an error or a hang-up
    bool write;   // as its write set
    bool except;  // urgent data, already discarded as wait_ready does
};
Watcher* watcher_create();
void watcher_destroy(Watcher* watcher);
// Changes what `h` is watched for from `was` to `interest` (0: not watched,
// so not even its errors or hang-up end a wait). False on failure.
bool watcher_set(Watcher* watcher, Handle h, unsigned was, unsigned interest);
// Waits as wait_ready does, then writes up to `capacity` ready handles into
// `ready`, in no particular order. Returns their number, 0 on time-out, -1 on failure.
int watcher_wait(Watcher* watcher, Readiness* ready, int capacity, long seconds, long microseconds);
// A descriptor that is readable while a wait would find a handle ready.
int watcher_descriptor(const Watcher* watcher);
// Keeps that descriptor readable while `on`, for work that no handle shows
// (watcher_wait itself then ends at once but lists nothing for it). False
// where the platform cannot.
bool watcher_signal(Watcher* watcher, bool on);

// The addresses of a host name or numeric address, with `port` (host order), in
// the resolver's order and without repeats, mapped ones as IPv4; IPv4 ones only
// unless `ipv6`.
// Returns 0, or the resolver's failure as 11001 (not found), 11002 (try again),
// 11003 (no recovery) or 11004 (no data).
int resolve(const char* host, std::uint16_t port, bool ipv6, std::vector<Address>* addresses);

// Monotonic counter and the length of one tick in seconds.
std::int64_t counter();
double tick_seconds();

// Diagnostics: the debug-output channel (one whole text per call), a modal
// OK/Cancel alert (true for OK), and a breakpoint trap for a debugger.
void debug_write(const char* text);
bool alert_ok_cancel(const char* text, const char* caption);
void breakpoint();

}  // namespace ravlin::platform

#endif
