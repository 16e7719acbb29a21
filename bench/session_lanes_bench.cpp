// Two session engines over a simulated link (50 +- 10 ms each way, 3 % loss,
// a fake clock, no sockets): a stream of 100 messages a second on lane 0, alone
// and beside a bulk transfer on lane 1 (and, for comparison, beside the same
// bulk on lane 0 itself). Prints the stream's delivery median and 99th
// percentile for each case, over several seeds, side by side.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "session/session.h"

namespace {

using namespace ravlin::session;

struct Link {
    std::multimap<double, std::vector<std::uint8_t>> toA, toB;
};

struct Result {
    double median, p99;
};

Result run(int bulkLane, unsigned seed) {
    Config c;
    c.local = {4000, 262144, 16384};
    c.peer = c.local;
    c.sendBytes = 64000;
    c.sendMessages = 256;
    Session a(c, 2, 0), b(c, 1, 0);
    Link link;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> delays;
    std::vector<std::uint8_t> out(a.max_datagram()), in(4000), bulk(4000, 'b');
    std::uint32_t next = 0;
    const double step = 0.001;
    for (double now = step; now < 30; now += step) {
        for (auto* q : {&link.toA, &link.toB}) {
            Session& to = q == &link.toA ? a : b;
            while (!q->empty() && q->begin()->first <= now) {
                auto d = std::move(q->begin()->second);
                q->erase(q->begin());
                to.on_packet(d.data(), d.size(), now);
            }
        }
        // The stream: one message every 10 ms carrying its put time.
        if (now >= next * 0.01 + 1.0) {
            double t = now;
            std::uint8_t m[16] = {1};
            std::memcpy(m + 8, &t, sizeof t);
            if (a.put(m, sizeof m, kReliableOrdered, 0) >= 0) ++next;
        }
        if (bulkLane >= 0)
            while (a.put(bulk.data(), bulk.size(), kReliableOrdered,
                         static_cast<std::uint8_t>(bulkLane)) >= 0) {
            }
        for (auto* s : {&a, &b}) {
            s->on_time(now);
            auto& q = s == &a ? link.toB : link.toA;
            for (std::size_t n; (n = s->next_datagram(out.data(), now)) > 0;) {
                if (u(rng) < 0.03) continue;
                q.emplace(now + 0.04 + u(rng) * 0.02,
                          std::vector<std::uint8_t>(out.begin(), out.begin() + n));
            }
        }
        for (int n; (n = b.get(in.data(), in.size())) >= 0;) {
            if (n == 16 && in[0] == 1) {
                double t;
                std::memcpy(&t, &in[8], sizeof t);
                if (t > 5) delays.push_back(now - t);  // after the bulk has filled the window
            }
        }
    }
    std::sort(delays.begin(), delays.end());
    if (delays.empty()) return {-1, -1};
    return {delays[delays.size() / 2] * 1000, delays[delays.size() * 99 / 100] * 1000};
}

}  // namespace

int main() {
    std::printf("A stream of 100 messages a second on lane 0 of one session, simulated link\n");
    std::printf("50 +- 10 ms each way, 3 %% loss; delivery in ms, from put to get\n\n");
    std::printf("%-6s %22s %22s %22s\n", "seed", "alone: p50 / p99", "bulk on lane 1",
                "bulk on lane 0");
    std::vector<double> alone, beside, same;
    for (unsigned seed = 1; seed <= 5; ++seed) {
        Result r0 = run(-1, seed), r1 = run(1, seed), r2 = run(0, seed);
        std::printf("%-6u %10.1f / %9.1f %10.1f / %9.1f %10.1f / %9.1f\n", seed, r0.median, r0.p99,
                    r1.median, r1.p99, r2.median, r2.p99);
        alone.push_back(r0.p99);
        beside.push_back(r1.p99);
        same.push_back(r2.p99);
        std::fflush(stdout);
    }
    auto mean = [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v) s += x;
        return s / static_cast<double>(v.size());
    };
    std::printf("\np99 beside bulk on lane 1 / alone: %.2f;  bulk on lane 0 / alone: %.2f\n",
                mean(beside) / mean(alone), mean(same) / mean(alone));
    return 0;
}
