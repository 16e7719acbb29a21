// Round-trip estimation, NewReno congestion control and pacing for sessions,
// with the constants and rules of RFC 9002.
#ifndef RAVLIN_SESSION_CONGESTION_H
#define RAVLIN_SESSION_CONGESTION_H

#include <cstddef>
#include <cstdint>

namespace ravlin {
namespace session {

inline constexpr double kInitialRtt = 0.333;
inline constexpr double kGranularity = 0.001;
inline constexpr double kTimeThreshold = 9.0 / 8.0;
inline constexpr std::uint32_t kPacketThreshold = 3;
/// Until a packet declared lost is acknowledged after all (the path reorders),
/// a packet counts as lost once a later one is acknowledged (RFC 8985 keeps no
/// reordering window before it has seen reordering).
inline constexpr std::uint32_t kInOrderPacketThreshold = 1;
inline constexpr int kPersistentCongestionThreshold = 3;
/// Fewer datagrams than this queued on the path when a loss is seen: random loss.
inline constexpr std::size_t kRandomLossQueue = 3;
inline constexpr double kRandomLossFactor = 0.9;
/// The round trip's rise over its minimum that counts as jitter, not as a queue,
/// in multiples of its variation.
inline constexpr double kJitterVariations = 4;

/// RFC 9002 section 5: latest, minimum and smoothed RTT and its variation.
class RttEstimator {
  public:
    void sample(double latest, double ackDelay, double maxAckDelay);
    bool has_sample() const { return hasSample_; }
    double latest() const { return latest_; }
    double smoothed() const { return smoothed_; }
    double variance() const { return rttvar_; }
    double min() const { return min_; }
    /// The probe time-out before back-off, section 6.2.1.
    double pto(double maxAckDelay) const;

  private:
    bool hasSample_ = false;
    double latest_ = 0;
    double min_ = 0;
    double smoothed_ = kInitialRtt;
    double rttvar_ = kInitialRtt / 2;
};

/// The session's own bytes queued on the path, as the round trip's rise over
/// its minimum tells (that share of `window`); a rise within the round trip's
/// usual variation is jitter, which a path without a queue shows too. SIZE_MAX
/// before the first sample.
std::size_t queued_on_path(std::size_t window, const RttEstimator& rtt);

/// RFC 9002 section 7 and appendix B: NewReno on bytes in flight.
class NewReno {
  public:
    explicit NewReno(std::size_t maxDatagram);
    void on_sent(std::size_t bytes) { inFlight_ += bytes; }
    /// An in-flight packet sent at `sentTime` was acknowledged.
    void on_acked(std::size_t bytes, double sentTime);
    /// An in-flight packet left the count without an acknowledgement (lost or
    /// dropped on close) without a congestion event.
    void on_removed(std::size_t bytes);
    /// Packets were lost, the newest of them sent at `newestLostSent`.
    /// `queued` estimates the bytes of this session waiting in queues on the
    /// path (from the round trip's rise over its minimum): a loss while hardly
    /// anything is queued is taken for random loss and cuts the window less.
    void on_congestion(double newestLostSent, double now, std::size_t queued = SIZE_MAX);
    void on_persistent_congestion();
    /// The last congestion event came from packets that were not lost after all
    /// (reordering): the window goes back to what it was before it.
    void undo();
    /// Whether the last time the sender had data, the pacer held it back
    /// (then the window counts as used) or it had nothing more to send.
    void set_pacing_limited(bool limited) { pacingLimited_ = limited; }
    bool can_send(std::size_t bytes) const { return inFlight_ + bytes <= window_; }
    std::size_t window() const { return window_; }
    std::size_t in_flight() const { return inFlight_; }

  private:
    bool in_recovery(double sentTime) const { return sentTime <= recoveryStart_; }
    std::size_t maxDatagram_;
    std::size_t window_;
    std::size_t ssthresh_ = SIZE_MAX;
    std::size_t inFlight_ = 0;
    std::size_t ackedInAvoidance_ = 0;
    bool pacingLimited_ = false;
    double recoveryStart_ = -1;
    std::size_t windowBefore_ = 0;
    std::size_t ssthreshBefore_ = SIZE_MAX;
};

/// A token bucket that releases the congestion window over one smoothed RTT,
/// at 1.25 times that rate, with bursts of up to ten datagrams or what the
/// rate releases in a timer's granularity (RFC 9002 7.7).
class Pacer {
  public:
    explicit Pacer(std::size_t maxDatagram) : burst_(10 * maxDatagram), tokens_(burst_) {}
    /// The earliest time a packet of `bytes` may leave; `now` when it may now.
    double next_send(std::size_t bytes, std::size_t window, double srtt, double now);
    void on_sent(std::size_t bytes, std::size_t window, double srtt, double now);

  private:
    static double rate(std::size_t window, double srtt);
    void refill(std::size_t window, double srtt, double now);
    double burst_;
    double tokens_;
    double last_ = -1;
};

}  // namespace session
}  // namespace ravlin

#endif
