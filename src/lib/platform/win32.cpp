// The platform layer on Windows, with Winsock 2.2.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
// winsock2.h comes first: windows.h and mswsock.h expect it.
#include <winsock2.h>

#include <mswsock.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform.h"

namespace ravlin::platform {
namespace {

// The resolver's results; Winsock's own numbers for them are these already.
constexpr int kHostNotFound = WSAHOST_NOT_FOUND;  // 11001
constexpr int kTryAgain = WSATRY_AGAIN;           // 11002
constexpr int kNoRecovery = WSANO_RECOVERY;       // 11003
constexpr int kNoData = WSANO_DATA;               // 11004
static_assert(kHostNotFound == 11001 && kTryAgain == 11002 && kNoRecovery == 11003 &&
              kNoData == 11004);
static_assert(WSAEWOULDBLOCK == 10035 && WSAEINVAL == 10022 && WSAEMSGSIZE == 10040);

SOCKET sock(Handle h) {
    return h == kNoHandle ? INVALID_SOCKET : static_cast<SOCKET>(h);
}

// Winsock hands out small kernel handle values, so they fit the 32-bit Handle.
Handle handle(SOCKET s) {
    return s == INVALID_SOCKET ? kNoHandle : static_cast<Handle>(s);
}

int clamp_size(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

bool set_int_option(Handle h, int level, int name, int value) {
    return ::setsockopt(sock(h), level, name, reinterpret_cast<const char*>(&value),
                        sizeof value) == 0;
}

// A socket must not leak into child processes the host starts.
void keep_from_children(SOCKET s) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

// Without this, an ICMP port-unreachable for an earlier datagram makes the next
// receive on the socket fail with WSAECONNRESET; on POSIX an unconnected datagram
// socket never sees such errors, and one peer gone must not disturb the others.
void ignore_datagram_resets(SOCKET s) {
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
               nullptr);
}

long win32_send(Handle h, const void* data, std::size_t size) {
    return ::send(sock(h), static_cast<const char*>(data), clamp_size(size), 0);
}

long win32_recv(Handle h, void* data, std::size_t size) {
    return ::recv(sock(h), static_cast<char*>(data), clamp_size(size), 0);
}

long win32_send_to(Handle h, const void* data, std::size_t size, const Address& to) {
    return ::sendto(sock(h), static_cast<const char*>(data), clamp_size(size), 0,
                    reinterpret_cast<const sockaddr*>(&to), address_length(to));
}

// A datagram longer than `size` already fails with WSAEMSGSIZE here.
long win32_recv_from(Handle h, void* data, std::size_t size, Address* from) {
    int len = sizeof *from;
    return ::recvfrom(sock(h), static_cast<char*>(data), clamp_size(size), 0,
                      reinterpret_cast<sockaddr*>(from), &len);
}

Handle win32_open(bool stream, int family) {
    SOCKET s =
        ::socket(family, stream ? SOCK_STREAM : SOCK_DGRAM, stream ? IPPROTO_TCP : IPPROTO_UDP);
    if (s == INVALID_SOCKET) return kNoHandle;
    keep_from_children(s);
    if (!stream) ignore_datagram_resets(s);
    return handle(s);
}

constexpr Io kRealIo = {win32_send,      win32_recv, win32_send_to,
                        win32_recv_from, win32_open, platform::accept};
Io g_io = kRealIo;

// select() reads an fd_set as a count followed by that many sockets, however
// many there are; FD_SETSIZE only sizes the declared type. A wide set is that
// layout over a vector of SOCKETs: element 0 holds the count, the handles follow.
static_assert(offsetof(fd_set, fd_count) == 0 && offsetof(fd_set, fd_array) == sizeof(SOCKET));

class WideSet {
  public:
    // Fills the set from `set`, or leaves it empty when `set` is null.
    void load(const HandleSet* set) {
        std::uint32_t n = set == nullptr ? 0 : set->count;
        slots_.assign(n + 1, 0);
        for (std::uint32_t i = 0; i < n; ++i) slots_[i + 1] = sock(set->handles[i]);
        get()->fd_count = n;
    }
    fd_set* get() { return reinterpret_cast<fd_set*>(slots_.data()); }
    u_int count() { return get()->fd_count; }

    // Reduces `set` to the handles select left in this set, in the order of `set`.
    void reduce(HandleSet* set) {
        if (set == nullptr) return;
        auto first = slots_.begin() + 1;
        auto last = first + count();
        std::sort(first, last);
        std::uint32_t kept = 0;
        for (std::uint32_t i = 0; i < set->count; ++i) {
            Handle h = set->handles[i];
            if (std::binary_search(first, last, sock(h))) set->handles[kept++] = h;
        }
        set->count = kept;
    }

  private:
    std::vector<SOCKET> slots_;
};

std::uint32_t count_of(const HandleSet* set) {
    return set == nullptr ? 0 : set->count;
}

}  // namespace

int last_socket_error() {
    return ::WSAGetLastError();
}

void set_last_socket_error(int systemError) {
    ::WSASetLastError(systemError);
}

// Winsock's numbers are the ones the error table is written in.
int canonical_error(int systemError) {
    return systemError;
}
int native_error(int canonicalError) {
    return canonicalError;
}

bool is_would_block(int systemError) {
    return systemError == WSAEWOULDBLOCK;
}
int invalid_argument_error() {
    return WSAEINVAL;
}
int message_size_error() {
    return WSAEMSGSIZE;
}

void system_message(int systemError, char* text, std::size_t size) {
    if (size == 0) return;
    char* message = nullptr;
    DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(systemError), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<char*>(&message), 0, nullptr);
    if (length == 0 || message == nullptr) {
        // The system message table has no text for every number a caller may pass.
        std::snprintf(text, size, "Unknown error %d", systemError);
        return;
    }
    std::snprintf(text, size, "%s", message);
    ::LocalFree(message);
}

bool start_socket_layer() {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    if (data.wVersion != MAKEWORD(2, 2)) {
        ::WSACleanup();
        return false;
    }
    return true;
}

Handle socket_create(bool stream, int family) {
    return g_io.open(stream, family);
}

// Winsock's IPv6 sockets start IPv6-only; turned off they take IPv4 peers as
// mapped addresses, which sends to them require as well.
bool set_dual_stack(Handle h) {
    return set_int_option(h, IPPROTO_IPV6, IPV6_V6ONLY, 0);
}

// SO_REUSEADDR on Windows would let another process bind the same port and
// take over its traffic; exclusive use keeps the port the manager's alone.
bool set_reuse_address(Handle h) {
    return set_int_option(h, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
}

bool set_buffer_size(Handle h, bool send, int bytes) {
    return set_int_option(h, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, bytes);
}

bool set_no_delay(Handle h) {
    return set_int_option(h, IPPROTO_TCP, TCP_NODELAY, 1);
}

bool set_non_blocking(Handle h) {
    u_long on = 1;
    return ::ioctlsocket(sock(h), FIONBIO, &on) == 0;
}

bool pending_error(Handle h, int* error) {
    int len = sizeof *error;
    return ::getsockopt(sock(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(error), &len) == 0 &&
           len == sizeof *error;
}

namespace {

// SIO_TCP_INFO (Windows 10 1703 and later) and its TCP_INFO_v0, declared here
// since the headers offer them only to programs that require that version.
constexpr DWORD kSioTcpInfo = IOC_INOUT | IOC_VENDOR | 39;
struct TcpInfoV0 {
    int state;
    ULONG mss;
    ULONG64 connectionTimeMs;
    BOOLEAN timestampsEnabled;
    ULONG rttUs;
    ULONG minRttUs;
    ULONG bytesInFlight;
    ULONG cwnd;
    ULONG sndWnd;
    ULONG rcvWnd;
    ULONG rcvBuf;
    ULONG64 bytesOut;
    ULONG64 bytesIn;
    ULONG bytesReordered;
    ULONG bytesRetrans;
    ULONG fastRetrans;
    ULONG dupAcksIn;
    ULONG timeoutEpisodes;
    UCHAR synRetrans;
};

}  // namespace

// Windows counts bytes, not segments, and gives no variation of the round trip.
bool tcp_figures(Handle h, TcpFigures* figures) {
    *figures = TcpFigures{};
    DWORD version = 0;
    TcpInfoV0 info{};
    DWORD got = 0;
    if (::WSAIoctl(sock(h), kSioTcpInfo, &version, sizeof version, &info, sizeof info, &got,
                   nullptr, nullptr) != 0 ||
        got < offsetof(TcpInfoV0, sndWnd)) {
        return false;
    }
    figures->roundTripTime = info.rttUs / 1e6;
    figures->congestionWindow = info.cwnd;
    figures->bytesInFlight = info.bytesInFlight;
    return true;
}

bool bind(Handle h, const Address& address) {
    return ::bind(sock(h), reinterpret_cast<const sockaddr*>(&address), address_length(address)) ==
           0;
}

bool listen(Handle h, int backlog) {
    return ::listen(sock(h), backlog) == 0;
}

int max_backlog() {
    return SOMAXCONN;  // Winsock's "as long as the provider allows"
}

Handle accept(Handle h, Address* peer) {
    int len = sizeof *peer;
    SOCKET s = ::accept(sock(h), reinterpret_cast<sockaddr*>(peer), &len);
    if (s != INVALID_SOCKET) keep_from_children(s);
    return handle(s);
}

int connect_start(Handle h, const Address& peer) {
    if (::connect(sock(h), reinterpret_cast<const sockaddr*>(&peer), address_length(peer)) == 0) {
        return 1;
    }
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

bool shutdown_send(Handle h) {
    return ::shutdown(sock(h), SD_SEND) == 0;
}

std::uint16_t local_port(Handle h) {
    Address address;
    int len = sizeof address;
    if (::getsockname(sock(h), reinterpret_cast<sockaddr*>(&address), &len) != 0) return 0;
    return ntohs(address.net_port());
}

void close(Handle h) {
    ::closesocket(sock(h));
}

void find_hung_up(const Handle* handles, std::size_t count, bool* gone) {
    // Peer sockets are non-blocking: a peek tells an end of stream (0) or a
    // failure from bytes waiting, or nothing to read yet.
    const int saved = ::WSAGetLastError();
    for (std::size_t i = 0; i < count; ++i) {
        char byte;
        int n = ::recv(sock(handles[i]), &byte, 1, MSG_PEEK);
        gone[i] = n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
    }
    ::WSASetLastError(saved);
}

Io& io() {
    return g_io;
}
const Io& real_io() {
    return kRealIo;
}

int wait_ready(HandleSet* read, HandleSet* write, HandleSet* except, Handle /*maxHandle*/,
               long seconds, long microseconds) {
    if (count_of(read) + count_of(write) + count_of(except) == 0) {
        // Winsock's select refuses three empty sets; waiting out the limit is
        // what select does elsewhere.
        long ms = std::max(0L, seconds) * 1000 + std::max(0L, microseconds) / 1000;
        ::Sleep(static_cast<DWORD>(ms));
        return 0;
    }
    // The scratch sets live as long as the thread, so a wait allocates only
    // when the number of watched handles grows.
    thread_local WideSet readable, writable, exceptional;
    readable.load(read);
    writable.load(write);
    exceptional.load(except);
    long total = std::max(0L, microseconds);
    timeval limit{std::max(0L, seconds) + total / 1000000, total % 1000000};
    int r = ::select(0, readable.count() ? readable.get() : nullptr,
                     writable.count() ? writable.get() : nullptr,
                     exceptional.count() ? exceptional.get() : nullptr, &limit);
    if (r == SOCKET_ERROR) return -1;
    readable.reduce(read);
    writable.reduce(write);
    exceptional.reduce(except);
    // An urgent byte keeps its socket exceptional until it is read out of band,
    // so every later wait would end at once; read and drop it. A socket that is
    // not connected is exceptional because its connect failed: a receive would
    // take the error that pending_error() is to report.
    const int saved = ::WSAGetLastError();
    for (std::uint32_t i = 0; except != nullptr && i < except->count; ++i) {
        sockaddr_storage peer;
        int length = sizeof peer;
        const SOCKET s = sock(except->handles[i]);
        if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        char urgent;
        ::recv(s, &urgent, 1, MSG_OOB);
    }
    ::WSASetLastError(saved);
    return r;
}

int resolve(const char* host, std::uint16_t port, bool ipv6, std::vector<Address>* addresses) {
    addrinfo hints{};
    // Both families always: a mapped IPv6 address names an IPv4 peer.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* result = nullptr;
    int r = ::getaddrinfo(host, nullptr, &hints, &result);
    if (r != 0) {
        switch (r) {
            case kTryAgain:
            case kNoRecovery:
            case kNoData:
                return r;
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
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double tick_seconds() {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return 1.0 / static_cast<double>(frequency.QuadPart);
}

void debug_write(const char* text) {
    ::OutputDebugStringA(text);
    // A host started from a console or with its output redirected (a CI log)
    // shows the lines there too; a window program has no standard error.
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(err, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

// A box that cannot be shown counts as OK, so the trap is only reached after Cancel.
bool alert_ok_cancel(const char* text, const char* caption) {
    return ::MessageBoxA(nullptr, text, caption, MB_OKCANCEL | MB_ICONERROR | MB_SETFOREGROUND) !=
           IDCANCEL;
}

void breakpoint() {
    ::DebugBreak();
}

// Winsock has no readiness set that outlives a wait: the poll loop uses wait_ready.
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

}  // namespace ravlin::platform
