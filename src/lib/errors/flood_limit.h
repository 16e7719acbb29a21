// The one limiter of the flood guards: how many events of a kind a remote
// peer can cause at will pass, so that a flood costs a bounded number of
// debug lines (LineLimiter, per text) and of answers on the wire (the
// manager's answers to repeated hellos).
#ifndef RAVLIN_FLOOD_LIMIT_H
#define RAVLIN_FLOOD_LIMIT_H

#include <algorithm>

namespace ravlin {

// At most `most` events at once. The budget comes back either steadily, `most`
// per `seconds` as time passes, or whole once a window of `seconds` has ended
// (restart), so that the window's end can say how many it left out.
class FloodLimit {
  public:
    enum class Refill { steady, perWindow };

    FloodLimit(double most, double seconds, Refill refill, double now = 0.0)
        : most_(most), seconds_(seconds), refill_(refill), tokens_(most), at_(now) {}

    // Whether one more event passes at `now`; one that does not is counted as left out.
    bool take(double now) {
        if (refill_ == Refill::steady) {
            tokens_ = std::min(most_, tokens_ + (now - at_) * (most_ / seconds_));
            at_ = now;
        }
        if (tokens_ < 1.0) {
            ++left_;
            return false;
        }
        tokens_ -= 1.0;
        return true;
    }
    // Counts an event as left out without asking for the budget.
    void leave_out() { ++left_; }

    // perWindow: the window began at start(); it has ended once `seconds` passed,
    // and restart begins the next one with the whole budget.
    double start() const { return at_; }
    bool ended(double now) const { return now - at_ >= seconds_; }
    void restart(double now) {
        tokens_ = most_;
        at_ = now;
        left_ = 0;
    }
    unsigned left() const { return left_; }

  private:
    double most_;
    double seconds_;
    Refill refill_;
    double tokens_;
    double at_;
    unsigned left_ = 0;
};

}  // namespace ravlin

#endif
