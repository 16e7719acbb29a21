// ZeroMQ's side of the transport comparison: PUSH/PULL for one-way throughput,
// REQ/REP for the round trip, over tcp://127.0.0.1, with the library's defaults.
#include <zmq.h>

#include <string>
#include <thread>
#include <vector>

#include "compare_common.h"

namespace ravlin::bench {
namespace {

// Times ZeroMQ between two threads of one process. The one-way run streams numbered messages from
// the main thread to a receiver thread that verifies them, and a second socket pair carries a
// one-byte acknowledgement back to stop the clock. The round-trip run sends one message at a time
// to an echo thread and keeps only the times after the warm-up. Each run makes its own context,
// joins its helper thread before closing the sockets it shares, and ends the context last, since
// that call waits for open sockets.
void* open_socket(void* ctx, int type) {
    void* s = zmq_socket(ctx, type);
    int timeout = 5000, linger = 0;
    zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(s, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    return s;
}

// Binds to a port the system picks and returns the endpoint to connect to.
std::string bind_any(void* s) {
    if (zmq_bind(s, "tcp://127.0.0.1:*") != 0) return {};
    char endpoint[256];
    size_t len = sizeof endpoint;
    zmq_getsockopt(s, ZMQ_LAST_ENDPOINT, endpoint, &len);
    return endpoint;
}

void throughput(const std::string& bench, int size, int count) {
    Payload payload;
    void* ctx = zmq_ctx_new();
    void* pull = open_socket(ctx, ZMQ_PULL);
    void* back = open_socket(ctx, ZMQ_PULL);  // the receiver's "all received"
    std::string endpoint = bind_any(pull), backEndpoint = bind_any(back);
    Verifier verifier(payload, size);
    std::thread receiver([&] {
        // A ZeroMQ socket must not be used by two threads at once, so this thread makes, uses and
        // closes done itself. The main thread made pull but leaves it alone until after the join.
        void* done = open_socket(ctx, ZMQ_PUSH);
        zmq_connect(done, backEndpoint.c_str());
        std::vector<unsigned char> in(65536);
        while (verifier.next() < static_cast<std::uint32_t>(count)) {
            int n = zmq_recv(pull, in.data(), in.size(), 0);
            // A timeout or error ends the loop early, yet the acknowledgement still goes out, so
            // the count is compared again after the join.
            if (n < 0) break;
            verifier.expect_next(in.data(), n);
        }
        // The one byte is the terminator of the empty literal; the sender checks only that a
        // length of 1 arrives.
        zmq_send(done, "", 1, 0);
        zmq_close(done);
    });
    void* push = open_socket(ctx, ZMQ_PUSH);
    zmq_connect(push, endpoint.c_str());
    std::vector<unsigned char> out(static_cast<std::size_t>(size));
    bool ok = true;
    double start = now_seconds();
    for (int i = 0; ok && i < count; ++i) {
        payload.fill(out.data(), size, static_cast<std::uint32_t>(i));
        ok = zmq_send(push, out.data(), out.size(), 0) == size;
    }
    char ack[4];
    // zmq_send returns once a message is queued, so stopping the clock before this answer would
    // measure queueing rather than delivery.
    ok = ok && zmq_recv(back, ack, sizeof ack, 0) == 1;
    double seconds = now_seconds() - start;
    receiver.join();
    for (void* s : {push, pull, back}) zmq_close(s);
    zmq_ctx_term(ctx);
    if (!ok || verifier.next() != static_cast<std::uint32_t>(count) || verifier.bad() != 0)
        return failure(bench, "zeromq", "lost or bad data");
    throughput_result(bench, "zeromq", count, size, seconds);
}

void round_trip() {
    const std::string bench = "rtt_tcp_32";
    Payload payload;
    void* ctx = zmq_ctx_new();
    void* rep = open_socket(ctx, ZMQ_REP);
    std::string endpoint = bind_any(rep);
    const int total = kWarmUp + kRoundTrips;
    std::thread echo([&] {
        unsigned char buf[2048];
        for (int i = 0; i < total; ++i) {
            int n = zmq_recv(rep, buf, sizeof buf, 0);
            if (n < 0 || zmq_send(rep, buf, static_cast<size_t>(n), 0) != n) break;
        }
    });
    void* req = open_socket(ctx, ZMQ_REQ);
    zmq_connect(req, endpoint.c_str());
    std::vector<double> times;
    unsigned char out[kSmallSize], in[2048];
    bool ok = true;
    for (int i = 0; ok && i < total; ++i) {
        payload.fill(out, kSmallSize, static_cast<std::uint32_t>(i));
        // Filling comes before the first clock reading and checking after the second, so neither
        // counts towards the round trip.
        double t0 = now_seconds();
        ok = zmq_send(req, out, sizeof out, 0) == kSmallSize;
        int n = ok ? zmq_recv(req, in, sizeof in, 0) : -1;
        double t1 = now_seconds();
        ok = ok && payload.check(in, n, kSmallSize, static_cast<std::uint32_t>(i));
        if (i >= kWarmUp) times.push_back(t1 - t0);
    }
    echo.join();
    zmq_close(req);
    zmq_close(rep);
    zmq_ctx_term(ctx);
    if (!ok) return failure(bench, "zeromq", "lost or bad data");
    rtt_result(bench, "zeromq", times);
}

}  // namespace
}  // namespace ravlin::bench

int main() {
    using namespace ravlin::bench;
    throughput("throughput_32", kSmallSize, kSmallCount);
    throughput("throughput_1024", kLargeSize, kLargeCount);
    round_trip();
    return 0;
}
