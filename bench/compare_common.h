// Shared by the comparison programs: the workloads every contender runs (same
// counts, same sizes), the payload every receiver checks, result lines and clocks.
#ifndef RAVLIN_BENCH_COMPARE_COMMON_H
#define RAVLIN_BENCH_COMPARE_COMMON_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace ravlin::bench {

// One-way throughput: messages per run of each size.
inline constexpr int kSmallSize = 32;
inline constexpr int kSmallCount = 400000;
inline constexpr int kLargeSize = 1024;
inline constexpr int kLargeCount = 100000;
// Round trips of a 32-byte message, after a warm-up that is not measured.
inline constexpr int kRoundTrips = 20000;
inline constexpr int kWarmUp = 500;
// UDP datagram rate: the sender keeps at most kWindow datagrams ahead of the
// receiver's last acknowledgement, which comes every kAckEvery datagrams, so
// no contender overruns its receiver and every contender gets the same pacing.
inline constexpr int kDatagrams = 200000;
inline constexpr int kWindow = 32;
inline constexpr int kAckEvery = 8;
// Nothing may run longer than this; a contender past it reports a failure.
inline constexpr double kDeadlineSeconds = 60.0;
// The sender waits this long for acknowledgements before it counts the window as lost.
inline constexpr double kStallSeconds = 0.02;

inline double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

class Deadline {
  public:
    explicit Deadline(double seconds = kDeadlineSeconds) : end_(now_seconds() + seconds) {}
    bool passed() const { return now_seconds() > end_; }

  private:
    double end_;
};

// Waits, at most a few seconds, until the other thread has set `flag`.
inline bool wait_for(const std::atomic<bool>& flag) {
    Deadline deadline(5.0);
    while (!flag && !deadline.passed()) std::this_thread::yield();
    return flag;
}

// Message `seq` of `size` bytes: the sequence number big-endian in the first four
// bytes, then bytes that depend on both, so a swapped, cut or shifted message shows.
class Payload {
  public:
    Payload() : pattern_(256 + 65536) {
        for (std::size_t i = 0; i < pattern_.size(); ++i)
            pattern_[i] = static_cast<unsigned char>(i);
    }
    void fill(unsigned char* out, int size, std::uint32_t seq) const {
        std::memcpy(out, pattern_.data() + (seq & 255u), static_cast<std::size_t>(size));
        put_seq(out, size, seq);
    }
    bool check(const unsigned char* in, int size, int expectedSize, std::uint32_t seq) const {
        if (size != expectedSize) return false;
        if (size >= 4 && read_seq(in) != seq) return false;
        std::size_t from = size >= 4 ? 4 : 0;
        return std::memcmp(in + from, pattern_.data() + (seq & 255u) + from,
                           static_cast<std::size_t>(size) - from) == 0;
    }
    static std::uint32_t read_seq(const unsigned char* in) {
        return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
               (std::uint32_t{in[2]} << 8) | in[3];
    }
    static void put_seq(unsigned char* out, int size, std::uint32_t seq) {
        if (size < 4) return;
        out[0] = static_cast<unsigned char>(seq >> 24);
        out[1] = static_cast<unsigned char>(seq >> 16);
        out[2] = static_cast<unsigned char>(seq >> 8);
        out[3] = static_cast<unsigned char>(seq);
    }

  private:
    std::vector<unsigned char> pattern_;
};

// Checks a stream of messages: count, order and content.
class Verifier {
  public:
    Verifier(const Payload& payload, int size) : payload_(payload), size_(size) {}
    // In order and intact; a reliable transport must deliver every message.
    void expect_next(const unsigned char* data, int size) {
        if (!payload_.check(data, size, size_, next_)) ++bad_;
        ++next_;
    }
    // Datagrams may be lost but never reordered, repeated or changed.
    void expect_later(const unsigned char* data, int size) {
        std::uint32_t seq = size >= 4 ? Payload::read_seq(data) : 0;
        if (seq < next_ || !payload_.check(data, size, size_, seq)) {
            ++bad_;
        } else {
            lost_ += seq - next_;
            next_ = seq + 1;
        }
        ++received_;
    }
    std::uint32_t next() const { return next_; }
    std::uint32_t received() const { return received_; }
    std::uint32_t lost() const { return lost_; }
    std::uint32_t bad() const { return bad_; }

  private:
    const Payload& payload_;
    int size_;
    std::uint32_t next_ = 0;
    std::uint32_t received_ = 0;
    std::uint32_t lost_ = 0;
    std::uint32_t bad_ = 0;
};

// A program runs every benchmark, or with an argument only those whose
// "benchmark/contender" contains it (for profiling one contender).
inline std::string& selection() {
    static std::string text;
    return text;
}
inline void select_from(int argc, char** argv) {
    if (argc > 1) selection() = argv[1];
}
// A selection ending in '$' names one benchmark and contender exactly
// ("throughput_32/ravlin$" leaves out ravlin_tuned); otherwise any part matches.
inline bool selected(const std::string& bench, const std::string& contender) {
    const std::string& s = selection();
    const std::string name = bench + "/" + contender;
    if (!s.empty() && s.back() == '$') return name == s.substr(0, s.size() - 1);
    return name.find(s) != std::string::npos;
}

// One line per measured figure, read by compare_report.py:
// RESULT <benchmark> <contender> <metric> <value>
inline void result(const std::string& bench, const std::string& contender, const char* metric,
                   double value) {
    std::printf("RESULT %s %s %s %.6g\n", bench.c_str(), contender.c_str(), metric, value);
    std::fflush(stdout);
}

// A contender that could not finish, or received something wrong, says so and
// gives no figure for that benchmark.
inline void failure(const std::string& bench, const std::string& contender, const char* why) {
    std::printf("FAIL %s %s %s\n", bench.c_str(), contender.c_str(), why);
    std::fflush(stdout);
}

inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Round-trip times in seconds: median and 99th percentile in microseconds.
inline void rtt_result(const std::string& bench, const std::string& contender,
                       const std::vector<double>& seconds) {
    result(bench, contender, "median_us", percentile(seconds, 0.5) * 1e6);
    result(bench, contender, "p99_us", percentile(seconds, 0.99) * 1e6);
}

inline void throughput_result(const std::string& bench, const std::string& contender, int count,
                              int size, double seconds) {
    result(bench, contender, "msg_per_s", count / seconds);
    result(bench, contender, "MB_per_s", count * static_cast<double>(size) / seconds / 1e6);
}

// Flow control of the datagram-rate benchmark, shared by every UDP contender.
class Window {
  public:
    bool may_send(std::uint32_t sent) const { return sent < acked_ + kWindow; }
    void acknowledge(std::uint32_t upTo) { acked_ = std::max(acked_, upTo); }
    // Called when nothing came back for kStallSeconds: the window is given up as lost.
    void give_up(std::uint32_t sent) {
        acked_ = sent;
        ++stalls_;
    }
    std::uint32_t acked() const { return acked_; }
    int stalls() const { return stalls_; }

  private:
    std::uint32_t acked_ = 0;
    int stalls_ = 0;
};

}  // namespace ravlin::bench

#endif
