// Senders that say hello and nothing more, against a UDP host with the default
// pending cap (1,024) and time-out (10 s), and how long a good client then
// waits to be admitted (its hello answered) and accepted. Rows: 1,100 hellos
// once against a host that does not accept for 5 s after the good client's
// connect; the same refilled with 1,100 new senders every second; and floods
// of new senders per second against a host that accepts at every poll.
#include <ravlin/ravlin.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "compare_posix.h"

namespace ravlin::bench {
namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// `count` new senders, each a new socket (a new address), one hello each, 20
// a millisecond, so that the host's receive buffer takes them all.
void hellos(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
        int fd = connect_loopback(SOCK_DGRAM, port);
        if (fd < 0) continue;
        ::send(fd, "", 0, MSG_DONTWAIT);
        ::close(fd);
        if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct Case {
    const char* what;
    int burst;           // new senders at each refill
    double refillEvery;  // seconds between refills; 0: once
    int rate;            // > 0: a steady flood of this many new senders a second instead
    double acceptAfter;  // the host accepts from this long after the good client's connect
};

struct Waited {
    double answered = -1;  // the good client's hello answered: it waits for accept
    double accepted = -1;  // the host accepted it
};

// Seconds from the good client's connect until it was admitted and accepted; -1: not within 15 s.
Waited run(const Case& c) {
    RavlinSettings s;
    s.reliable = false;
    s.accepting = true;
    s.debug = false;
    s.port = free_port(SOCK_DGRAM);
    ISocketManager* host = CreateRavlin(&s);
    RavlinSettings cs;
    cs.reliable = false;
    cs.accepting = false;
    cs.debug = false;
    ISocketManager* client = CreateRavlin(&cs);
    if (host == nullptr || client == nullptr) return {};
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        double next = now_seconds();
        while (!stop.load()) {
            if (c.rate > 0) {  // a share every millisecond, unpaced within it
                for (int i = 0; i < c.rate / 1000; ++i) {
                    int fd = connect_loopback(SOCK_DGRAM, s.port);
                    if (fd < 0) continue;
                    ::send(fd, "", 0, MSG_DONTWAIT);
                    ::close(fd);
                }
            } else if (now_seconds() >= next) {
                hellos(s.port, c.burst);
                if (c.refillEvery <= 0) break;
                next += c.refillEvery;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<ISocket*> active(64), held;
    auto turn = [&](bool accepting) {
        host->poll(0.005, active.data(), 64);
        client->poll(0.0, active.data(), 64);
        ISocket* fresh[256];
        int n = 0;
        while (accepting && (n = host->accept(fresh, 256)) > 0)
            held.insert(held.end(), fresh, fresh + n);
        // A host that accepts everything drops the senders that go silent; here it deletes
        // all but the good client, which it recognises by its message.
        unsigned char in[64];
        for (std::size_t i = 0; i < held.size();) {
            if (held[i]->get_message(in, sizeof in) == 4) return true;
            ++i;
        }
        if (held.size() > 4096) {
            for (ISocket* p : held) delete p;
            held.clear();
        }
        return false;
    };
    for (double end = now_seconds() + 1.0; now_seconds() < end;) turn(c.acceptAfter <= 0);
    ISocket* good = nullptr;
    const double start = now_seconds();
    client->connect("127.0.0.1", s.port, &good);
    Waited waited;
    char none[4];
    while (now_seconds() - start < 15.0) {
        if (waited.answered < 0 && good->get_message(none, sizeof none) == 0) {
            waited.answered = now_seconds() - start;
            good->put_message("good", 4);
        }
        if (turn(now_seconds() - start >= c.acceptAfter)) {
            waited.accepted = now_seconds() - start;
            break;
        }
    }
    stop = true;
    flood.join();
    for (ISocket* p : held) delete p;
    ISocket* left[256];
    for (int n; (n = host->accept(left, 256)) > 0;)
        for (int i = 0; i < n; ++i) delete left[i];
    delete good;
    client->dispose();
    host->dispose();
    return waited;
}

}  // namespace
}  // namespace ravlin::bench

int main() {
    using namespace ravlin::bench;
    raise_descriptor_limit();
    const Case cases[] = {
        {"1,100 hellos once; the host does not accept for 5 s", 1100, 0, 0, 5.0},
        {"1,100 new hellos every second; the host does not accept for 5 s", 1100, 1.0, 0, 5.0},
        {"50,000 new senders a second; the host accepts at every poll", 0, 0, 50000, 0},
        {"100,000 new senders a second; the host accepts at every poll", 0, 0, 100000, 0},
    };
    std::printf(
        "| hello-only senders | the good client admitted after | accepted after "
        "|\n|---|---|---|\n");
    auto seconds = [](double w) {
        static char text[2][32];
        static int k = 0;
        k ^= 1;
        if (w < 0) return "not within 15 s";
        std::snprintf(text[k], sizeof text[k], "%.2f s", w);
        return static_cast<const char*>(text[k]);
    };
    for (const Case& c : cases) {
        const Waited w = run(c);
        std::printf("| %s | %s | %s |\n", c.what, seconds(w.answered), seconds(w.accepted));
        std::fflush(stdout);
    }
    return 0;
}
