// Two session engines joined by a simulated link with a fake clock: a delay
// with jitter (which reorders), loss, duplication, a size limit and partitions.
#ifndef RAVLIN_TESTS_SESSION_LINK_H
#define RAVLIN_TESTS_SESSION_LINK_H

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "session/session.h"

namespace ravlin_test {

// Moves datagrams between two sessions in simulated time, so a test never sleeps. Each step
// advances the clock, hands over the datagrams that have come due, then lets both sessions send,
// so a reply to a delivery can leave in the same step. Sent datagrams wait in one queue per
// direction. The clock, the queues and the random generator carry over from one run to the next.
struct LinkShape {
    double delay = 0.02;
    double jitter = 0.005;
    double loss = 0;
    double duplicate = 0;
    std::size_t dropAbove = 65535;  // datagrams larger than this vanish
};

class SessionLink {
  public:
    SessionLink(const ravlin::session::Config& a, const ravlin::session::Config& b, LinkShape shape,
                unsigned seed)
        : a_(a, 2, 0), b_(b, 1, 0), shape_(shape), rng_(seed) {}

    ravlin::session::Session& a() { return a_; }
    ravlin::session::Session& b() { return b_; }
    double now() const { return now_; }
    void set_partitioned(bool p) { partitioned_ = p; }
    std::size_t largest_datagram() const { return largest_; }
    std::uint64_t datagrams() const { return datagrams_; }

    /// Runs the link for `seconds` in steps of `step`, calling `each` after every step.
    template <class F>
    void run(double seconds, F each, double step = 0.001) {
        double end = now_ + seconds;
        // The step has to be positive, or time stands still and only a false from the callback
        // ends the loop.
        while (now_ < end) {
            now_ += step;
            deliver();
            pump(a_, toB_);
            pump(b_, toA_);
            if (!each()) return;
        }
    }

  private:
    using Queue = std::multimap<double, std::vector<std::uint8_t>>;

    void pump(ravlin::session::Session& s, Queue& q) {
        s.on_time(now_);
        std::vector<std::uint8_t> out(s.max_datagram());
        for (int i = 0; i < 10000; ++i) {
            std::size_t n = s.next_datagram(out.data(), now_);
            if (n == 0) break;
            // Counted before the drop test, so the totals include datagrams that the link then
            // loses.
            ++datagrams_;
            if (n > largest_) largest_ = n;
            std::uniform_real_distribution<double> u(0, 1);
            // A partition stops only new datagrams; those already queued still arrive.
            if (partitioned_ || n > shape_.dropAbove || u(rng_) < shape_.loss) continue;
            int copies = u(rng_) < shape_.duplicate ? 2 : 1;
            for (int c = 0; c < copies; ++c) {
                // Each copy draws its own jitter: with the defaults, one sent at 1.000 arrives
                // between 1.020 and 1.025, and a later one can overtake it.
                double at = now_ + shape_.delay + u(rng_) * shape_.jitter;
                q.emplace(at, std::vector<std::uint8_t>(out.begin(), out.begin() + n));
            }
        }
    }

    void deliver() {
        for (auto* q : {&toA_, &toB_}) {
            auto& s = q == &toA_ ? a_ : b_;
            // The queue is sorted by arrival time, so the first entry not yet due ends the scan.
            while (!q->empty() && q->begin()->first <= now_) {
                std::vector<std::uint8_t> d = std::move(q->begin()->second);
                q->erase(q->begin());
                s.on_packet(d.data(), d.size(), now_);
            }
        }
    }

    ravlin::session::Session a_;
    ravlin::session::Session b_;
    LinkShape shape_;
    std::mt19937 rng_;
    Queue toA_, toB_;
    double now_ = 0;
    bool partitioned_ = false;
    std::size_t largest_ = 0;
    std::uint64_t datagrams_ = 0;
};

}  // namespace ravlin_test

#endif
