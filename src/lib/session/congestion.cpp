// RTT samples, NewReno's window and the pacer's token bucket.
#include "congestion.h"

#include <algorithm>
#include <cmath>

namespace ravlin {
namespace session {

void RttEstimator::sample(double latest, double ackDelay, double maxAckDelay) {
    latest_ = latest;
    if (!hasSample_) {
        hasSample_ = true;
        min_ = latest;
        smoothed_ = latest;
        rttvar_ = latest / 2;
        return;
    }
    min_ = std::min(min_, latest);
    ackDelay = std::min(ackDelay, maxAckDelay);
    // The peer's ack delay is taken off only while that leaves at least min_rtt.
    double adjusted = latest >= min_ + ackDelay ? latest - ackDelay : latest;
    rttvar_ = 0.75 * rttvar_ + 0.25 * std::fabs(smoothed_ - adjusted);
    smoothed_ = 0.875 * smoothed_ + 0.125 * adjusted;
}

double RttEstimator::pto(double maxAckDelay) const {
    return smoothed_ + std::max(4 * rttvar_, kGranularity) + maxAckDelay;
}

std::size_t queued_on_path(std::size_t window, const RttEstimator& rtt) {
    if (!rtt.has_sample() || rtt.smoothed() <= 0) return SIZE_MAX;
    double rise = rtt.smoothed() - rtt.min() - kJitterVariations * rtt.variance();
    return static_cast<std::size_t>(static_cast<double>(window) * std::max(0.0, rise) /
                                    rtt.smoothed());
}

NewReno::NewReno(std::size_t maxDatagram)
    : maxDatagram_(maxDatagram),
      window_(std::min(10 * maxDatagram, std::max<std::size_t>(14720, 2 * maxDatagram))) {}

void NewReno::on_acked(std::size_t bytes, double sentTime) {
    // A window the sender does not fill is not grown (RFC 9002 7.8): it grows
    // while at least half of it is in use (the window RFC 7661 counts as
    // validated), or while the pacer holds data back. A stream paced by its
    // host thus keeps room for its bursts, and for a random loss's cut.
    std::size_t used = inFlight_;
    inFlight_ -= std::min(inFlight_, bytes);
    if (in_recovery(sentTime)) return;
    if (!pacingLimited_ && 2 * used < window_) return;
    if (window_ < ssthresh_) {
        window_ += bytes;
        return;
    }
    // Congestion avoidance: one datagram more per window acknowledged.
    ackedInAvoidance_ += bytes;
    if (ackedInAvoidance_ >= window_) {
        ackedInAvoidance_ -= window_;
        window_ += maxDatagram_;
    }
}

void NewReno::on_removed(std::size_t bytes) {
    inFlight_ -= std::min(inFlight_, bytes);
}

void NewReno::on_congestion(double newestLostSent, double now, std::size_t queued) {
    if (in_recovery(newestLostSent)) return;
    windowBefore_ = window_;
    ssthreshBefore_ = ssthresh_;
    recoveryStart_ = now;
    double factor = queued < kRandomLossQueue * maxDatagram_ ? kRandomLossFactor : 0.5;
    ssthresh_ =
        std::max(static_cast<std::size_t>(static_cast<double>(window_) * factor), 2 * maxDatagram_);
    window_ = ssthresh_;
    ackedInAvoidance_ = 0;
}

void NewReno::undo() {
    if (windowBefore_ == 0) return;
    window_ = std::max(window_, windowBefore_);
    ssthresh_ = ssthreshBefore_;
    windowBefore_ = 0;
}

void NewReno::on_persistent_congestion() {
    windowBefore_ = 0;
    window_ = 2 * maxDatagram_;
    recoveryStart_ = -1;
}

double Pacer::rate(std::size_t window, double srtt) {
    return 1.25 * static_cast<double>(window) / std::max(srtt, kGranularity);
}

void Pacer::refill(std::size_t window, double srtt, double now) {
    if (last_ >= 0 && now > last_) {
        // Timers fire no finer than the granularity: a burst may carry what the
        // rate releases in that time, else a short round trip caps the rate.
        double most = std::max(burst_, rate(window, srtt) * kGranularity);
        tokens_ = std::min(most, tokens_ + (now - last_) * rate(window, srtt));
    }
    last_ = now;
}

double Pacer::next_send(std::size_t bytes, std::size_t window, double srtt, double now) {
    refill(window, srtt, now);
    if (tokens_ >= static_cast<double>(bytes)) return now;
    return now + (static_cast<double>(bytes) - tokens_) / rate(window, srtt);
}

void Pacer::on_sent(std::size_t bytes, std::size_t window, double srtt, double now) {
    refill(window, srtt, now);
    tokens_ = std::max(0.0, tokens_ - static_cast<double>(bytes));
}

}  // namespace session
}  // namespace ravlin
