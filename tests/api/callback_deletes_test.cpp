// A host's error callback that deletes sockets, or disposes of its manager,
// in the middle of a poll: the sockets a report names, the next one the poll
// would serve, or all of them. The poll goes on without touching what was
// deleted (the sanitizer run shows it), never reports or lists a socket after
// its deletion, and leaves nothing in the manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/hosts.h"
#include "support/names.h"

namespace {

constexpr int kPeers = 3;

// Which of the server's peers the callback deletes at a report that names one.
enum class Victims { reported, next, all };
// What makes the server report its peers: a message it cannot take (a frame
// longer than its maxMessageSize over TCP, a datagram for a full queue over
// UDP), or the peers' silence.
enum class Cause { refusedMessage, silence };

struct Row {
    const char* name;
    bool reliable;
    Cause cause;
    Victims victims;
};
void PrintTo(const Row& r, std::ostream* os) {
    *os << r.name;
}

class DeleteInCallback : public IErrorNotify {
  public:
    void on_error(const ErrorReport& report) override {
        if (report.socket == nullptr) return;
        if (std::find(deletedThisPoll.begin(), deletedThisPoll.end(), report.socket) !=
            deletedThisPoll.end()) {
            ADD_FAILURE() << "a report names a socket deleted earlier in the same poll";
            return;
        }
        auto at = std::find_if(owned.begin(), owned.end(),
                               [&](const SocketPtr& s) { return s.get() == report.socket; });
        if (at == owned.end()) return;
        ++reports;
        reported.push_back(report.socket);
        switch (victims) {
            case Victims::reported:
                remove(at);
                break;
            case Victims::next: {
                // The next live peer after the reported one, wrapping round; the
                // reported one itself once it is the last.
                auto next = at;
                do {
                    next = next + 1 == owned.end() ? owned.begin() : next + 1;
                } while (next != at && !*next);
                remove(next);
                break;
            }
            case Victims::all:
                for (auto it = owned.begin(); it != owned.end(); ++it) remove(it);
                break;
        }
    }
    // Every peer was deleted or reported.
    bool settled() const {
        return std::all_of(owned.begin(), owned.end(), [&](const SocketPtr& s) {
            return !s || std::find(reported.begin(), reported.end(), s.get()) != reported.end();
        });
    }

    Victims victims = Victims::reported;
    std::vector<SocketPtr> owned;  // the server's peers
    std::vector<const ISocket*> deletedThisPoll;
    std::vector<const ISocket*> reported;
    int reports = 0;

  private:
    void remove(std::vector<SocketPtr>::iterator it) {
        if (!*it) return;
        deletedThisPoll.push_back(it->get());
        it->reset();
    }
};

class CallbackDeletes : public ::testing::TestWithParam<Row> {};

TEST_P(CallbackDeletes, ThePollGoesOnWithoutTheDeletedSockets) {
    const Row& row = GetParam();
    Hosts hosts;
    DeleteInCallback notify;
    notify.victims = row.victims;
    Host& server = hosts.make(row.reliable, true, [&](RavlinSettings& s) {
        s.errorNotify = &notify;
        s.maxMessageSize = 1000;
        if (!row.reliable) s.maxMessageCount = 1;
        if (row.cause == Cause::silence) s.peerTimeout = 0.2;
    });
    std::vector<Host*> clients;
    std::vector<SocketPtr> connected;
    for (int i = 0; i < kPeers; ++i) {
        clients.push_back(
            &hosts.make(row.reliable, false, [](RavlinSettings& s) { s.maxMessageSize = 4000; }));
        connected.push_back(hosts.connect(*clients.back(), server.port));
        ASSERT_TRUE(connected.back());
        notify.owned.push_back(hosts.accept_one(server));
        ASSERT_TRUE(notify.owned.back());
    }
    if (row.cause == Cause::refusedMessage) {
        // All of them arrive before the server's next poll, which serves them in one pass.
        for (int i = 0; i < kPeers; ++i) {
            if (row.reliable) {
                ASSERT_TRUE(put(connected[i].get(), std::string(2000, 'x')));
            } else {
                ASSERT_TRUE(put(connected[i].get(), "fits"));
                ASSERT_TRUE(put(connected[i].get(), "refused"));
            }
            clients[i]->poll(0.0);
        }
    }
    for (int i = 0; i < 200 && !notify.settled(); ++i) {
        notify.deletedThisPoll.clear();
        server.poll(0.01);
        for (const ISocket* gone : notify.deletedThisPoll) {
            EXPECT_FALSE(server.listed(gone)) << "the array lists a socket deleted in the poll";
        }
        if (row.cause == Cause::refusedMessage && notify.reports == 0) {
            for (Host* c : clients) c->poll(0.0);
        }
    }
    EXPECT_GE(notify.reports, 1);
    notify.deletedThisPoll.clear();
    for (SocketPtr& s : notify.owned) s.reset();
    server.poll(0.0);
    // A datagram from a deleted UDP peer's address admits a new peer.
    ISocket* admitted[8];
    for (int n; (n = server.mgr->accept(admitted, 8)) > 0;) {
        for (int i = 0; i < n; ++i) delete admitted[i];
    }
    RavlinManagerInfo info{};
    info.size = sizeof info;
    ASSERT_EQ(GetRavlinManagerInfo(server.mgr, &info), 1);
    EXPECT_EQ(info.peers, 0u);
    for (SocketPtr& s : connected) s.reset();
}

const Row kRows[] = {
    {"TcpRefusedReported", true, Cause::refusedMessage, Victims::reported},
    {"TcpRefusedNext", true, Cause::refusedMessage, Victims::next},
    {"TcpRefusedAll", true, Cause::refusedMessage, Victims::all},
    {"TcpSilenceReported", true, Cause::silence, Victims::reported},
    {"TcpSilenceNext", true, Cause::silence, Victims::next},
    {"TcpSilenceAll", true, Cause::silence, Victims::all},
    {"UdpRefusedReported", false, Cause::refusedMessage, Victims::reported},
    {"UdpRefusedNext", false, Cause::refusedMessage, Victims::next},
    {"UdpRefusedAll", false, Cause::refusedMessage, Victims::all},
    {"UdpSilenceReported", false, Cause::silence, Victims::reported},
    {"UdpSilenceNext", false, Cause::silence, Victims::next},
    {"UdpSilenceAll", false, Cause::silence, Victims::all},
};
INSTANTIATE_TEST_SUITE_P(Rows, CallbackDeletes, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// Disposes of the manager at the first report that names a socket, after
// deleting that socket; the rest stay with the host.
class DisposeInCallback : public IErrorNotify {
  public:
    void on_error(const ErrorReport& report) override {
        if (report.socket == nullptr || mgr == nullptr) return;
        for (SocketPtr& s : owned) {
            if (s.get() == report.socket) s.reset();
        }
        mgr->dispose();
        mgr = nullptr;
    }
    ISocketManager* mgr = nullptr;
    std::vector<SocketPtr> owned;
};

// The manager goes when the poll in which the host disposed of it returns;
// the sockets the host still holds outlive it, closed, refusing every call,
// and are deleted afterwards.
TEST(DisposeInCallback, TheManagerGoesWhenThePollReturnsAndItsSocketsOutliveIt) {
    for (bool reliable : {true, false}) {
        SCOPED_TRACE(reliable ? "TCP" : "UDP");
        Hosts hosts;
        DisposeInCallback notify;
        RavlinSettings settings;
        settings.reliable = reliable;
        settings.accepting = true;
        settings.debug = false;
        settings.port = 0;
        settings.maxMessageSize = 1000;
        settings.maxMessageCount = reliable ? 0 : 1;
        settings.errorNotify = &notify;
        Host server;
        server.mgr = CreateRavlin(&settings);
        ASSERT_NE(server.mgr, nullptr);
        server.port = GetRavlinLocalPort(server.mgr);
        notify.mgr = server.mgr;

        std::vector<SocketPtr> connected;
        for (int i = 0; i < kPeers; ++i) {
            Host& client =
                hosts.make(reliable, false, [](RavlinSettings& s) { s.maxMessageSize = 4000; });
            connected.push_back(hosts.connect(client, server.port));
            ASSERT_TRUE(connected.back());
            ISocket* s = nullptr;
            for (int tries = 0; tries < 500 && s == nullptr; ++tries) {
                hosts.pump_until([] { return false; }, 0.002);
                server.poll(0.002);
                if (server.mgr->accept(&s, 1) != 1) s = nullptr;
            }
            ASSERT_NE(s, nullptr);
            notify.owned.push_back(hosts.own(s));
        }
        for (SocketPtr& c : connected) {
            if (reliable) {
                ASSERT_TRUE(put(c.get(), std::string(2000, 'x')));
            } else {
                ASSERT_TRUE(put(c.get(), "fits"));
                ASSERT_TRUE(put(c.get(), "refused"));
            }
        }
        hosts.pump_until([] { return false; }, 0.05);
        for (int i = 0; i < 100 && notify.mgr != nullptr; ++i) {
            server.poll(0.01);
            hosts.pump_until([] { return false; }, 0.002);
        }
        ASSERT_EQ(notify.mgr, nullptr) << "no report named a socket";
        for (SocketPtr& s : notify.owned) {
            if (!s) continue;
            EXPECT_TRUE(s->is_closed());
            EXPECT_EQ(s->put_message("x", 1), -1);
            char room[8];
            EXPECT_EQ(s->get_message(room, sizeof room), -1);
            RavlinSocketInfo info{};
            info.size = sizeof info;
            ASSERT_EQ(GetRavlinSocketInfo(s.get(), &info), 1);
            EXPECT_EQ(info.closeReason, RC_disposed);
            s.reset();
        }
        for (SocketPtr& s : connected) s.reset();
    }
}

}  // namespace
