// Service under load: many busy peers and a host array far smaller than their
// number. Every peer must get its turn, whatever its handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "socketbase/socket.h"
#include "support/hosts.h"
#include "support/names.h"
#include "support/socket_probe.h"

namespace {

struct Mode {
    const char* name;
    bool reliable;
};
void PrintTo(const Mode& m, std::ostream* os) {
    *os << m.name;
}

class FairService : public ::testing::TestWithParam<Mode> {
  protected:
    // `count` peers of `server`, each from a manager of its own (a UDP peer is
    // known by its address and port), connected and accepted one by one, so
    // that local[i] and remote[i] are the two ends of one connection.
    void connect_peers(Host& server, int count) {
        for (int i = 0; i < count; ++i) {
            clients_.push_back(&hosts_.make(GetParam().reliable, false));
            local_.push_back(hosts_.connect(*clients_.back(), server.port));
            ISocket* s = nullptr;
            for (int k = 0; k < 2000 && s == nullptr; ++k) {
                clients_.back()->poll(0.0);
                server.poll(0.002);
                server.mgr->accept(&s, 1);
            }
            remote_.push_back(hosts_.own(s));
            ASSERT_TRUE(local_.back() && remote_.back()) << "peer " << i;
            take_messages(local_.back().get());  // UDP: the admission answer
        }
    }

    Hosts hosts_;
    std::vector<Host*> clients_;
    std::vector<SocketPtr> local_, remote_;
};

// The messages served to the lowest and the highest quarter of the handles.
struct Spread {
    std::size_t low = 0;
    std::size_t high = 0;
};
Spread spread(const std::map<std::uint32_t, std::size_t>& byHandle) {
    std::vector<std::size_t> counts;
    for (const auto& entry : byHandle) counts.push_back(entry.second);
    const std::size_t quarter = counts.size() / 4;
    Spread s;
    for (std::size_t i = 0; i < quarter; ++i) {
        s.low += counts[i];
        s.high += counts[counts.size() - 1 - i];
    }
    return s;
}

// TCP: 40 peers keep sending to a host that takes only what its array of 8
// lists. UDP: the host keeps 40 peers' outgoing queues full and sends through
// an array of 8. In both, each poll can serve a fifth of the peers.
TEST_P(FairService, LowAndHighHandlesAreServedAlikeUnderLoad) {
    constexpr int kPeers = 40;
    constexpr int kArray = 8;
    const bool reliable = GetParam().reliable;
    Host& server = hosts_.make(reliable, true);
    connect_peers(server, kPeers);
    if (HasFatalFailure()) return;
    const std::vector<Host*>& clients = clients_;
    const std::vector<SocketPtr>& local = local_;
    const std::vector<SocketPtr>& remote = remote_;

    const std::string message(100, 'm');
    std::map<std::uint32_t, std::size_t> served;  // by the serving side's handle
    int fullPolls = 0;
    for (int round = 0; round < 300; ++round) {
        if (reliable) {
            for (const SocketPtr& s : local) {
                while (put(s.get(), message)) {
                }
            }
            for (Host* c : clients) c->poll(0.0);
            fullPolls += server.poll(0.001, kArray) == kArray ? 1 : 0;
            for (ISocket* s : server.active) {
                served[ravlin::test::SocketProbe(*static_cast<Socket*>(s)).handle()] +=
                    take_messages(s).size();
            }
        } else {
            for (const SocketPtr& s : remote) {
                while (put(s.get(), message)) {
                }
            }
            fullPolls += server.poll(0.001, kArray) == kArray ? 1 : 0;
            for (Host* c : clients) c->poll(0.0);
            for (std::size_t i = 0; i < remote.size(); ++i) {
                served[ravlin::test::SocketProbe(*static_cast<Socket*>(remote[i].get()))
                           .handle()] += take_messages(local[i].get()).size();
            }
        }
    }
    for (const SocketPtr& s : remote)
        served.emplace(ravlin::test::SocketProbe(*static_cast<Socket*>(s.get())).handle(), 0);
    ASSERT_EQ(served.size(), static_cast<std::size_t>(kPeers));
    EXPECT_GT(fullPolls, 100) << "the host was not under load";

    const Spread s = spread(served);
    EXPECT_GT(s.low, 0u);
    EXPECT_GT(s.high, 0u);
    EXPECT_LE(s.low, 2 * s.high) << "low handles " << s.low << ", high handles " << s.high;
    EXPECT_LE(s.high, 2 * s.low) << "low handles " << s.low << ", high handles " << s.high;
}

INSTANTIATE_TEST_SUITE_P(Modes, FairService,
                         ::testing::Values(Mode{"Tcp", true}, Mode{"Udp", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Every peer keeps sending and the host echoes each message it takes: with
// reads alone enough to fill the array at every call, the echoes must still
// leave the host's queues. (What leaves is counted, not what arrives: the
// clients' small datagram buffers may drop UDP echoes.)
TEST_P(FairService, RepliesLeaveWhileReadsFillTheArray) {
    constexpr int kPeers = 20;
    constexpr int kArray = 4;
    const bool reliable = GetParam().reliable;
    Host& server = hosts_.make(reliable, true);
    connect_peers(server, kPeers);
    if (HasFatalFailure()) return;
    const std::vector<Host*>& clients = clients_;
    const std::vector<SocketPtr>& local = local_;
    const std::vector<SocketPtr>& remote = remote_;

    const std::string message(100, 'm');
    std::size_t taken = 0, served = 0;
    int fullPolls = 0;
    for (int round = 0; round < 300; ++round) {
        for (const SocketPtr& s : local) {
            while (put(s.get(), message)) {
            }
        }
        for (Host* c : clients) c->poll(0.0);
        fullPolls += server.poll(0.001, kArray) == kArray ? 1 : 0;
        for (ISocket* s : server.active) {
            for (const std::string& m : take_messages(s)) {
                ++taken;
                served += put(s, m) ? 1 : 0;  // an echo that finds the queue full is dropped
            }
        }
        for (const SocketPtr& s : local) take_messages(s.get());
    }
    std::size_t waiting = 0;
    for (const SocketPtr& s : remote)
        waiting +=
            ravlin::test::SocketProbe(*static_cast<Socket*>(s.get())).bufOut().message_count();
    const std::size_t left = served - waiting;
    EXPECT_GT(fullPolls, 100) << "the host was not under load";
    EXPECT_GE(left, taken / 10) << taken << " messages taken, " << left << " echoes sent";
}
