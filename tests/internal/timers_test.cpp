// The deadline heap against the walk over every peer that it replaces: for
// peers whose receive and send times move in every order, that are deleted,
// closed or handed out between checks, and under a clock that jumps, the same
// peers time out and the same keep-alives are queued, check after check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ravlin/host.h"
#include "support/loopback.h"
#include "support/manager_probe.h"
#include "support/names.h"
#include "support/platform_loopback.h"
#include "support/socket_probe.h"

namespace {

// What one check did: the keys timed out and the keys given a keep-alive.
struct Outcome {
    std::vector<std::uint32_t> timedOut;
    std::vector<std::uint32_t> keptAlive;
    // The vectors compare element by element, so both sides must list keys in the same order:
    // check() walks a std::map keyed by peer, and expected() relies on sockets() running in key
    // order too.
    bool operator==(const Outcome& o) const {
        return timedOut == o.timedOut && keptAlive == o.keptAlive;
    }
};

std::string describe(const Outcome& o) {
    std::string s = "timed out:";
    for (auto k : o.timedOut) s += " " + std::to_string(k);
    s += "; kept alive:";
    for (auto k : o.keptAlive) s += " " + std::to_string(k);
    return s;
}

enum class Op { recv, send, jump, remove, close, add, check };
// One scripted action. run() advances the clock first and then applies the op, so a check with
// value 0.3 looks at the peers 0.3 s after the step before it.
struct Step {
    Op op;
    int peer;      // index into the test's peers (recv, send, remove, close)
    double value;  // seconds to advance the clock (every op), or the jump
};

// Drives a manager by a fake clock and by writing the sockets' times directly. For each check
// step, expected() predicts the outcome from those fields, then check() runs the real heap and
// reports what changed.
class TimersTest : public ManagerTest {
  protected:
    void SetUp() override {
        ManagerTest::SetUp();
        settings_.reliable = false;  // no system socket per peer
        settings_.peerTimeout = 2.0;
        settings_.keepAliveInterval = 0.5;
    }

    // The walk the heap replaced, over the same fields, in key order. A
    // keep-alive it queued that has not been sent yet counts as a send.
    Outcome expected(unsigned maxActive) const {
        Outcome o;
        std::size_t listed = 0;
        for (const auto& entry : ravlin::test::ManagerProbe(*mgr_).sockets()) {
            Socket* s = entry.second;
            if (s->silent_for(settings_.peerTimeout)) {
                // A silent peer beyond the limit is left out altogether: it gets no keep-alive in
                // this check either, and stays overdue for the next one.
                if (listed >= maxActive) continue;
                ++listed;
                o.timedOut.push_back(entry.first);
            } else if (std::max(ravlin::test::SocketProbe(*s).lastSend(), queued_at(entry.first)) +
                           settings_.keepAliveInterval <
                       ravlin::test::ManagerProbe(*mgr_).now()) {
                // The comparison is strict, so a deadline equal to the clock is not due: after a
                // send at 1.0 s, a check at 1.5 s queues nothing, and one a microsecond later
                // does.
                o.keptAlive.push_back(entry.first);
            }
        }
        return o;
    }

    Outcome check(unsigned maxActive) {
        // Message counts before the call. Keep-alives are recognised only by a queue that has
        // grown, so this must be filled before check_timeouts runs.
        std::map<std::uint32_t, unsigned> queued;
        for (const auto& entry : ravlin::test::ManagerProbe(*mgr_).sockets()) {
            queued[entry.first] = ravlin::test::SocketProbe(*entry.second).bufOut().message_count();
        }
        // Starts from an empty list, to match expected(), which counts its time-outs from zero on
        // every check.
        ravlin::test::ManagerProbe(*mgr_).active().clear();
        ravlin::test::ManagerProbe(*mgr_).check_timeouts(maxActive);
        Outcome o;
        // Walks the snapshot and not the live table, because a peer that timed out is found by its
        // absence from sockets().
        for (const auto& [key, before] : queued) {
            auto it = ravlin::test::ManagerProbe(*mgr_).sockets().find(key);
            if (it == ravlin::test::ManagerProbe(*mgr_).sockets().end()) {
                o.timedOut.push_back(key);
            } else if (ravlin::test::SocketProbe(*it->second).bufOut().message_count() > before) {
                o.keptAlive.push_back(key);
                // Queuing does not count as a send in lastSend(), so the time is kept here;
                // without it expected() would ask for another keep-alive at the very next check.
                queuedAt_[key] = ravlin::test::ManagerProbe(*mgr_).now();
            }
        }
        return o;
    }

    // Adds a peer without a system handle. Its port comes from its slot, 1000 for the first and
    // 1030 for the 31st, and stays unique within a run because removed peers leave an empty slot.
    Socket* add() {
        Socket* s =
            adopt(ravlin::kNoHandle,
                  ravlin::test::loopback_address(static_cast<std::uint16_t>(1000 + peers_.size())));
        peers_.push_back(s);
        return s;
    }

    // Runs the steps; every check compares the heap with the walk.
    void run(const std::vector<Step>& steps, unsigned maxActive, const std::string& name) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& st = steps[i];
            // Only a jump takes its value as it stands; for the other ops a negative value counts
            // as zero.
            ravlin::test::ManagerProbe(*mgr_).now() +=
                st.op == Op::jump ? st.value : std::max(st.value, 0.0);
            // An index of -1, or one past the peers added so far, gives no peer, and the step then
            // only moves the clock. Random steps rely on this.
            Socket* p = st.peer >= 0 && st.peer < static_cast<int>(peers_.size())
                            ? peers_[static_cast<std::size_t>(st.peer)]
                            : nullptr;
            const bool open = p != nullptr && !p->is_closed();
            switch (st.op) {
                // Only the field moves and the heap is not told, so the next check has to notice
                // the later deadline by itself.
                case Op::recv:
                    if (open)
                        ravlin::test::SocketProbe(*p).lastRecv() =
                            ravlin::test::ManagerProbe(*mgr_).now();
                    break;
                case Op::send:  // what the write handler does with the queue
                    if (open) {
                        unsigned char spare[1400];
                        // Takes messages until the result is negative; zero must not end the loop,
                        // since an empty message has that length.
                        while (ravlin::test::SocketProbe(*p).bufOut().get_message(
                                   spare, sizeof spare) >= 0) {
                        }
                        ravlin::test::SocketProbe(*p).lastSend() =
                            ravlin::test::ManagerProbe(*mgr_).now();
                    }
                    break;
                case Op::remove:
                    if (p != nullptr) {
                        // The slot is emptied, not erased: later indices still name the same
                        // peers, and neither a later step nor the clean-up releases this one
                        // twice.
                        peers_[static_cast<std::size_t>(st.peer)] = nullptr;
                        release(p);
                    }
                    break;
                case Op::close:
                    // The closed peer keeps its slot, so a later remove or the clean-up still
                    // releases it.
                    if (open) p->close(RC_error);
                    break;
                case Op::add:
                    add();
                    break;
                case Op::jump:
                    break;
                case Op::check: {
                    // The prediction must come first, because check() removes peers, queues
                    // messages and updates queuedAt_.
                    Outcome want = expected(maxActive);
                    Outcome got = check(maxActive);
                    // A failed assertion leaves only run(); the callers still clean up and then
                    // stop on HasFatalFailure().
                    ASSERT_EQ(got, want) << name << ", step " << i << ": expected "
                                         << describe(want) << ", got " << describe(got);
                    break;
                }
            }
        }
    }

    // Zero for a key without a queued keep-alive lets lastSend() win the std::max in expected().
    double queued_at(std::uint32_t key) const {
        auto it = queuedAt_.find(key);
        return it == queuedAt_.end() ? 0.0 : it->second;
    }

    // Indexed by Step::peer; null once the peer has been removed.
    std::vector<Socket*> peers_;
    std::map<std::uint32_t, double> queuedAt_;  // when check() saw a keep-alive queued
};

TEST_F(TimersTest, DeadlinesMovedInEveryOrderFireAsTheWalkDid) {
    struct Case {
        const char* name;
        int peers;
        unsigned maxActive;
        std::vector<Step> steps;
    };
    // Times add up from step to step. In the second case the receive is at 1.9 s and the checks at
    // 2.1, 3.8 and 4.0 s see silences of 0.2, 1.9 and 2.1 s, so only the last times out. With five
    // silent peers and an array of two, the four checks time out 2, 2, 1 and 0.
    const std::vector<Case> cases = {
        {"silent peers time out, one keep-alive each half second",
         2,
         8,
         {{Op::check, -1, 0.3}, {Op::check, -1, 0.3}, {Op::check, -1, 1.0}, {Op::check, -1, 1.0}}},
        {"a receive just before the deadline keeps the peer",
         1,
         8,
         {{Op::recv, 0, 1.9}, {Op::check, -1, 0.2}, {Op::check, -1, 1.7}, {Op::check, -1, 0.2}}},
        {"a send pushes the keep-alive back, a receive the time-out",
         2,
         8,
         {{Op::send, 0, 0.4},
          {Op::check, -1, 0.2},
          {Op::recv, 1, 0.5},
          {Op::check, -1, 0.0},
          {Op::send, 1, 0.3},
          {Op::check, -1, 0.6},
          {Op::check, -1, 1.5}}},
        {"a deadline exactly now has not passed",
         1,
         8,
         {{Op::send, 0, 1.0}, {Op::check, -1, 0.5}, {Op::check, -1, 0.0}, {Op::check, -1, 1e-6}}},
        {"deleted and closed peers leave the heap, their keys are reused",
         3,
         8,
         {{Op::check, -1, 0.6},
          {Op::remove, 0, 0.0},
          {Op::close, 1, 0.0},
          {Op::add, -1, 0.1},
          {Op::check, -1, 0.5},
          {Op::check, -1, 2.0}}},
        {"a peer handed out between checks is due from its own times",
         1,
         8,
         {{Op::check, -1, 1.0}, {Op::add, -1, 0.0}, {Op::check, -1, 0.6}, {Op::check, -1, 1.5}}},
        {"a full array leaves time-outs for the next check",
         5,
         2,
         {{Op::check, -1, 2.5}, {Op::check, -1, 0.0}, {Op::check, -1, 0.0}, {Op::check, -1, 0.1}}},
        {"a host that stalled for a minute",
         3,
         8,
         {{Op::recv, 0, 0.1},
          {Op::check, -1, 0.2},
          {Op::jump, -1, 60.0},
          {Op::check, -1, 0.0},
          {Op::check, -1, 0.0}}},
    };
    for (const Case& c : cases) {
        start();
        for (int i = 0; i < c.peers; ++i) add();
        run(c.steps, c.maxActive, c.name);
        for (Socket* p : peers_) {
            if (p != nullptr) release(p);
        }
        peers_.clear();
        // Recorded times belong to the manager about to be disposed; kept, they would delay the
        // keep-alives expected of peers with the same keys in the next case.
        queuedAt_.clear();
        mgr_->dispose();
        mgr_ = nullptr;
        if (HasFatalFailure()) return;
    }
}

// Random orders of the same operations, many peers, small and large arrays.
TEST_F(TimersTest, RandomOrdersFireAsTheWalkDid) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        // A fixed seed makes a failure repeatable from the seed in its message.
        std::mt19937 rng(seed);
        // Seeds divisible by three use an array of 3, so that time-outs are likely to spill over
        // into later checks.
        const unsigned maxActive = seed % 3 == 0 ? 3 : 64;
        std::vector<Step> steps;
        for (int i = 0; i < 400; ++i) {
            const int r = static_cast<int>(rng() % 100);
            // Drawn from 40 slots while the run starts with 30 peers, so some steps name peers
            // added later or not at all.
            const int peer = static_cast<int>(rng() % 40);
            // From 0 to 0.2475 s in steps of 0.0025 s.
            const double dt = (rng() % 100) / 400.0;
            Op op = r < 30   ? Op::recv
                    : r < 55 ? Op::send
                    : r < 60 ? Op::remove
                    : r < 64 ? Op::close
                    : r < 72 ? Op::add
                    : r < 73 ? Op::jump
                             : Op::check;
            // A jump of at least 5 s exceeds the 2 s time-out, so peers that receive nothing
            // afterwards are overdue at the next check.
            steps.push_back({op, peer, op == Op::jump ? 5.0 + dt : dt});
        }
        start();
        for (int i = 0; i < 30; ++i) add();
        run(steps, maxActive, "seed " + std::to_string(seed));
        // The peers are released before the heap is measured below, so the bound follows what
        // sockets() then holds: with none left it would be 4 * (0 + 16) + 1 = 65 entries.
        for (Socket* p : peers_) {
            if (p != nullptr) release(p);
        }
        peers_.clear();
        queuedAt_.clear();
        // The heap keeps no more than a few entries per peer.
        EXPECT_LE(ravlin::test::ManagerProbe(*mgr_).timers().size(),
                  4 * (ravlin::test::ManagerProbe(*mgr_).sockets().size() + 16) + 1);
        mgr_->dispose();
        mgr_ = nullptr;
        if (HasFatalFailure()) return;
    }
}

}  // namespace
