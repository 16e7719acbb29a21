// The plain-socket baseline of the transport comparison: what a careful host
// writes without a library. TCP frames each message with the same two-byte
// length as Ravlin and batches frames into large sends; UDP sends one datagram
// per message. Blocking sockets, one thread per side.
#include <string>
#include <thread>
#include <vector>

#include "compare_common.h"
#include "compare_posix.h"

namespace ravlin::bench {
namespace {

// With 32-byte messages a frame takes 34 bytes, so one batch holds 1927 frames, or 65518 bytes.
constexpr std::size_t kBatch = 64 * 1024;
constexpr std::size_t kReadChunk = 256 * 1024;

// Waits before accepting, so a client that failed to connect cannot hang the thread. Returns -1 on
// time-out or failure; otherwise the caller closes the descriptor.
int accept_one(int listener) {
    if (!wait_readable(listener, 5.0)) return -1;
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) set_no_delay(fd);
    return fd;
}

// Reads frames until `count` messages were checked; false on a short stream.
bool receive_frames(int fd, Verifier& verifier, int count) {
    // What stays over between reads is less than one frame, at most 65536 bytes, so a full
    // kReadChunk still fits behind it.
    std::vector<unsigned char> buf(kReadChunk + 2 + 65536);
    std::size_t have = 0;
    while (verifier.next() < static_cast<std::uint32_t>(count)) {
        ssize_t n = ::recv(fd, buf.data() + have, kReadChunk, 0);
        // Zero means the sender closed the connection; a negative value includes the receive
        // time-out set by the caller.
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
        std::size_t at = 0;
        while (have - at >= 2) {
            // The length is big-endian: the bytes 4 and 0 give 1024.
            std::size_t len = (std::size_t{buf[at]} << 8) | buf[at + 1];
            // The frame is incomplete. `at` stays on its header, which is parsed again once more
            // bytes are in.
            if (have - at < 2 + len) break;
            verifier.expect_next(buf.data() + at + 2, static_cast<int>(len));
            at += 2 + len;
        }
        // Moves the incomplete frame to the front, where the next read appends to it. Of 70 bytes
        // holding 34-byte frames, two frames are used and 2 bytes move. The ranges may overlap,
        // hence memmove.
        std::memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
    }
    return true;
}

// The listener exists before the thread starts, so the client can connect through the backlog
// without waiting for the accept.
void tcp_throughput(const std::string& bench, int size, int count) {
    if (!selected(bench, "plain")) return;
    Payload payload;
    int listener = listen_loopback();
    std::uint16_t port = bound_port(listener);
    Verifier verifier(payload, size);
    bool received = false;
    std::thread receiver([&] {
        int fd = accept_one(listener);
        if (fd < 0) return;
        set_receive_timeout(fd, 5.0);
        // `received` is a plain bool: it is written here and read by the other thread only after
        // the join.
        received = receive_frames(fd, verifier, count);
        unsigned char done = 1;
        // Sent after a short stream too, so the sender need not wait for its time-out; `received`
        // carries the verdict.
        send_all(fd, &done, 1);
        ::close(fd);
    });

    int fd = connect_loopback(SOCK_STREAM, port);
    set_receive_timeout(fd, 5.0);
    std::vector<unsigned char> batch(kBatch);
    std::size_t used = 0;
    bool sent = fd >= 0;
    double start = now_seconds();
    for (int i = 0; sent && i < count; ++i) {
        // A frame is not split between batches: when the next one would not fit, the batch goes
        // out first.
        if (used + 2 + static_cast<std::size_t>(size) > batch.size()) {
            sent = send_all(fd, batch.data(), used);
            used = 0;
        }
        batch[used] = static_cast<unsigned char>(size >> 8);
        batch[used + 1] = static_cast<unsigned char>(size);
        payload.fill(batch.data() + used + 2, size, static_cast<std::uint32_t>(i));
        used += 2 + static_cast<std::size_t>(size);
    }
    unsigned char done = 0;
    // Sends the last, partly filled batch. Waiting for the receiver's byte makes the time cover
    // delivery and checking, not just the copy into the socket buffer.
    sent = sent && send_all(fd, batch.data(), used) && recv_all(fd, &done, 1);
    double seconds = now_seconds() - start;
    // The listener is closed after the join because accept_one may still be waiting on it; if the
    // connection failed, that takes up to 5 s.
    receiver.join();
    if (fd >= 0) ::close(fd);
    ::close(listener);
    if (!sent || !received || verifier.bad() != 0)
        return failure(bench, "plain", "lost or bad data");
    throughput_result(bench, "plain", count, size, seconds);
}

void tcp_round_trip() {
    const std::string bench = "rtt_tcp_32";
    if (!selected(bench, "plain")) return;
    Payload payload;
    int listener = listen_loopback();
    std::uint16_t port = bound_port(listener);
    const int total = kWarmUp + kRoundTrips;
    std::thread echo([&] {
        int fd = accept_one(listener);
        if (fd < 0) return;
        set_receive_timeout(fd, 5.0);
        unsigned char frame[2 + kSmallSize];
        // Both sides know the frame size, so the echo reads a fixed number of bytes and does not
        // parse the length. It ends early when the client closes.
        for (int i = 0; i < total && recv_all(fd, frame, sizeof frame); ++i) {
            if (!send_all(fd, frame, sizeof frame)) break;
        }
        ::close(fd);
    });
    int fd = connect_loopback(SOCK_STREAM, port);
    set_receive_timeout(fd, 5.0);
    std::vector<double> times;
    unsigned char out[2 + kSmallSize] = {0, kSmallSize};
    unsigned char in[sizeof out];
    bool ok = fd >= 0;
    for (int i = 0; ok && i < total; ++i) {
        payload.fill(out + 2, kSmallSize, static_cast<std::uint32_t>(i));
        double t0 = now_seconds();
        // Filling comes before the first clock reading and checking after the second, so neither
        // counts in the trip.
        ok = send_all(fd, out, sizeof out) && recv_all(fd, in, sizeof in);
        double t1 = now_seconds();
        ok = ok && in[0] == 0 && in[1] == kSmallSize &&
             payload.check(in + 2, kSmallSize, kSmallSize, static_cast<std::uint32_t>(i));
        if (i >= kWarmUp) times.push_back(t1 - t0);
    }
    // Closing before the join makes the echo's read return, so after a failure it does not wait
    // out its time-out.
    if (fd >= 0) ::close(fd);
    echo.join();
    ::close(listener);
    if (!ok) return failure(bench, "plain", "lost or bad data");
    rtt_result(bench, "plain", times);
}

void udp_round_trip() {
    const std::string bench = "rtt_udp_32";
    if (!selected(bench, "plain")) return;
    Payload payload;
    int server = bind_loopback(SOCK_DGRAM);
    std::uint16_t port = bound_port(server);
    // UDP has no end of stream to wake the echo thread, so after a lost datagram or an early stop
    // this time-out ends it.
    set_receive_timeout(server, 2.0);
    const int total = kWarmUp + kRoundTrips;
    std::thread echo([&] {
        unsigned char buf[2048];
        for (int i = 0; i < total; ++i) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n =
                ::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) break;
            ::sendto(server, buf, static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&from), len);
        }
    });
    // Connecting a UDP socket fixes the server's address, so plain send and recv suffice; the
    // unconnected server answers to the address recvfrom reports.
    int fd = connect_loopback(SOCK_DGRAM, port);
    set_receive_timeout(fd, 2.0);
    std::vector<double> times;
    unsigned char out[kSmallSize];
    // Larger than a message, so an overlong answer shows in its length instead of being cut to
    // fit.
    unsigned char in[2048];
    bool ok = fd >= 0;
    for (int i = 0; ok && i < total; ++i) {
        payload.fill(out, kSmallSize, static_cast<std::uint32_t>(i));
        double t0 = now_seconds();
        ok = ::send(fd, out, sizeof out, 0) == kSmallSize;
        ssize_t n = ok ? ::recv(fd, in, sizeof in, 0) : -1;
        double t1 = now_seconds();
        // Nothing is resent: one lost datagram fails the run.
        ok =
            ok && payload.check(in, static_cast<int>(n), kSmallSize, static_cast<std::uint32_t>(i));
        if (i >= kWarmUp) times.push_back(t1 - t0);
    }
    if (fd >= 0) ::close(fd);
    echo.join();
    ::close(server);
    if (!ok) return failure(bench, "plain", "lost or bad data");
    rtt_result(bench, "plain", times);
}

void udp_rate() {
    const std::string bench = "udp_rate_32";
    if (!selected(bench, "plain")) return;
    Payload payload;
    int server = bind_loopback(SOCK_DGRAM);
    std::uint16_t port = bound_port(server);
    Verifier verifier(payload, kSmallSize);
    std::thread receiver([&] {
        unsigned char buf[2048];
        Deadline deadline;
        while (verifier.next() < static_cast<std::uint32_t>(kDatagrams) && !deadline.passed()) {
            // Silence of 0.3 s ends the run once something has arrived, as the last datagrams may
            // be lost. Before the first arrival the wait goes on until the deadline.
            if (!wait_readable(server, 0.3) && verifier.received() > 0) break;
            // Take every datagram that is waiting before sleeping again.
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n;
            while ((n = ::recvfrom(server, buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len)) >= 0) {
                verifier.expect_later(buf, static_cast<int>(n));
                // Besides the regular interval, reaching the end is acknowledged at once, or the
                // sender would wait for a last position that was not reported.
                if (verifier.received() % kAckEvery == 0 || verifier.next() == kDatagrams) {
                    unsigned char ack[4];
                    Payload::put_seq(ack, 4, verifier.next());
                    ::sendto(server, ack, 4, 0, reinterpret_cast<sockaddr*>(&from), len);
                }
                // recvfrom overwrites `len` with the size of the address it stored, so it is reset
                // to the full size before the next call.
                len = sizeof from;
            }
        }
    });
    int fd = connect_loopback(SOCK_DGRAM, port);
    Window window;
    unsigned char out[kSmallSize];
    std::uint32_t sent = 0;
    Deadline deadline;
    double start = now_seconds();
    while (window.acked() < kDatagrams && !deadline.passed()) {
        while (sent < kDatagrams && window.may_send(sent)) {
            payload.fill(out, kSmallSize, sent);
            // `sent` advances only after a complete send; otherwise the same sequence number is
            // filled in and tried again.
            if (::send(fd, out, sizeof out, 0) == kSmallSize) ++sent;
        }
        if (!wait_readable(fd, kStallSeconds)) {
            // No acknowledgement came in time, so what is in flight is written off and the window
            // can be refilled.
            window.give_up(sent);
            continue;
        }
        unsigned char ack[16];
        // Takes the acknowledgements already waiting and stops when the queue is empty. The
        // 16-byte buffer keeps a longer datagram from passing as a 4-byte one.
        while (::recv(fd, ack, sizeof ack, MSG_DONTWAIT) == 4)
            window.acknowledge(Payload::read_seq(ack));
    }
    double seconds = now_seconds() - start;
    // The receiver still uses the server socket, so it is joined before that socket is closed.
    receiver.join();
    ::close(fd);
    ::close(server);
    if (verifier.bad() != 0 || verifier.received() == 0) return failure(bench, "plain", "bad data");
    // The rate counts messages that arrived, over the sender's time up to its last acknowledgement
    // or the deadline.
    result(bench, "plain", "msg_per_s", verifier.received() / seconds);
    result(bench, "plain", "lost", verifier.lost() + (kDatagrams - verifier.next()));
}

}  // namespace
}  // namespace ravlin::bench

int main(int argc, char** argv) {
    using namespace ravlin::bench;
    // Must come first, since the benchmarks ask selected() whether to run.
    select_from(argc, argv);
    tcp_throughput("throughput_32", kSmallSize, kSmallCount);
    tcp_throughput("throughput_1024", kLargeSize, kLargeCount);
    tcp_round_trip();
    udp_round_trip();
    udp_rate();
    return 0;
}
