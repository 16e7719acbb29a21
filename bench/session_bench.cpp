// Sessions over UDP next to Ravlin's TCP over 127.0.0.1: one-way throughput
// of reliable messages of 32 and 1024 bytes, the sender keeping its queue
// full, and ping-pong round trips. One sender thread and one receiver thread
// per case; every case of the table runs in the same process, one after the
// other (the one-way cases in three alternating turns, giving the median), and
// prints the ratio sessions / TCP. `bench_session one sessions 32
// 400000` runs one one-way case alone (for profilers).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <ravlin/ravlin.h>

namespace {

using Clock = std::chrono::steady_clock;

// Measures each case on a fresh connected Pair, built the same way for both transports, so nothing
// carries over from one case to the next. The calling thread puts messages and polls the client
// manager, while a second thread polls the server manager and reads or echoes; once that thread
// runs, neither touches the other's manager. They share only an atomic counter or stop flag and
// the start time. The second thread is joined before the Pair is destroyed, an order that any new
// case has to keep.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Limits the measuring loops of a case, so a stalled connection ends the case rather than hanging
// the whole table.
constexpr double kCaseSeconds = 30.0;
// Both transports get the same three limits, so the ratios compare like with like. The receive
// buffers have this size too, which leaves room for the 1024-byte messages.
constexpr unsigned kMaxMessageSize = 1400;
constexpr unsigned kQueueSize = 60000;
constexpr unsigned kMaxMessageCount = 1000;

struct Pair {
    ISocketManager* server = nullptr;
    ISocketManager* client = nullptr;
    ISocket* connected = nullptr;
    ISocket* accepted = nullptr;

    // A pathSize of 0 leaves the library's own value in place; otherwise both ends are told before
    // they connect.
    explicit Pair(bool sessions, double pathSize = 0) {
        RavlinSettings s;
        s.debug = false;
        s.maxMessageSize = kMaxMessageSize;
        s.queueSize = kQueueSize;
        s.maxMessageCount = kMaxMessageCount;
        // Copied before accepting is set, so only the server is told to accept.
        RavlinSettings c = s;
        s.accepting = true;
        server = sessions ? CreateRavlinSessions(&s) : CreateRavlin(&s);
        client = sessions ? CreateRavlinSessions(&c) : CreateRavlin(&c);
        if (pathSize > 0) {
            SetRavlinOption(server, RO_sessionPathSize, pathSize);
            SetRavlinOption(client, RO_sessionPathSize, pathSize);
        }
        client->connect("127.0.0.1", GetRavlinLocalPort(server), &connected);
        ISocket* array[1];
        // Runs before any second thread exists, so one thread may poll both managers here.
        for (int i = 0; i < 2000 && accepted == nullptr; ++i) {
            client->poll(0.001, array, 1);
            server->poll(0.001, array, 1);
            server->accept(&accepted, 1);
        }
    }
    ~Pair() {
        delete connected;
        delete accepted;
        client->dispose();
        server->dispose();
    }
};

// Returns messages per second as seen by the receiver: 500,000 arriving in 2 s give 250,000.
double one_way(bool sessions, unsigned size, long count, double pathSize = 0) {
    Pair p(sessions, pathSize);
    std::atomic<long> received{0};
    std::vector<char> message(size, 'm');
    // Taken after the Pair is connected, so setting up the connection is not counted.
    auto start = Clock::now();
    std::thread receiver([&] {
        std::vector<char> in(kMaxMessageSize);
        ISocket* array[1];
        while (received < count && seconds_since(start) < kCaseSeconds) {
            p.server->poll(0.01, array, 1);
            // Empties the socket after each poll; a negative result means no message is left.
            for (int n; (n = p.accepted->get_message(in.data(), kMaxMessageSize)) >= 0;) ++received;
        }
    });
    long sent = 0;
    ISocket* array[1];
    // Goes on until the receiver has everything, not just until the last put: queued messages
    // still need the client polled to get out.
    while (received < count && seconds_since(start) < kCaseSeconds) {
        while (sent < count && p.connected->put_message(message.data(), size) >= 0) ++sent;
        // Reached when the queue refuses a message or all are put. The wait is short so that the
        // queue is topped up again soon.
        p.client->poll(0.0002, array, 1);
    }
    receiver.join();
    // Extra figures for sessions only, printed when this environment variable is set to anything.
    if (sessions && std::getenv("RAVLIN_BENCH_FIGURES") != nullptr) {
        RavlinSocketInfo i{};
        // The struct carries its own size, which must be filled in before the call.
        i.size = sizeof i;
        GetRavlinSocketInfo(p.connected, &i);
        std::printf("  sender: rtt %.6f s, packets %lld sent %lld lost, window %lld B\n",
                    i.roundTripTime, i.packetsSent, i.packetsLost, i.congestionWindow);
    }
    if (received < count)
        std::printf("  (only %ld of %ld arrived in time)\n", received.load(), count);
    return received / seconds_since(start);
}

// One message is under way at a time, so this measures delay, not throughput. Returns microseconds
// per trip: 20,000 trips in 1 s give 50.
double round_trip(bool sessions, unsigned size, long trips) {
    Pair p(sessions);
    std::vector<char> message(size, 'p');
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::vector<char> in(kMaxMessageSize);
        ISocket* array[1];
        // Polls with a short wait, so the thread notices the stop flag soon after it is set.
        while (!stop) {
            p.server->poll(0.001, array, 1);
            for (int n; (n = p.accepted->get_message(in.data(), kMaxMessageSize)) >= 0;)
                p.accepted->put_message(in.data(), static_cast<unsigned>(n));
        }
    });
    std::vector<char> in(kMaxMessageSize);
    ISocket* array[1];
    auto start = Clock::now();
    for (long i = 0; i < trips && seconds_since(start) < kCaseSeconds; ++i) {
        p.connected->put_message(message.data(), size);
        while (p.connected->get_message(in.data(), kMaxMessageSize) < 0 &&
               seconds_since(start) < kCaseSeconds)
            p.client->poll(0.001, array, 1);
    }
    // Taken before the echo thread is stopped, so the join is not part of the time.
    double took = seconds_since(start);
    stop = true;
    echo.join();
    return took / trips * 1e6;
}

void row(const char* name, const char* unit, double sessions, double tcp) {
    std::printf("%-28s %14.1f %14.1f  %-8s %7.2f\n", name, sessions, tcp, unit, sessions / tcp);
    // Flushed so that each row shows as soon as its case is done, even through a pipe.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // One case alone, for profilers: one <sessions|tcp> <size> <count> [path size].
    if (argc >= 5 && std::strcmp(argv[1], "one") == 0) {
        // Any word other than "sessions" selects TCP.
        const bool sessions = std::strcmp(argv[2], "sessions") == 0;
        const unsigned size = static_cast<unsigned>(std::atoi(argv[3]));
        const long count = std::atol(argv[4]);
        const double pathSize = argc > 5 ? std::atof(argv[5]) : 0;
        std::printf("%s, %u B: %.1f msg/s\n", sessions ? "sessions" : "TCP", size,
                    one_way(sessions, size, count, pathSize));
        return 0;
    }
    const bool quick = argc > 1 && std::strcmp(argv[1], "quick") == 0;
    const long many = quick ? 50000 : 500000;
    const long trips = quick ? 2000 : 20000;
    std::printf("Sessions over UDP next to Ravlin's TCP over 127.0.0.1 (%s run)\n",
                quick ? "quick" : "full");
    std::printf("limits: maxMessageSize %u, queueSize %u, maxMessageCount %u\n", kMaxMessageSize,
                kQueueSize, kMaxMessageCount);
    std::printf(
        "ratio = sessions / TCP (rates: higher is better; round trip: lower is better)\n\n");
    std::printf("%-28s %14s %14s  %-8s %7s\n", "case", "sessions", "TCP", "unit", "ratio");
    // The machine may be shared: sessions and TCP take turns, and each row
    // gives the median of its turns.
    const int turns = quick ? 1 : 3;
    // Takes a copy, so sorting leaves the caller's list alone. Three turns give index 1, the
    // middle one; a quick run has one turn and gives index 0.
    auto median_of_turns = [turns](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> s32v, t32v, s1kv, t1kv;
    for (int i = 0; i < turns; ++i) {
        s32v.push_back(one_way(true, 32, many));
        t32v.push_back(one_way(false, 32, many));
    }
    for (int i = 0; i < turns; ++i) {
        // A quarter of the messages, as each is 32 times larger: 125,000 of 1024 bytes are still
        // 128 MB, against 16 MB for 500,000 of 32 bytes.
        s1kv.push_back(one_way(true, 1024, many / 4));
        t1kv.push_back(one_way(false, 1024, many / 4));
    }
    double s32 = median_of_turns(s32v), t32 = median_of_turns(t32v);
    double s1k = median_of_turns(s1kv), t1k = median_of_turns(t1kv);
    row("reliable one-way, 32 B", "msg/s", s32, t32);
    row("reliable one-way, 1024 B", "msg/s", s1k, t1k);
    // Loopback carries datagrams of up to 64 KB: sessions told so fill them.
    double s32l = one_way(true, 32, many, 65535);
    // Set against the TCP median from above, since the path size is an option for sessions. The
    // larger path size is measured in a single run, not as a median.
    row("  same, path size 65535", "msg/s", s32l, t32);
    double s1kl = one_way(true, 1024, many / 4, 65535);
    row("  1024 B, path size 65535", "msg/s", s1kl, t1k);
    double sr = round_trip(true, 32, trips);
    double tr = round_trip(false, 32, trips);
    row("ping-pong, 32 B", "us/trip", sr, tr);
    return 0;
}
