// The platform layer on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform.h"

namespace ravlin::platform {
namespace {

// errno values and the Windows socket numbers of like meaning. The error
// table of the library is written in the Windows numbers; those from 10004 up
// never collide with errno values, which stay below 10000.
//
//   errno                       number  meaning
//   EINTR                       10004   interrupted call
//   EBADF                       6       invalid handle
//   ENOMEM                      8       not enough memory
//   EACCES, EPERM               10013   access denied
//   EFAULT                      10014   bad pointer
//   EINVAL                      10022   invalid argument
//   EMFILE, ENFILE              10024   too many open sockets
//   EWOULDBLOCK/EAGAIN          10035   would block
//   EINPROGRESS                 10036   operation in progress
//   EALREADY                    10037   operation already in progress
//   ENOTSOCK                    10038   not a socket
//   EDESTADDRREQ                10039   destination address required
//   EMSGSIZE                    10040   message too long
//   EPROTOTYPE                  10041   wrong protocol type
//   ENOPROTOOPT                 10042   bad protocol option
//   EPROTONOSUPPORT             10043   protocol not supported
//   ESOCKTNOSUPPORT             10044   socket type not supported
//   EOPNOTSUPP                  10045   operation not supported
//   EPFNOSUPPORT                10046   protocol family not supported
//   EAFNOSUPPORT                10047   address family not supported
//   EADDRINUSE                  10048   address in use
//   EADDRNOTAVAIL               10049   address not available
//   ENETDOWN                    10050   network down
//   ENETUNREACH                 10051   network unreachable
//   ENETRESET                   10052   network reset
//   ECONNABORTED                10053   connection aborted
//   ECONNRESET, EPIPE           10054   connection reset by peer
//   ENOBUFS                     10055   no buffer space
//   EISCONN                     10056   already connected
//   ENOTCONN                    10057   not connected
//   ESHUTDOWN                   10058   socket shut down
//   ETIMEDOUT                   10060   timed out
//   ECONNREFUSED                10061   connection refused
//   EHOSTDOWN                   10064   host down
//   EHOSTUNREACH                10065   host unreachable
//   ECANCELED                   995     operation aborted
// Any other errno value is unknown to the table.
struct ErrnoRow {
    int posix;
    int windows;
};
constexpr ErrnoRow kErrnoRows[] = {
    {EINTR, 10004},
    {EBADF, 6},
    {ENOMEM, 8},
    {EACCES, 10013},
    {EPERM, 10013},
    {EFAULT, 10014},
    {EINVAL, 10022},
    {EMFILE, 10024},
    {ENFILE, 10024},
    {EWOULDBLOCK, 10035},
    {EAGAIN, 10035},
    {EINPROGRESS, 10036},
    {EALREADY, 10037},
    {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},
    {ENETUNREACH, 10051},
    {ENETRESET, 10052},
    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},
    {EPIPE, 10054},
    {ENOBUFS, 10055},
    {EISCONN, 10056},
    {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},
    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},
    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},
    {ECANCELED, 995},
};

// The resolver's results in the numbers of the Windows socket layer.
constexpr int kHostNotFound = 11001;
constexpr int kTryAgain = 11002;
constexpr int kNoRecovery = 11003;
constexpr int kNoData = 11004;

int fd(Handle h) {
    return static_cast<int>(h);
}

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer).
[[maybe_unused]] const char* strerror_result(int result, const char* buffer) {
    return result == 0 ? buffer : "";
}
[[maybe_unused]] const char* strerror_result(const char* result, const char*) {
    return result;
}

bool set_int_option(Handle h, int level, int name, int value) {
    return ::setsockopt(fd(h), level, name, &value, sizeof value) == 0;
}

long posix_send(Handle h, const void* data, std::size_t size) {
    return static_cast<long>(::send(fd(h), data, size, MSG_NOSIGNAL));
}

long posix_recv(Handle h, void* data, std::size_t size) {
    return static_cast<long>(::recv(fd(h), data, size, 0));
}

long posix_send_to(Handle h, const void* data, std::size_t size, const Address& to) {
    return static_cast<long>(::sendto(fd(h), data, size, MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&to),
                                      static_cast<socklen_t>(address_length(to))));
}

long posix_recv_from(Handle h, void* data, std::size_t size, Address* from) {
    socklen_t len = sizeof *from;
    // MSG_TRUNC makes the call return the datagram's real length, so a datagram
    // that did not fit is seen and refused rather than delivered cut short.
    ssize_t n = ::recvfrom(fd(h), data, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(from), &len);
    if (n > static_cast<ssize_t>(size)) {
        errno = EMSGSIZE;
        return -1;
    }
    return static_cast<long>(n);
}

// A TCP urgent byte keeps its socket exceptional until it is read out of band,
// so every later wait would end at once and report it again: a busy loop any
// peer can cause. Reading it here makes one report per urgent byte; the byte
// carries nothing for Ravlin, and the stream reads on past it.
void discard_urgent(const HandleSet* except) {
    if (except == nullptr) return;
    const int saved = errno;
    for (std::uint32_t i = 0; i < except->count; ++i) {
        char urgent;
        ::recv(fd(except->handles[i]), &urgent, 1, MSG_OOB | MSG_DONTWAIT);
    }
    errno = saved;
}

Handle posix_open(bool stream, int family) {
    int s = ::socket(family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    return s < 0 ? kNoHandle : static_cast<Handle>(s);
}

constexpr Io kRealIo = {posix_send,      posix_recv, posix_send_to,
                        posix_recv_from, posix_open, platform::accept};
Io g_io = kRealIo;

}  // namespace

int last_socket_error() {
    return errno;
}

void set_last_socket_error(int systemError) {
    errno = systemError;
}

int native_error(int canonicalError) {
    for (const ErrnoRow& row : kErrnoRows) {
        if (row.windows == canonicalError) return row.posix;
    }
    return canonicalError;
}

int canonical_error(int systemError) {
    if (systemError >= 10000) return systemError;
    for (const ErrnoRow& row : kErrnoRows) {
        if (row.posix == systemError) return row.windows;
    }
    return 0;  // unknown to the table
}

bool is_would_block(int systemError) {
    return canonical_error(systemError) == 10035;
}
int invalid_argument_error() {
    return EINVAL;
}
int message_size_error() {
    return EMSGSIZE;
}

void system_message(int systemError, char* text, std::size_t size) {
    if (size == 0) return;
    int posix = systemError;
    switch (systemError) {
        case kHostNotFound:
            std::snprintf(text, size, "%s", gai_strerror(EAI_NONAME));
            return;
        case kTryAgain:
            std::snprintf(text, size, "%s", gai_strerror(EAI_AGAIN));
            return;
        case kNoRecovery:
            std::snprintf(text, size, "%s", gai_strerror(EAI_FAIL));
            return;
#ifdef EAI_NODATA
        case kNoData:
            std::snprintf(text, size, "%s", gai_strerror(EAI_NODATA));
            return;
#else
        case kNoData:
            std::snprintf(text, size, "%s", gai_strerror(EAI_NONAME));
            return;
#endif
        default:
            break;
    }
    if (systemError >= 10000) {
        // A Windows socket number: describe it with the errno of like meaning.
        for (const ErrnoRow& row : kErrnoRows) {
            if (row.windows == systemError) {
                posix = row.posix;
                break;
            }
        }
    }
    char buffer[2048] = {0};
    const char* message = strerror_result(strerror_r(posix, buffer, sizeof buffer), buffer);
    std::snprintf(text, size, "%s", message);
}

bool start_socket_layer() {
    return true;
}

Handle socket_create(bool stream, int family) {
    return g_io.open(stream, family);
}

bool set_dual_stack(Handle h) {
    return set_int_option(h, IPPROTO_IPV6, IPV6_V6ONLY, 0);
}

// A listening TCP socket may take its port again while connections of an
// earlier one linger. A datagram socket is left without the option: on UDP it
// lets sockets share a port, so a second manager could bind a port in use, or
// be handed one for port 0, and take the other's datagrams.
bool set_reuse_address(Handle h) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(h, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM) return true;
    return set_int_option(h, SOL_SOCKET, SO_REUSEADDR, 1);
}

bool set_buffer_size(Handle h, bool send, int bytes) {
    return set_int_option(h, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, bytes);
}

bool set_no_delay(Handle h) {
    return set_int_option(h, IPPROTO_TCP, TCP_NODELAY, 1);
}

bool set_non_blocking(Handle h) {
    int flags = ::fcntl(fd(h), F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd(h), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool pending_error(Handle h, int* error) {
    socklen_t len = sizeof *error;
    return ::getsockopt(fd(h), SOL_SOCKET, SO_ERROR, error, &len) == 0 && len == sizeof *error;
}

#ifdef __linux__
namespace {

// The C library's tcp_info ends at tcpi_total_retrans; the kernel's goes on,
// and fills as much as the caller asks for and it has.
struct KernelTcpInfo {
    struct tcp_info base;
    std::uint64_t pacingRate;
    std::uint64_t maxPacingRate;
    std::uint64_t bytesAcked;
    std::uint64_t bytesReceived;
    std::uint32_t segsOut;
    std::uint32_t segsIn;
    std::uint32_t notsentBytes;
    std::uint32_t minRtt;
    std::uint32_t dataSegsIn;
    std::uint32_t dataSegsOut;
};
static_assert(offsetof(KernelTcpInfo, pacingRate) == 104, "the kernel's tcp_info layout");
static_assert(offsetof(KernelTcpInfo, dataSegsOut) == 156, "the kernel's tcp_info layout");

}  // namespace

bool tcp_figures(Handle h, TcpFigures* figures) {
    *figures = TcpFigures{};
    KernelTcpInfo info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd(h), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(KernelTcpInfo, pacingRate)) {
        return false;
    }
    const struct tcp_info& t = info.base;
    figures->roundTripTime = t.tcpi_rtt / 1e6;
    figures->roundTripVariance = t.tcpi_rttvar / 1e6;
    figures->packetsRetransmitted = t.tcpi_total_retrans;
    // Linux counts no losses apart from the retransmissions that repair them.
    figures->congestionWindow = static_cast<long long>(t.tcpi_snd_cwnd) * t.tcpi_snd_mss;
    figures->bytesInFlight = static_cast<long long>(t.tcpi_unacked) * t.tcpi_snd_mss;
    if (len >= offsetof(KernelTcpInfo, dataSegsOut) + sizeof info.dataSegsOut) {
        figures->packetsSent = info.dataSegsOut;
    }
    return true;
}
#else
bool tcp_figures(Handle, TcpFigures* figures) {
    *figures = TcpFigures{};
    return false;
}
#endif

bool bind(Handle h, const Address& address) {
    return ::bind(fd(h), reinterpret_cast<const sockaddr*>(&address),
                  static_cast<socklen_t>(address_length(address))) == 0;
}

bool listen(Handle h, int backlog) {
    return ::listen(fd(h), backlog) == 0;
}

int max_backlog() {
    // Linux holds its limit in somaxconn and cuts a longer backlog to it; other
    // systems cut to theirs the same way, so asking for the most is safe.
    int most = SOMAXCONN;
    if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        int value = 0;
        if (std::fscanf(f, "%d", &value) == 1 && value > most) most = value;
        std::fclose(f);
    }
    return most;
}

Handle accept(Handle h, Address* peer) {
    socklen_t len = sizeof *peer;
    int s = ::accept4(fd(h), reinterpret_cast<sockaddr*>(peer), &len, SOCK_CLOEXEC);
    return s < 0 ? kNoHandle : static_cast<Handle>(s);
}

int connect_start(Handle h, const Address& peer) {
    if (::connect(fd(h), reinterpret_cast<const sockaddr*>(&peer),
                  static_cast<socklen_t>(address_length(peer))) == 0) {
        return 1;
    }
    // An interrupted connect goes on in the background, as one under way does.
    return errno == EINPROGRESS || errno == EINTR ? 0 : -1;
}

bool shutdown_send(Handle h) {
    return ::shutdown(fd(h), SHUT_WR) == 0;
}

std::uint16_t local_port(Handle h) {
    Address address;
    socklen_t len = sizeof address;
    if (::getsockname(fd(h), reinterpret_cast<sockaddr*>(&address), &len) != 0) return 0;
    return ntohs(address.net_port());
}

void close(Handle h) {
    ::close(fd(h));
}

void find_hung_up(const Handle* handles, std::size_t count, bool* gone) {
    // Only a socket with something to read can have been closed or reset; a
    // peek then tells an end of stream (0) or a failure from bytes waiting.
    std::vector<pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i) fds[i] = pollfd{fd(handles[i]), POLLIN, 0};
    int r;
    do {
        r = ::poll(fds.data(), fds.size(), 0);
    } while (r < 0 && errno == EINTR);
    const int saved = errno;
    for (std::size_t i = 0; i < count; ++i) {
        gone[i] = false;
        if (r <= 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        char byte;
        long n = ::recv(fds[i].fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        gone[i] = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    errno = saved;
}

Io& io() {
    return g_io;
}
const Io& real_io() {
    return kRealIo;
}

namespace {

// The poll array of one wait, with each handle's entry found by indexing a table
// with the descriptor: descriptors are small numbers, and a hash or a search per
// handle costs more than the system call itself once thousands are watched. The
// arrays live as long as the thread, so a wait allocates only when they grow.
class PollTable {
  public:
    void clear() {
        for (const pollfd& p : fds_) {
            if (direct(static_cast<Handle>(p.fd))) slot_[static_cast<Handle>(p.fd)] = 0;
        }
        fds_.clear();
    }
    void add(Handle h, short events) {
        std::size_t e = entry(h);
        if (e == kNone) {
            fds_.push_back(pollfd{fd(h), 0, 0});
            e = fds_.size() - 1;
            if (direct(h)) {
                if (h >= slot_.size()) slot_.resize(static_cast<std::size_t>(h) + 1, 0);
                slot_[h] = static_cast<std::uint32_t>(e + 1);
            }
        }
        fds_[e].events |= events;
    }
    short revents(Handle h) const { return fds_[entry(h)].revents; }
    std::vector<pollfd>& fds() { return fds_; }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // Larger values (which no open descriptor has) are looked for one by one.
    static bool direct(Handle h) { return h < (1u << 20); }
    std::size_t entry(Handle h) const {
        if (direct(h)) return h < slot_.size() && slot_[h] != 0 ? slot_[h] - 1 : kNone;
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            if (fds_[i].fd == fd(h)) return i;
        }
        return kNone;
    }
    std::vector<pollfd> fds_;
    std::vector<std::uint32_t> slot_;  // descriptor -> entry + 1; 0 for none
};

}  // namespace

int wait_ready(HandleSet* read, HandleSet* write, HandleSet* except, Handle /*maxHandle*/,
               long seconds, long microseconds) {
    // poll(2) rather than select: a select set cannot hold descriptors of 1024 and above.
    thread_local PollTable table;
    table.clear();
    auto add = [](HandleSet* set, short events) {
        if (set == nullptr) return;
        for (std::uint32_t i = 0; i < set->count; ++i) table.add(set->handles[i], events);
    };
    add(read, POLLIN);
    add(except, POLLPRI);
    add(write, POLLOUT);

    std::vector<pollfd>& fds = table.fds();
    timespec limit{seconds < 0 ? 0 : seconds, (microseconds < 0 ? 0 : microseconds) * 1000};
    int r = ::ppoll(fds.data(), fds.size(), &limit, nullptr);
    if (r < 0) {
        if (errno != EINTR) return -1;
        r = 0;  // a signal ended the wait early: nothing is ready
        for (pollfd& p : fds) p.revents = 0;
    }
    // Errors and hang-ups count as readable and writable, as select reports them,
    // so the next receive or send sees the error or the close.
    auto reduce = [](HandleSet* set, short ready) {
        if (set == nullptr) return;
        std::uint32_t kept = 0;
        for (std::uint32_t i = 0; i < set->count; ++i) {
            const Handle h = set->handles[i];
            if (table.revents(h) & ready) set->handles[kept++] = h;
        }
        set->count = kept;
    };
    reduce(read, POLLIN | POLLERR | POLLHUP | POLLNVAL);
    reduce(write, POLLOUT | POLLERR | POLLHUP);
    reduce(except, POLLPRI);
    discard_urgent(except);
    return r;
}

#ifdef __linux__

// The epoll instance and the array its waits fill. Each entry carries the
// handle and what it is watched for, so a wait needs no table of its own.
struct Watcher {
    int epoll = -1;
    std::vector<epoll_event> events;
    int signal = -1;  // an eventfd, made when first needed, for watcher_signal
    bool signalled = false;
};

namespace {

std::uint32_t epoll_events(unsigned interest) {
    std::uint32_t events = 0;
    if (interest & kWatchRead) events |= EPOLLIN | EPOLLPRI;
    if (interest & kWatchWrite) events |= EPOLLOUT;
    return events;
}

}  // namespace

Watcher* watcher_create() {
    const char* wait = std::getenv("RAVLIN_WAIT");
    if (wait != nullptr && std::strcmp(wait, "poll") == 0) return nullptr;
    int e = ::epoll_create1(EPOLL_CLOEXEC);
    if (e < 0) return nullptr;
    auto* watcher = new Watcher;
    watcher->epoll = e;
    return watcher;
}

void watcher_destroy(Watcher* watcher) {
    if (watcher == nullptr) return;
    if (watcher->signal >= 0) ::close(watcher->signal);
    ::close(watcher->epoll);
    delete watcher;
}

bool watcher_set(Watcher* watcher, Handle h, unsigned was, unsigned interest) {
    if (was == interest) return true;
    epoll_event event{};
    event.events = epoll_events(interest);
    event.data.u64 = std::uint64_t{interest} << 32 | h;
    // A handle watched for nothing leaves the set: epoll reports errors and
    // hang-ups whatever is asked, which would end every wait at once.
    const int op = interest == 0 ? EPOLL_CTL_DEL : was == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    return ::epoll_ctl(watcher->epoll, op, fd(h), &event) == 0;
}

int watcher_wait(Watcher* watcher, Readiness* ready, int capacity, long seconds,
                 long microseconds) {
    if (capacity < 1) capacity = 1;
    if (watcher->events.size() < static_cast<std::size_t>(capacity))
        watcher->events.resize(static_cast<std::size_t>(capacity));
    timespec limit{seconds < 0 ? 0 : seconds, (microseconds < 0 ? 0 : microseconds) * 1000};
    int r = -1;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
    // Managers may wait on several threads; the kernel's answer is the same for all.
    static std::atomic<bool> hasPwait2{true};
    if (hasPwait2) {
        r = ::epoll_pwait2(watcher->epoll, watcher->events.data(), capacity, &limit, nullptr);
        if (r < 0 && errno == ENOSYS) hasPwait2 = false;
    }
    if (!hasPwait2)
#endif
    {
        // Whole milliseconds, rounded up so that a short wait does not become a busy one.
        long long ms =
            static_cast<long long>(limit.tv_sec) * 1000 + (limit.tv_nsec + 999999) / 1000000;
        r = ::epoll_wait(watcher->epoll, watcher->events.data(), capacity,
                         ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms));
    }
    if (r < 0) return errno == EINTR ? 0 : -1;
    int n = 0;
    for (int i = 0; i < r; ++i) {
        const epoll_event& e = watcher->events[static_cast<std::size_t>(i)];
        const auto interest = static_cast<unsigned>(e.data.u64 >> 32);
        const auto h = static_cast<Handle>(e.data.u64 & 0xFFFFFFFFu);
        // Errors and hang-ups count as readable and writable, as in wait_ready.
        Readiness& out = ready[n];
        out.handle = h;
        out.read = (interest & kWatchRead) && (e.events & (EPOLLIN | EPOLLERR | EPOLLHUP));
        out.write = (interest & kWatchWrite) && (e.events & (EPOLLOUT | EPOLLERR | EPOLLHUP));
        out.except = (interest & kWatchRead) && (e.events & EPOLLPRI);
        if (out.except) {
            Handle one[1] = {h};
            HandleSet set{1, 1, one};
            discard_urgent(&set);
        }
        if (out.read || out.write || out.except) ++n;
    }
    return n;
}

int watcher_descriptor(const Watcher* watcher) {
    return watcher == nullptr ? -1 : watcher->epoll;
}

bool watcher_signal(Watcher* watcher, bool on) {
    if (watcher == nullptr) return false;
    if (watcher->signalled == on) return true;
    if (watcher->signal < 0) {
        const int e = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (e < 0) return false;
        // Registered with no interest of ours, so watcher_wait lists nothing for it.
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = 0;
        if (::epoll_ctl(watcher->epoll, EPOLL_CTL_ADD, e, &event) != 0) {
            ::close(e);
            return false;
        }
        watcher->signal = e;
    }
    std::uint64_t count = 1;
    const long r = on ? ::write(watcher->signal, &count, sizeof count)
                      : ::read(watcher->signal, &count, sizeof count);
    if (r != static_cast<long>(sizeof count)) return false;
    watcher->signalled = on;
    return true;
}

#else

struct Watcher {};
Watcher* watcher_create() {
    return nullptr;
}
void watcher_destroy(Watcher*) {}
bool watcher_set(Watcher*, Handle, unsigned, unsigned) {
    return false;
}
int watcher_wait(Watcher*, Readiness*, int, long, long) {
    return -1;
}
int watcher_descriptor(const Watcher*) {
    return -1;
}
bool watcher_signal(Watcher*, bool) {
    return false;
}

#endif

int resolve(const char* host, std::uint16_t port, bool ipv6, std::vector<Address>* addresses) {
    addrinfo hints{};
    // Both families always: a mapped IPv6 address names an IPv4 peer.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* result = nullptr;
    int r = ::getaddrinfo(host, nullptr, &hints, &result);
    if (r != 0) {
        switch (r) {
            case EAI_AGAIN:
                return kTryAgain;
            case EAI_FAIL:
                return kNoRecovery;
#ifdef EAI_NODATA
            case EAI_NODATA:
                return kNoData;
#endif
            default:
                return kHostNotFound;
        }
    }
    addresses->clear();
    for (addrinfo* a = result; a != nullptr; a = a->ai_next) {
        add_resolved(a->ai_family, a->ai_addr, a->ai_addrlen, port, ipv6, addresses);
    }
    ::freeaddrinfo(result);
    return addresses->empty() ? kNoData : 0;
}

std::int64_t counter() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double tick_seconds() {
    return 1e-9;
}

void debug_write(const char* text) {
    // One write per text, so lines of several threads or processes never interleave.
    std::size_t len = std::strlen(text);
    ssize_t r;
    do {
        r = ::write(STDERR_FILENO, text, len);
    } while (r < 0 && errno == EINTR);
}

// There is no alert on POSIX: it counts as OK, so the trap is only reached after Cancel.
bool alert_ok_cancel(const char* /*text*/, const char* /*caption*/) {
    return true;
}

void breakpoint() {
    std::raise(SIGTRAP);
}

#ifdef __linux__
namespace {

// The most datagrams handed to one sendmmsg or recvmmsg.
constexpr int kBatchLimit = 64;
// A run sent as one buffer: at most this many datagrams and bytes (the
// system's own limits are 64 segments and one 64 KiB datagram).
constexpr int kSegmentsLimit = 64;
constexpr std::size_t kSegmentedBytesLimit = 65000;
constexpr int kUdpSegment = 103;  // UDP_SEGMENT and UDP_GRO of <linux/udp.h>
constexpr int kUdpGro = 104;
// Whether segmented sends are used: unknown until the first batch asks the
// system, which before 4.18 has no UDP_SEGMENT (and would send a run as one
// large datagram); off for good when a device cannot take them.
enum Segmenting { kUnknown, kOn, kOff };
std::atomic<int> g_segmenting{kUnknown};

bool segmenting(int socket) {
    int state = g_segmenting.load(std::memory_order_relaxed);
    if (state == kUnknown) {
        int size = 0;
        socklen_t length = sizeof size;
        state = ::getsockopt(socket, IPPROTO_UDP, kUdpSegment, &size, &length) == 0 ? kOn : kOff;
        g_segmenting.store(state, std::memory_order_relaxed);
    }
    return state == kOn;
}

bool same_address(const Address& a, const Address& b) {
    int n = address_length(a);
    return n == address_length(b) && std::memcmp(&a, &b, static_cast<std::size_t>(n)) == 0;
}

// The message headers of one batch: each points at its datagram's bytes and
// address, or, sending, at a run of datagrams that leave as one buffer.
struct MessageBatch {
    mmsghdr headers[kBatchLimit];
    iovec parts[kBatchLimit];
    int first[kBatchLimit];  // sending: the run of each header, from first[i]
    int runs[kBatchLimit];   // to first[i] + runs[i]
    alignas(cmsghdr) char control[kBatchLimit][CMSG_SPACE(sizeof(int))];

    void fill(Datagram* datagrams, int count, bool receiving) {
        for (int i = 0; i < count; ++i) {
            Datagram& d = datagrams[i];
            parts[i].iov_base = d.data;
            parts[i].iov_len = d.size;
            msghdr& m = headers[i].msg_hdr;
            m = msghdr{};
            m.msg_name = &d.address;
            m.msg_namelen =
                static_cast<socklen_t>(receiving ? sizeof d.address : address_length(d.address));
            m.msg_iov = &parts[i];
            m.msg_iovlen = 1;
            if (receiving) {
                m.msg_control = control[i];
                m.msg_controllen = sizeof control[i];
            }
            headers[i].msg_len = 0;
            first[i] = i;
            runs[i] = 1;
        }
    }

    // Sending: datagrams from `at` to `count` in runs, one header each. A run is datagrams of one
    // size to one address, the last of it no longer; it carries that size as UDP_SEGMENT.
    void fill_runs(Datagram* datagrams, int at, int count, bool inRuns, int* headerCount) {
        int h = 0;
        int i = at;
        while (i < count && h < kBatchLimit) {
            const Datagram& d = datagrams[i];
            int n = 1;
            std::size_t bytes = d.size;
            if (inRuns)
                while (i + n < count && n < kSegmentsLimit && n < kBatchLimit) {
                    const Datagram& next = datagrams[i + n];
                    if (next.size == 0 || next.size > d.size ||
                        bytes + next.size > kSegmentedBytesLimit ||
                        !same_address(next.address, d.address))
                        break;
                    bytes += next.size;
                    ++n;
                    if (next.size < d.size) break;  // a shorter one ends the run
                }
            msghdr& m = headers[h].msg_hdr;
            m = msghdr{};
            m.msg_name = const_cast<Address*>(&d.address);
            m.msg_namelen = static_cast<socklen_t>(address_length(d.address));
            m.msg_iov = &parts[i - at];
            m.msg_iovlen = static_cast<std::size_t>(n);
            for (int k = 0; k < n; ++k) {
                parts[i - at + k].iov_base = datagrams[i + k].data;
                parts[i - at + k].iov_len = datagrams[i + k].size;
            }
            if (n > 1) {
                m.msg_control = control[h];
                m.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
                cmsghdr* c = CMSG_FIRSTHDR(&m);
                c->cmsg_level = IPPROTO_UDP;
                c->cmsg_type = kUdpSegment;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                std::uint16_t segment = static_cast<std::uint16_t>(d.size);
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
            headers[h].msg_len = 0;
            first[h] = i;
            runs[h] = n;
            ++h;
            i += n;
        }
        *headerCount = h;
    }
};

}  // namespace

int send_batch(Handle h, Datagram* datagrams, int count, bool* blocked) {
    if (io().send_to != kRealIo.send_to) return send_batch_each(h, datagrams, count, blocked);
    for (int i = 0; i < count; ++i) datagrams[i].length = -1;
    MessageBatch batch;
    int sent = 0;
    int at = 0;
    bool inRuns = segmenting(fd(h));
    while (at < count) {
        int headers = 0;
        // At most kBatchLimit datagrams a call: the parts array has one slot each.
        batch.fill_runs(datagrams, at, std::min(count, at + kBatchLimit), inRuns, &headers);
        int r = ::sendmmsg(fd(h), batch.headers, static_cast<unsigned>(headers), MSG_NOSIGNAL);
        if (r < 0) {
            if (is_would_block(errno)) {
                *blocked = true;
                break;
            }
            if (batch.runs[0] > 1) {
                // The system took no run: the rest of this batch datagram by
                // datagram (a run above the route's MTU is refused so), and
                // every batch when the device cannot cut datagrams.
                if (errno == EIO || errno == EOPNOTSUPP || errno == ENOPROTOOPT)
                    g_segmenting.store(kOff, std::memory_order_relaxed);
                inRuns = false;
                continue;
            }
            ++at;  // the system refused this one: lost, as on the way
            continue;
        }
        for (int i = 0; i < r; ++i)
            for (int k = 0; k < batch.runs[i]; ++k) {
                Datagram& d = datagrams[batch.first[i] + k];
                d.length = static_cast<long>(d.size);
                ++sent;
            }
        if (r == 0) break;
        at = batch.first[r - 1] + batch.runs[r - 1];
    }
    return sent;
}

int receive_batch(Handle h, Datagram* datagrams, int count) {
    if (io().recv_from != kRealIo.recv_from) return receive_batch_each(h, datagrams, count);
    count = std::min(count, kBatchLimit);
    if (count <= 0) return 0;
    MessageBatch batch;
    batch.fill(datagrams, count, true);
    int r = ::recvmmsg(fd(h), batch.headers, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (r <= 0) return 0;
    for (int i = 0; i < r; ++i) {
        msghdr& m = batch.headers[i].msg_hdr;
        // A datagram that did not fit is refused rather than delivered cut short.
        bool cut = (m.msg_flags & MSG_TRUNC) != 0;
        datagrams[i].length = cut ? -1 : static_cast<long>(batch.headers[i].msg_len);
        datagrams[i].segment = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == kUdpGro) {
                int segment = 0;
                std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
                if (segment > 0) datagrams[i].segment = static_cast<std::size_t>(segment);
            }
    }
    return r;
}

int receive_pair(Handle h, Datagram* pair, bool* more) {
    if (io().recv_from != kRealIo.recv_from) return receive_pair_each(h, pair, more);
    MessageBatch batch;
    batch.fill(pair, 2, true);
    // MSG_TRUNC: a datagram that did not fit shows as such and is refused.
    int r = ::recvmmsg(fd(h), batch.headers, 2, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    *more = r == 2;
    if (r == 0) errno = EAGAIN;
    if (r <= 0) return -1;
    for (int i = 0; i < r; ++i) {
        bool cut = (batch.headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        pair[i].length = cut ? -1 : static_cast<long>(batch.headers[i].msg_len);
        pair[i].segment = 0;
    }
    return r;
}

bool set_coalesced_receive(Handle h) {
    int on = 1;
    return ::setsockopt(fd(h), IPPROTO_UDP, kUdpGro, &on, sizeof on) == 0;
}
#else
int send_batch(Handle h, Datagram* datagrams, int count, bool* blocked) {
    return send_batch_each(h, datagrams, count, blocked);
}

int receive_pair(Handle h, Datagram* pair, bool* more) {
    return receive_pair_each(h, pair, more);
}

int receive_batch(Handle h, Datagram* datagrams, int count) {
    return receive_batch_each(h, datagrams, count);
}

bool set_coalesced_receive(Handle) {
    return false;
}
#endif

}  // namespace ravlin::platform
