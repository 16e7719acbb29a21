// Ravlin's transport next to plain sockets doing the same work over 127.0.0.1:
// TCP one-way throughput of framed messages, TCP ping-pong round trips and the
// UDP datagram rate. Each case runs once each way in one process, one sender
// thread and one receiver thread, and prints a table with the ratios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <ravlin/ravlin.h>

namespace {

using Clock = std::chrono::steady_clock;

// Runs each workload once through a RavlinPair and once through raw sockets, and main passes the
// two figures to row. A case builds its connected pair before the clock starts, gives one end to a
// second thread that receives or echoes, drives the other end from the calling thread, and joins
// before its pair is torn down. In the Ravlin one-way and plain UDP cases an atomic count of
// arrivals decides when both threads stop and how far a UDP sender may run ahead. Those cases also
// overwrite g_lost, so its value must be read before the next one runs.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every case ends by this time even if messages were lost (only UDP can lose any).
constexpr double kCaseSeconds = 20.0;
// Checked between calls that may wait, so a case can run past the limit by the length of one such
// wait.
bool expired(Clock::time_point start) {
    return seconds_since(start) > kCaseSeconds;
}

// Datagrams that never arrived in the last UDP case, for the table's note.
long g_lost = 0;

// Limits that let a queue hold a good batch of small messages.
constexpr unsigned kMaxMessageSize = 1400;
constexpr unsigned kQueueSize = 60000;
constexpr unsigned kMaxMessageCount = 1000;
// UDP senders keep at most this many datagrams unreceived, so neither side drops any.
constexpr long kUdpWindow = 200;
// The plain UDP receiver gets the receive buffer Ravlin's accepting manager sets.
constexpr int kUdpReceiveBuffer = 7 * static_cast<int>(kQueueSize);

// Asks the kernel for an unused loopback port by binding and reading back the choice. Returns 0 if
// either step fails. The number is held just while the socket is open, so callers should bind it
// soon after.
unsigned short free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialising leaves sin_port at 0, which tells bind to pick a port itself.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    unsigned short port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(s);
    return port;
}

// ---- Ravlin ----------------------------------------------------------------

struct RavlinPair {
    ISocketManager* server = nullptr;
    ISocketManager* client = nullptr;
    ISocket* connected = nullptr;  // the client's socket
    ISocket* accepted = nullptr;   // the server's socket

    // Brings both ends up on the calling thread. On return the pair is ready for one thread per
    // manager.
    explicit RavlinPair(bool reliable) {
        RavlinSettings s;
        s.reliable = reliable;
        s.debug = false;
        s.maxMessageSize = kMaxMessageSize;
        s.queueSize = kQueueSize;
        s.maxMessageCount = kMaxMessageCount;
        // Copied before accepting and port are set, so the client shares the limits but does not
        // listen.
        RavlinSettings c = s;
        s.accepting = true;
        s.port = free_port();
        server = CreateRavlin(&s);
        client = CreateRavlin(&c);
        client->connect("127.0.0.1", s.port, &connected);
        ISocket* array[1];
        // The two managers have to be polled in turn, because one thread plays both sides and each
        // needs the other's traffic to progress. The loop gives up after 1000 rounds.
        for (int i = 0; i < 1000 && accepted == nullptr; ++i) {
            client->poll(0.001, array, 1);
            server->poll(0.001, array, 1);
            server->accept(&accepted, 1);
        }
        char answer[1];
        if (!reliable) {  // takes the admission answer off the client's queue
            for (int i = 0; i < 1000 && connected->get_message(answer, 1) < 0; ++i) {
                client->poll(0.001, array, 1);
            }
        }
    }
    // Sockets go before the managers they came from, the order a Ravlin host has to keep.
    ~RavlinPair() {
        delete connected;
        delete accepted;
        client->dispose();
        server->dispose();
    }
};

// The receiver takes messages until `count` arrived; the sender keeps its queue
// full. Each side polls with room for one active socket, so poll returns as soon
// as its one peer had activity. The UDP receiver leaves room for more: its read
// handler stops at a full array, which would end a call after one datagram.
double ravlin_one_way(bool reliable, unsigned size, long count) {
    // Connected before the clock is read, so setup is not part of the rate.
    RavlinPair p(reliable);
    // Written by the receiver thread and read by the sender, which uses it for both its window and
    // its stop condition.
    std::atomic<long> received{0};
    std::vector<char> message(size, 'm');
    auto start = Clock::now();
    // From here to the join, the server manager and accepted socket belong to this thread, and the
    // client side to the caller.
    std::thread receiver([&] {
        std::vector<char> in(kMaxMessageSize);
        ISocket* array[64];
        const int room = reliable ? 1 : 64;
        while (received < count && !expired(start)) {
            p.server->poll(reliable ? 0.01 : 0.0002, array, room);
            // Drains everything queued before polling again; a negative result means the queue is
            // empty, while a length of 0 would still count.
            for (int n; (n = p.accepted->get_message(in.data(), kMaxMessageSize)) >= 0;) ++received;
        }
    });
    long sent = 0;
    ISocket* array[1];
    // Keeps going after the last message is queued, since polling is what moves queued data out.
    // If a datagram is lost, received never reaches count and the time limit ends the loop.
    while (received < count && !expired(start)) {
        // With 1000 datagrams received, UDP may have sent up to 1200. For TCP the window equals
        // count, so a full queue is what holds the sender back.
        long window = reliable ? count : received + kUdpWindow;
        while (sent < count && sent < window &&
               p.connected->put_message(message.data(), size) >= 0) {
            ++sent;
        }
        p.client->poll(0.0002, array, 1);
    }
    receiver.join();
    g_lost = count - received;
    return received / seconds_since(start);
}

// Mean round trip of one message, in microseconds.
double ravlin_round_trip(unsigned size, long trips) {
    RavlinPair p(true);
    std::vector<char> message(size, 'p');
    std::thread echo([&] {
        std::vector<char> in(kMaxMessageSize);
        ISocket* array[1];
        auto start = Clock::now();
        for (long done = 0; done < trips && !expired(start);) {
            p.server->poll(0.1, array, 1);
            for (int n; (n = p.accepted->get_message(in.data(), kMaxMessageSize)) >= 0; ++done) {
                // This queues the reply; it leaves during a later poll, which is why one more poll
                // follows the loop.
                p.accepted->put_message(in.data(), static_cast<unsigned>(n));
            }
        }
        p.server->poll(0.01, array, 1);  // the last reply leaves
    });
    std::vector<char> in(kMaxMessageSize);
    ISocket* array[1];
    auto start = Clock::now();
    for (long i = 0; i < trips && !expired(start); ++i) {
        p.connected->put_message(message.data(), size);
        // The first get_message normally finds nothing, and the poll then sends the request and
        // waits for the reply. Looping covers polls that return without one.
        while (p.connected->get_message(in.data(), kMaxMessageSize) < 0 && !expired(start)) {
            p.client->poll(0.1, array, 1);
        }
    }
    // Taken before the join so the echo thread's closing poll is not counted.
    double took = seconds_since(start);
    echo.join();
    return took / trips * 1e6;
}

// ---- Plain sockets ---------------------------------------------------------

struct PlainTcp {
    int client = -1;
    int server = -1;
    PlainTcp() {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        ::listen(listener, 1);
        // Connecting before accept works on one thread because the kernel completes the handshake
        // against the listen backlog.
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        // Disables Nagle's algorithm at both ends, so a small frame is not held back waiting for
        // an acknowledgement.
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~PlainTcp() {
        ::close(client);
        ::close(server);
    }
};

// Repeats because send may take just part of the data. An error ends it without telling the
// caller; MSG_NOSIGNAL turns a closed peer into such an error instead of a SIGPIPE.
void send_all(int s, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(s, data, size, MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads framed messages, copying each out as a host would; calls `each` per message.
class FrameReader {
  public:
    explicit FrameReader(int s) : s_(s), buffer_(65536) {}
    template <typename Each>
    bool read(Each each) {
        // Does one recv per call, appended after the bytes left from the last one. A frame with
        // its prefix must fit the 65536-byte buffer; the largest used here is 1026.
        ssize_t n = ::recv(s_, buffer_.data() + have_, buffer_.size() - have_, 0);
        if (n <= 0) return false;
        have_ += static_cast<std::size_t>(n);
        std::size_t at = 0;
        while (have_ - at >= 2) {
            // The length prefix is big-endian: bytes 4 and 0 give 4 * 256 + 0 = 1024.
            std::size_t len = buffer_[at] * 256u + buffer_[at + 1];
            // An incomplete frame stays for the next call. With 80 bytes of 32-byte messages, two
            // 34-byte frames are delivered and 12 bytes remain.
            if (have_ - at < 2 + len) break;
            std::memcpy(message_, &buffer_[at + 2], len);
            each(message_, len);
            at += 2 + len;
        }
        // Moves the remainder to the front so the next recv has room; memmove, because the two
        // ranges can overlap.
        std::memmove(buffer_.data(), buffer_.data() + at, have_ - at);
        have_ -= at;
        // True means bytes arrived, not that a message was completed, so callers count in the
        // callback.
        return true;
    }

  private:
    int s_;
    std::vector<unsigned char> buffer_;
    // Bytes at the front of buffer_ not yet delivered as messages.
    std::size_t have_ = 0;
    unsigned char message_[65536];
};

// Builds the stream FrameReader parses: a two-byte big-endian length, then the payload. The size
// must fit 16 bits.
std::vector<unsigned char> frames(unsigned size, long count) {
    std::vector<unsigned char> out;
    for (long i = 0; i < count; ++i) {
        out.push_back(static_cast<unsigned char>(size >> 8));
        out.push_back(static_cast<unsigned char>(size & 0xFF));
        out.insert(out.end(), size, 'm');
    }
    return out;
}

double plain_tcp_one_way(unsigned size, long count) {
    PlainTcp p;
    // As many frames per send as Ravlin stages at most.
    long batch = kQueueSize / (size + 2);
    // Built once and reused for each send. At 32 bytes that is 60000 / 34 = 1764 frames; at 1024
    // bytes, 60000 / 1026 = 58.
    std::vector<unsigned char> chunk = frames(size, batch);
    auto start = Clock::now();
    std::thread receiver([&] {
        FrameReader reader(p.server);
        long received = 0;
        while (received < count &&
               reader.read([&](const unsigned char*, std::size_t) { ++received; })) {
        }
    });
    for (long sent = 0; sent < count; sent += batch) {
        // Trims the last send to whole frames still owed: 500000 messages in batches of 1764 end
        // with one of 788.
        long n = std::min(batch, count - sent);
        send_all(p.client, chunk.data(), static_cast<std::size_t>(n) * (size + 2));
    }
    // The clock is read after this, so the rate covers delivery and not just handing data to the
    // kernel.
    receiver.join();
    return count / seconds_since(start);
}

double plain_tcp_round_trip(unsigned size, long trips) {
    PlainTcp p;
    std::vector<unsigned char> frame = frames(size, 1);
    std::thread echo([&] {
        FrameReader reader(p.server);
        std::vector<unsigned char> out(65538);
        for (long done = 0; done < trips;) {
            reader.read([&](const unsigned char* m, std::size_t len) {
                out[0] = static_cast<unsigned char>(len >> 8);
                out[1] = static_cast<unsigned char>(len & 0xFF);
                std::memcpy(out.data() + 2, m, len);
                send_all(p.server, out.data(), len + 2);
                ++done;
            });
        }
    });
    FrameReader reader(p.client);
    auto start = Clock::now();
    for (long i = 0; i < trips; ++i) {
        send_all(p.client, frame.data(), frame.size());
        bool got = false;
        while (!got) reader.read([&](const unsigned char*, std::size_t) { got = true; });
    }
    double took = seconds_since(start);
    echo.join();
    return took / trips * 1e6;
}

double plain_udp_rate(unsigned size, long count) {
    int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&a), &len);
    // A 100 ms receive timeout lets the reader recheck the time limit; without it, a lost final
    // datagram would leave recvfrom blocked and the join waiting.
    timeval limit{0, 100000};
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &kUdpReceiveBuffer, sizeof kUdpReceiveBuffer);
    std::atomic<long> received{0};
    std::vector<char> message(size, 'u');
    auto start = Clock::now();
    std::thread reader([&] {
        char in[65536];
        sockaddr_in from{};
        while (received < count && !expired(start)) {
            socklen_t fromLen = sizeof from;
            if (::recvfrom(receiver, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from),
                           &fromLen) >= 0) {
                ++received;
            }
        }
    });
    for (long sent = 0; received < count && !expired(start);) {
        if (sent < count && sent < received + kUdpWindow) {
            ::sendto(sender, message.data(), size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ++sent;
        } else {
            // The window is full or everything is sent, so the processor is offered to the reader
            // while waiting for its count to move.
            std::this_thread::yield();
        }
    }
    reader.join();
    ::close(sender);
    ::close(receiver);
    g_lost = count - received;
    return received / seconds_since(start);
}

// ---- The table -------------------------------------------------------------

void row(const char* name, const char* unit, double ravlin, double plain) {
    std::printf("%-30s %14.1f %14.1f  %-10s %7.2f\n", name, ravlin, plain, unit, ravlin / plain);
    // Flushed per row so results show as cases finish, even when output goes to a pipe.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // A smaller count for a quick look: transport_bench quick
    const bool quick = argc > 1 && std::strcmp(argv[1], "quick") == 0;
    const long many = quick ? 50000 : 500000;
    const long trips = quick ? 2000 : 20000;
    const long datagrams = quick ? 20000 : 200000;

    std::printf("Ravlin transport next to plain sockets over 127.0.0.1 (%s run)\n",
                quick ? "quick" : "full");
    std::printf("limits: maxMessageSize %u, queueSize %u, maxMessageCount %u\n", kMaxMessageSize,
                kQueueSize, kMaxMessageCount);
    std::printf(
        "ratio = Ravlin / plain (rates: higher is better; round trip: lower is better)\n\n");
    std::printf("%-30s %14s %14s  %-10s %7s\n", "case", "Ravlin", "plain", "unit", "ratio");
    row("TCP one-way, 32 B", "msg/s", ravlin_one_way(true, 32, many), plain_tcp_one_way(32, many));
    row("TCP one-way, 1024 B", "msg/s", ravlin_one_way(true, 1024, many / 4),
        plain_tcp_one_way(1024, many / 4));
    row("TCP ping-pong, 32 B", "us/trip", ravlin_round_trip(32, trips),
        plain_tcp_round_trip(32, trips));
    // The UDP cases run as separate statements, unlike the TCP ones, because the order of
    // evaluating arguments is unspecified and the first g_lost must be saved before the second
    // case replaces it.
    double ravlinUdp = ravlin_one_way(false, 32, datagrams);
    long ravlinLost = g_lost;
    double plainUdp = plain_udp_rate(32, datagrams);
    row("UDP datagrams, 32 B", "msg/s", ravlinUdp, plainUdp);
    if (ravlinLost + g_lost > 0) {
        std::printf("  (datagrams lost: Ravlin %ld, plain %ld)\n", ravlinLost, g_lost);
    }
    return 0;
}
