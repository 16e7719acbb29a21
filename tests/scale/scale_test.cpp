// One accepting TCP manager with 2,000 connected peers, each of which gets its
// message echoed back. Descriptors above 1023 are the point: a select-based
// wait could not hold them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/hosts.h"
#include "support/names.h"
#include "support/process_figures.h"

namespace {

constexpr int kPeers = 2000;
// Both ends of every connection live in this process, plus a few to spare.
constexpr rlim_t kDescriptors = 2 * kPeers + 64;

using Clock = std::chrono::steady_clock;

TEST(Scale, TwoThousandTcpPeersAreEachEchoed) {
    if (!raise_descriptor_limit(kDescriptors)) GTEST_SKIP() << "cannot raise the descriptor limit";
    Hosts hosts;
    Host& server = hosts.make(true, true);
    Host& client = hosts.make(true, false);
    ASSERT_NE(server.mgr, nullptr);
    const auto deadline = Clock::now() + std::chrono::seconds(120);

    // Connect in batches the listening backlog can hold, taking each batch in.
    std::vector<SocketPtr> connected, accepted;
    while (static_cast<int>(connected.size()) < kPeers && Clock::now() < deadline) {
        for (int i = 0; i < 50 && static_cast<int>(connected.size()) < kPeers; ++i) {
            connected.push_back(hosts.connect(client, server.port));
            ASSERT_NE(connected.back(), nullptr);
        }
        while (accepted.size() < connected.size() && Clock::now() < deadline) {
            server.poll(0.001);
            ISocket* fresh[64];
            int n = server.mgr->accept(fresh, 64);
            for (int i = 0; i < n; ++i) accepted.push_back(hosts.own(fresh[i]));
        }
    }
    ASSERT_EQ(accepted.size(), static_cast<std::size_t>(kPeers));

    for (int i = 0; i < kPeers; ++i)
        ASSERT_TRUE(put(connected[i].get(), "peer " + std::to_string(i)));
    std::vector<std::string> echoed(kPeers);
    int done = 0;
    while (done < kPeers && Clock::now() < deadline) {
        client.poll(0.0, 256);
        server.poll(0.001, 256);
        for (ISocket* s : server.active) {
            for (const std::string& m : take_messages(s)) put(s, m);
        }
        client.poll(0.001, 256);
        for (int i = 0; i < kPeers; ++i) {
            if (!echoed[i].empty()) continue;
            for (const std::string& m : take_messages(connected[i].get())) echoed[i] = m;
            done += echoed[i].empty() ? 0 : 1;
        }
    }
    for (int i = 0; i < kPeers; ++i) ASSERT_EQ(echoed[i], "peer " + std::to_string(i));
    for (const SocketPtr& s : accepted) EXPECT_FALSE(s->is_closed());
}

}  // namespace
