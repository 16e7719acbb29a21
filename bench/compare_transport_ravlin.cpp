// Ravlin's side of the transport comparison: the host loop a user writes from
// the guide. One manager per side, each on its own thread; debug output off;
// maxActive sized for the one peer, so poll returns as soon as that peer had
// activity. Run with the default settings and with one tuned set.
#include <ravlin/ravlin.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "compare_common.h"
#include "compare_posix.h"

namespace ravlin::bench {
namespace {

struct Limits {
    const char* contender;
    unsigned maxMessageCount;
    unsigned maxMessageSize;
    unsigned queueSize;
    // The receiver's poll time-out in the throughput runs: a receiver that
    // sleeps in its wait, or one that polls with 0 and spins.
    double receiverTimeout = 0.05;
};
// 0 takes the library's defaults (50 messages, 1400 bytes, 4000 bytes). The tuned
// set spends the whole 65536 bytes that queueSize + maxMessageSize may take.
constexpr Limits kDefaults{"ravlin", 0, 0, 0};
constexpr Limits kTuned{"ravlin_tuned", 4096, 16384, 49152};
constexpr Limits kDefaultsSpinning{"ravlin_poll0", 0, 0, 0, 0.0};

// Counts what the library reports instead of letting it reach the debug channel.
class CountErrors : public IErrorNotify {
  public:
    void on_error(const ErrorReport& report) override {
        if (report.error.severity() >= ES_error) ++errors_;
    }
    int errors() const { return errors_; }

  private:
    std::atomic<int> errors_{0};
};

CountErrors& error_counter() {
    static CountErrors counter;
    return counter;
}

ISocketManager* create(const Limits& limits, bool reliable, bool accepting, std::uint16_t port) {
    RavlinSettings s;
    s.maxMessageCount = limits.maxMessageCount;
    s.maxMessageSize = limits.maxMessageSize;
    s.queueSize = limits.queueSize;
    s.reliable = reliable;
    s.accepting = accepting;
    s.port = port;
    s.debug = false;
    s.errorNotify = &error_counter();
    return CreateRavlin(&s);
}

// One side of a two-thread run: its manager and its one peer.
class Side {
  public:
    Side(const Limits& limits, bool reliable, bool accepting, std::uint16_t port)
        : mgr_(create(limits, reliable, accepting, port)) {}
    ~Side() {
        delete peer_;
        if (mgr_ != nullptr) mgr_->dispose();
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    bool ok() const { return mgr_ != nullptr; }
    bool connect(std::uint16_t port) { return mgr_->connect("127.0.0.1", port, &peer_) == 1; }
    ISocket* peer() const { return peer_; }
    // One call of the host loop: poll, then take the peer in if it is new. A peer
    // that was taken in but not yet accepted is not reported active, so poll
    // would not return early for it: until the peer is in, the waits are short.
    int poll(double timeout) {
        ISocket* active[1];
        int n = mgr_->poll(peer_ == nullptr ? std::min(timeout, 0.001) : timeout, active, 1);
        if (peer_ == nullptr) mgr_->accept(&peer_, 1);
        return n;
    }

  private:
    ISocketManager* mgr_;
    ISocket* peer_ = nullptr;
};

// The receiver answers with one message once it has everything; the sender
// then knows that every byte left its queues.
void tcp_throughput(const std::string& bench, const Limits& limits, int size, int count) {
    if (!selected(bench, limits.contender)) return;
    Payload payload;
    std::uint16_t port = free_port(SOCK_STREAM);
    std::atomic<bool> listening{false}, senderDone{false};
    Verifier verifier(payload, size);
    bool receiverOk = false;
    std::thread receiver([&] {
        Side side(limits, true, true, port);
        listening = side.ok();
        if (!side.ok()) return;
        std::vector<unsigned char> in(65536);
        Deadline deadline;
        while (verifier.next() < static_cast<std::uint32_t>(count) && !deadline.passed()) {
            side.poll(limits.receiverTimeout);
            if (side.peer() == nullptr) continue;
            int n;
            while ((n = side.peer()->get_message(in.data(), static_cast<unsigned>(in.size()))) >= 0)
                verifier.expect_next(in.data(), n);
            if (side.peer()->is_closed()) break;
        }
        receiverOk = verifier.next() == static_cast<std::uint32_t>(count);
        if (side.peer() != nullptr) side.peer()->put_message("", 1);
        while (!senderDone && !deadline.passed()) side.poll(0.01);
    });
    wait_for(listening);

    Side side(limits, true, false, 0);
    std::vector<unsigned char> out(static_cast<std::size_t>(size));
    bool done = false;
    double start = now_seconds();
    if (listening && side.connect(port)) {
        Deadline deadline;
        std::uint32_t sent = 0;
        unsigned char ack[16];
        while (!done && !deadline.passed() && !side.peer()->is_closed()) {
            for (; sent < static_cast<std::uint32_t>(count); ++sent) {
                payload.fill(out.data(), size, sent);
                if (side.peer()->put_message(out.data(), static_cast<unsigned>(size)) < 0) break;
            }
            side.poll(0.05);
            done = side.peer()->get_message(ack, sizeof ack) == 1;
        }
    }
    double seconds = now_seconds() - start;
    senderDone = true;
    receiver.join();
    if (!done || !receiverOk || verifier.bad() != 0)
        return failure(bench, limits.contender, "lost or bad data");
    throughput_result(bench, limits.contender, count, size, seconds);
}

// Waits for the peer's next message, polling; returns its length or -1.
int next_message(Side& side, unsigned char* data, unsigned size, const Deadline& deadline) {
    while (!deadline.passed()) {
        if (side.peer() != nullptr) {
            int n = side.peer()->get_message(data, size);
            if (n >= 0) return n;
            if (side.peer()->is_closed()) return -1;
        }
        side.poll(1.0);
    }
    return -1;
}

// Sends until the peer's outgoing queue is empty again; Ravlin sends only in poll.
void flush(Side& side) {
    side.poll(0.0);
}

void round_trip(const std::string& bench, bool reliable) {
    if (!selected(bench, "ravlin")) return;
    Payload payload;
    std::uint16_t port = free_port(reliable ? SOCK_STREAM : SOCK_DGRAM);
    std::atomic<bool> listening{false}, clientDone{false};
    const int total = kWarmUp + kRoundTrips;
    std::thread echo([&] {
        Side side(kDefaults, reliable, true, port);
        listening = side.ok();
        Deadline deadline;
        unsigned char buf[2048];
        for (int i = 0; side.ok() && i < total; ++i) {
            int n = next_message(side, buf, sizeof buf, deadline);
            if (n < 0) break;
            side.peer()->put_message(buf, static_cast<unsigned>(n));
            flush(side);
        }
        while (side.ok() && !clientDone && !deadline.passed()) side.poll(0.01);
    });
    wait_for(listening);

    Side side(kDefaults, reliable, false, 0);
    std::vector<double> times;
    bool ok = listening && side.connect(port);
    Deadline deadline;
    unsigned char out[kSmallSize], in[2048];
    // A UDP peer is admitted when the manager's empty answer to its hello comes back.
    if (ok && !reliable) ok = next_message(side, in, sizeof in, deadline) == 0;
    for (int i = 0; ok && i < total; ++i) {
        payload.fill(out, kSmallSize, static_cast<std::uint32_t>(i));
        double t0 = now_seconds();
        side.peer()->put_message(out, kSmallSize);
        flush(side);
        int n = next_message(side, in, sizeof in, deadline);
        double t1 = now_seconds();
        ok = payload.check(in, n, kSmallSize, static_cast<std::uint32_t>(i));
        if (i >= kWarmUp) times.push_back(t1 - t0);
    }
    clientDone = true;
    echo.join();
    if (!ok) return failure(bench, "ravlin", "lost or bad data");
    rtt_result(bench, "ravlin", times);
}

void udp_rate(const Limits& limits) {
    const std::string bench = "udp_rate_32";
    if (!selected(bench, limits.contender)) return;
    Payload payload;
    std::uint16_t port = free_port(SOCK_DGRAM);
    std::atomic<bool> listening{false}, senderDone{false};
    Verifier verifier(payload, kSmallSize);
    std::thread receiver([&] {
        Side side(limits, false, true, port);
        listening = side.ok();
        if (!side.ok()) return;
        unsigned char in[2048];
        Deadline deadline;
        double lastData = now_seconds();
        while (verifier.next() < static_cast<std::uint32_t>(kDatagrams) && !deadline.passed()) {
            side.poll(0.05);
            if (side.peer() == nullptr) continue;
            int n;
            while ((n = side.peer()->get_message(in, sizeof in)) >= 0) {
                lastData = now_seconds();
                verifier.expect_later(in, n);
                if (verifier.received() % kAckEvery == 0 || verifier.next() == kDatagrams) {
                    unsigned char ack[4];
                    Payload::put_seq(ack, 4, verifier.next());
                    side.peer()->put_message(ack, 4);
                }
            }
            if (verifier.received() > 0 && now_seconds() - lastData > 0.3) break;
        }
        flush(side);
        while (!senderDone && !deadline.passed()) side.poll(0.01);
    });
    wait_for(listening);

    Side side(limits, false, false, 0);
    unsigned char in[2048], out[kSmallSize];
    Deadline deadline;
    bool ok = listening && side.connect(port) && next_message(side, in, sizeof in, deadline) == 0;
    Window window;
    std::uint32_t sent = 0;
    double start = now_seconds(), progress = start;
    while (ok && window.acked() < kDatagrams && !deadline.passed()) {
        for (; sent < kDatagrams && window.may_send(sent); ++sent) {
            payload.fill(out, kSmallSize, sent);
            if (side.peer()->put_message(out, kSmallSize) < 0) break;
        }
        // A poll may send only part of the queue (with maxActive 1 the first
        // datagram fills the array), so a window counts as lost only when no
        // acknowledgement came for kStallSeconds, not after one quiet poll.
        side.poll(kStallSeconds);
        const std::uint32_t before = window.acked();
        while (side.peer()->get_message(in, sizeof in) == 4)
            window.acknowledge(Payload::read_seq(in));
        if (window.acked() != before) {
            progress = now_seconds();
        } else if (now_seconds() - progress > kStallSeconds) {
            window.give_up(sent);
            progress = now_seconds();
        }
    }
    double seconds = now_seconds() - start;
    senderDone = true;
    receiver.join();
    if (!ok || verifier.bad() != 0 || verifier.received() == 0)
        return failure(bench, limits.contender, "bad data");
    result(bench, limits.contender, "msg_per_s", verifier.received() / seconds);
    result(bench, limits.contender, "lost", verifier.lost() + (kDatagrams - verifier.next()));
}

}  // namespace
}  // namespace ravlin::bench

int main(int argc, char** argv) {
    using namespace ravlin::bench;
    select_from(argc, argv);
    for (const Limits* limits : {&kDefaults, &kTuned}) {
        tcp_throughput("throughput_32", *limits, kSmallSize, kSmallCount);
        tcp_throughput("throughput_1024", *limits, kLargeSize, kLargeCount);
    }
    tcp_throughput("throughput_1024", kDefaultsSpinning, kLargeSize, kLargeCount);
    round_trip("rtt_tcp_32", true);
    round_trip("rtt_udp_32", false);
    udp_rate(kDefaults);
    udp_rate(kTuned);
    if (error_counter().errors() != 0)
        std::printf("NOTE ravlin reported %d errors\n", error_counter().errors());
    return 0;
}
