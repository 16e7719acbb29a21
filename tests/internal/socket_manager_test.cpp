/*
 * Tests the socket manager's bookkeeping from open to dispose: which socket it holds of its own,
 * the handle sets it waits on, the queuing space, the ids it issues, the tables of peers and what
 * happens to them at the end. A probe reads and writes the private tables, often with null for a
 * peer where keys or counts are what matters. Sockets that were handed out belong to the host and
 * survive dispose, closed and detached, while those pending accept belong to the manager and are
 * freed with it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "errors/reporting.h"
#include "platform/platform.h"
#include "ravlin/host.h"
#include "socketbase/socket.h"
#include "socketbase/socket_manager.h"
#include "support/capture.h"
#include "support/loopback.h"
#include "support/manager_probe.h"
#include "support/names.h"
#include "support/platform_loopback.h"
#include "support/socket_probe.h"

namespace {

namespace platform = ravlin::platform;

using SocketManagerTest = ManagerTest;

TEST_F(SocketManagerTest, OpenGivesEachShapeItsOwnSocketOrNone) {
    struct Case {
        const char* name;
        bool reliable, accepting, fixedPort;
        int queuingSpace;
    };
    // The space is 0 for TCP. A datagram manager starts with 4096 bytes and, when accepting, gets
    // 5 queues of 4000 on top: 24096. The accepting shapes ask for a fixed port, which is later
    // compared with the one they are bound to.
    const Case cases[] = {
        {"TCP accepting", true, true, true, 0},
        {"TCP not accepting", true, false, false, 0},
        {"UDP not accepting, port 0", false, false, false, 4096},
        {"UDP accepting", false, true, true, 4096 + 5 * 4000},
    };
    for (const Case& c : cases) {
        RavlinSettings s;
        s.debug = true;
        s.reliable = c.reliable;
        s.accepting = c.accepting;
        // A probed port can be taken by another process before the bind; then another.
        SocketManager* mgr = nullptr;
        for (int attempt = 0; attempt < 5 && mgr == nullptr; ++attempt) {
            s.port = c.fixedPort ? free_port() : 0;
            // Drops the lines of a failed attempt, so the search for the open line sees the last
            // attempt alone.
            capture_.lines.clear();
            mgr = static_cast<SocketManager*>(CreateRavlin(&s));
        }
        ASSERT_NE(mgr, nullptr) << c.name;
        EXPECT_NE(ravlin::test::ManagerProbe(*mgr).scratch(), nullptr) << c.name;
        EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).queuingSpace(), c.queuingSpace) << c.name;
        EXPECT_NE(capture_.all().find("Ravlin: SocketManager::open() was succesful.\n"),
                  std::string::npos)
            << c.name;
        // A reliable manager that does not accept has no socket of its own after open, so the
        // checks on the own handle do not apply and the case ends here.
        if (c.reliable && !c.accepting) {
            EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).listening(), kNoHandle) << c.name;
            EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).handleCount(), 0) << c.name;
            EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).masterSet().count, 0u) << c.name;
            mgr->dispose();
            continue;
        }
        Handle own = ravlin::test::ManagerProbe(*mgr).listening();
        ASSERT_NE(own, kNoHandle) << c.name;
        EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).handleCount(), 1) << c.name;
        ASSERT_EQ(ravlin::test::ManagerProbe(*mgr).masterSet().count, 1u) << c.name;
        EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).masterSet().handles[0], own) << c.name;
        EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).maxHandle(), own) << c.name;
        if (c.fixedPort) {
            EXPECT_EQ(platform::local_port(own), s.port) << c.name;
        } else {
            EXPECT_NE(platform::local_port(own), 0) << c.name;
        }
        if (c.reliable) {
            // It listens: a client on 127.0.0.1 gets through.
            Handle client = platform::socket_create(true);
            EXPECT_TRUE(ravlin::test::connect(client, ravlin::test::loopback_address(s.port)))
                << c.name;
            platform::close(client);
        } else {
            // Non-blocking: an empty datagram socket answers at once.
            unsigned char byte = 0;
            platform::Address from;
            // -1 alone could be another failure; the would-block error shows that the call
            // returned for lack of data, as a non-blocking socket does.
            EXPECT_EQ(platform::io().recv_from(own, &byte, 1, &from), -1) << c.name;
            EXPECT_TRUE(platform::is_would_block(platform::last_socket_error())) << c.name;
        }
        mgr->dispose();
        EXPECT_FALSE(handle_open(own)) << c.name;
    }
}

// The open line follows the manager's own flag, not the process-wide one.
TEST_F(SocketManagerTest, TheOpenLineFollowsTheManagersDebugFlag) {
    for (bool debug : {false, true}) {
        set_process_debug(!debug);
        RavlinSettings s;
        s.debug = debug;
        s.maxMessageSize = 1400;
        // open() is called directly on a new manager, so the record does not pass through
        // CreateRavlin first and the message size is filled in by hand. dispose() ends the
        // manager's life; no delete follows.
        auto* mgr = new SocketManager;
        capture_.lines.clear();
        ASSERT_TRUE(mgr->open(&s));
        const std::vector<std::string> none;
        const std::vector<std::string> line = {"Ravlin: SocketManager::open() was succesful.\n"};
        EXPECT_EQ(capture_.lines, debug ? line : none) << debug;
        mgr->dispose();
    }
}

// Port 0 is a valid request for both kinds: there is no invalid-parameter report, and the chosen
// port can be read back from the manager.
TEST_F(SocketManagerTest, PortZeroWhenAcceptingBindsAPortTheSystemChose) {
    for (bool reliable : {true, false}) {
        notify_.reports.clear();
        RavlinSettings s;
        s.reliable = reliable;
        s.accepting = true;
        ISocketManager* mgr = CreateRavlin(&s);
        ASSERT_NE(mgr, nullptr) << reliable;
        EXPECT_TRUE(reports(EO_invalidParameters).empty());
        EXPECT_NE(GetRavlinLocalPort(mgr), 0) << reliable;
        mgr->dispose();
    }
}

// The holder binds port 0, gets a free port from the system and listens on it, so the manager's
// bind to the same port has to fail. CreateRavlin then returns null, and the report keeps the
// system's own error number.
TEST_F(SocketManagerTest, APortInUseFailsOpenWithTheBindReport) {
    Handle holder = platform::socket_create(true);
    ASSERT_TRUE(ravlin::test::bind_loopback(holder, 0));
    ASSERT_TRUE(platform::listen(holder, 1));
    RavlinSettings s;
    s.accepting = true;
    s.port = platform::local_port(holder);
    EXPECT_EQ(CreateRavlin(&s), nullptr);
    platform::close(holder);

    auto inUse = reports(EO_alreadyInUse);
    ASSERT_EQ(inUse.size(), 1u);
    EXPECT_EQ(inUse[0].code & (ES_mask | EA_mask), ES_error | EA_initialization);
    EXPECT_NE(inUse[0].text.find(" in ::bind()"), std::string::npos) << inUse[0].text;
    EXPECT_NE(inUse[0].systemError, 0);
}

// The record's own callback takes the new manager's reports; what CreateRavlin
// and the settings check report has no manager and reaches the process-wide one.
TEST_F(SocketManagerTest, ReportsBeforeAndAfterTheManagerExists) {
    Handle holder = platform::socket_create(true);
    ASSERT_TRUE(ravlin::test::bind_loopback(holder, 0));
    ASSERT_TRUE(platform::listen(holder, 1));
    const std::uint16_t busy = platform::local_port(holder);
    struct Case {
        const char* name;
        unsigned version, queueSize;
        bool accepting;
        std::uint16_t port;
        std::vector<int> processOptions;  // options of the process-wide reports, in order
        std::vector<int> ownOptions;      // options of the record's own callback's reports
    };
    // A limit left 0 gives one note: three in the first case, two where the queue size is given.
    // In the limits case 65000 + 1400 = 66400 is over 65536; its third entry is the refusal, whose
    // option is EO_noError as well. The bind failure comes from a manager that already exists, so
    // it goes to the record's own callback.
    const Case cases[] = {
        {"defaults", 0x1300, 0, false, 0, {EO_noError, EO_noError, EO_noError}, {}},
        {"version refused", 0x1301, 0, false, 0, {EO_unsupportedVersion}, {}},
        {"limits refused", 0x1300, 65000, false, 0, {EO_noError, EO_noError, EO_noError}, {}},
        {"port 0 opens", 0x1300, 4000, true, 0, {EO_noError, EO_noError}, {}},
        {"port in use", 0x1300, 4000, true, busy, {EO_noError, EO_noError}, {EO_alreadyInUse}},
    };
    for (const Case& c : cases) {
        // Fresh for each case, and declared before the manager so that it is still there when
        // dispose runs.
        ravlin::test::ErrorRecorder own;
        notify_.reports.clear();
        RavlinSettings s;
        s.debug = false;
        s.version = c.version;
        s.queueSize = c.queueSize;
        s.accepting = c.accepting;
        s.port = c.port;
        s.errorNotify = &own;
        ISocketManager* mgr = CreateRavlin(&s);
        if (mgr != nullptr) mgr->dispose();
        std::vector<int> processOptions, ownOptions;
        for (const Recorded& r : notify_.reports) processOptions.push_back(r.code & EO_mask);
        for (const Recorded& r : own.reports) ownOptions.push_back(r.code & EO_mask);
        EXPECT_EQ(processOptions, c.processOptions) << c.name;
        EXPECT_EQ(ownOptions, c.ownOptions) << c.name;
    }
    platform::close(holder);
}

TEST_F(SocketManagerTest, MasterSetGrowsByHalfPlusTenAndHoldsEveryHandle) {
    struct Case {
        unsigned peers;
        unsigned capacity;
    };
    // The own handle counts too. 63 peers make 64 handles and fit the first capacity of 64. 64
    // peers make 65, which grows to 65 + 32 + 10 = 107; 200 make 201, which grows to 201 + 100 +
    // 10 = 311.
    const Case cases[] = {{0, 64}, {63, 64}, {64, 107}, {200, 311}};
    for (const Case& c : cases) {
        settings_.accepting = true;
        settings_.port = 0;  // the system picks it
        auto* mgr = static_cast<SocketManager*>(CreateRavlin(&settings_));
        ASSERT_NE(mgr, nullptr);
        // Only the keys count here, so the peers are stand-ins.
        for (unsigned i = 0; i < c.peers; ++i)
            ravlin::test::ManagerProbe(*mgr).sockets()[5000 - i * 3] = nullptr;
        // The keys were put in from 5000 downwards in steps of 3, yet the set must list them in
        // rising order after the own handle. The rebuild takes them from the table, so it has to
        // follow a change made there by hand.
        mgr->rebuild_master_set();

        EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).setCapacity(), c.capacity) << c.peers;
        // The five sets are resized together; one left at the old capacity could not take the
        // handles the others hold.
        for (const auto* set : {&ravlin::test::ManagerProbe(*mgr).masterSet(),
                                &ravlin::test::ManagerProbe(*mgr).readSet(),
                                &ravlin::test::ManagerProbe(*mgr).writeSet(),
                                &ravlin::test::ManagerProbe(*mgr).nextWriteSet(),
                                &ravlin::test::ManagerProbe(*mgr).exceptSet()}) {
            EXPECT_EQ(set->capacity, c.capacity) << c.peers;
        }
        EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).handleCount(), static_cast<int>(c.peers + 1));
        ASSERT_EQ(ravlin::test::ManagerProbe(*mgr).masterSet().count, c.peers + 1);
        EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).masterSet().handles[0],
                  ravlin::test::ManagerProbe(*mgr).listening());
        std::vector<Handle> peers(ravlin::test::ManagerProbe(*mgr).masterSet().handles + 1,
                                  ravlin::test::ManagerProbe(*mgr).masterSet().handles +
                                      ravlin::test::ManagerProbe(*mgr).masterSet().count);
        EXPECT_TRUE(std::is_sorted(peers.begin(), peers.end()));
        // 5000 is the highest peer key, but the system may give the listening socket a higher
        // handle, so the larger of the two is expected.
        Handle largest = std::max(ravlin::test::ManagerProbe(*mgr).listening(),
                                  c.peers ? Handle{5000} : Handle{0});
        EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).maxHandle(), largest);
        // Emptied before dispose, which would otherwise count the null entries as active sockets.
        ravlin::test::ManagerProbe(*mgr).sockets().clear();
        mgr->dispose();
    }
}

TEST_F(SocketManagerTest, UdpWatchesOnlyItsOwnSocket) {
    settings_.reliable = false;
    start();
    // With 100 peers a TCP manager would need 101 entries and a larger set. Datagram peers share
    // the own socket, so their keys are not handles to wait on, and the capacity stays 64.
    for (Handle key = 1; key <= 100; ++key)
        ravlin::test::ManagerProbe(*mgr_).sockets()[key] = nullptr;
    mgr_->rebuild_master_set();
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr_).setCapacity(), 64u);
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr_).handleCount(), 1);
    ASSERT_EQ(ravlin::test::ManagerProbe(*mgr_).masterSet().count, 1u);
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr_).masterSet().handles[0],
              ravlin::test::ManagerProbe(*mgr_).listening());
    ravlin::test::ManagerProbe(*mgr_).sockets().clear();
}

TEST_F(SocketManagerTest, QueuingSpaceGrowsWithPeersAndNeverShrinks) {
    struct Step {
        unsigned peers;
        int space;
    };
    struct Case {
        bool accepting;
        unsigned queueSize;
        std::vector<Step> steps;  // after open, then after each change of peers
    };
    // The steps fit one rule: when (peers + 1) * queue is more than the present space, the space
    // becomes that product, plus 5 queues if accepting. With 5 peers 6 * 4000 = 24000 is still
    // under 24096; with 6 it is 28000, so 28000 + 20000 = 48000. With a queue of 500, 4 peers give
    // 5 * 1024 = 5120. Going back to fewer peers leaves the space as it is.
    const Case cases[] = {
        // 4096 + 5 * 4000 until six peers, then 7 * 4000 + 5 * 4000.
        {true, 4000, {{0, 24096}, {5, 24096}, {6, 48000}, {0, 48000}}},
        {false, 4000, {{0, 4096}, {1, 8000}, {3, 16000}, {1, 16000}}},
        // Below 1024 bytes a queue counts as 1024.
        {false, 500, {{0, 4096}, {4, 5120}}},
    };
    for (const Case& c : cases) {
        RavlinSettings s = settings_;
        s.reliable = false;
        s.accepting = c.accepting;
        s.port = 0;  // an accepting manager gets a port the system chose
        s.queueSize = c.queueSize;
        auto* mgr = static_cast<SocketManager*>(CreateRavlin(&s));
        ASSERT_NE(mgr, nullptr);
        for (const Step& step : c.steps) {
            // The peer table is rebuilt for each step but the manager is kept, since the space of
            // one step is the starting point of the next.
            ravlin::test::ManagerProbe(*mgr).sockets().clear();
            for (unsigned i = 0; i < step.peers; ++i)
                ravlin::test::ManagerProbe(*mgr).sockets()[i + 1] = nullptr;
            mgr->change_queuing_space();
            EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).queuingSpace(), step.space)
                << c.queueSize << " with " << step.peers;
        }
        ravlin::test::ManagerProbe(*mgr).sockets().clear();
        mgr->dispose();
    }
    for (const Recorded& r : notify_.reports) {
        EXPECT_EQ(r.text.find("change_queuing_space"), std::string::npos) << r.text;
    }
}

TEST_F(SocketManagerTest, NextIdSkipsZeroNoneTheOwnSocketAndIdsInUse) {
    settings_.reliable = false;
    start();
    const Handle own = ravlin::test::ManagerProbe(*mgr_).listening();
    struct Case {
        std::uint32_t start;
        std::vector<Handle> inUse;
        std::vector<unsigned> issued;
    };
    // An id must not equal a key in use or the own handle. From 1000 with 1000, 1001 and 1003 in
    // use the answers are 1002 and 1004; from own - 1, itself in use, both it and own are passed
    // over.
    const Case cases[] = {
        {1000, {}, {1000, 1001, 1002}},
        {1000, {1000, 1001, 1003}, {1002, 1004}},
        {own, {}, {own + 1}},
        {own - 1, {own - 1}, {own + 1}},
        // Wrapping: neither the all-ones "no handle" nor 0 is issued.
        {0xFFFFFFFDu, {}, {0xFFFFFFFDu, 0xFFFFFFFEu, 1, 2}},
        {0xFFFFFFFFu, {1}, {2}},
    };
    for (const Case& c : cases) {
        ravlin::test::ManagerProbe(*mgr_).nextId() = c.start;
        ravlin::test::ManagerProbe(*mgr_).sockets().clear();
        for (Handle h : c.inUse) ravlin::test::ManagerProbe(*mgr_).sockets()[h] = nullptr;
        std::vector<unsigned> issued;
        for (std::size_t i = 0; i < c.issued.size(); ++i) issued.push_back(mgr_->next_id());
        EXPECT_EQ(issued, c.issued) << c.start;
    }
    ravlin::test::ManagerProbe(*mgr_).sockets().clear();
}

// Gives a socket a non-null notify object, which is what makes mark_active choose the notified set
// for it.
class CountingNotify : public INotify {
  public:
    void on_activity() override { ++calls; }
    int calls = 0;
};

TEST_F(SocketManagerTest, MarkActiveRecordsEachSocketOnceInTheSetOfItsKind) {
    start();
    Socket* plain = pending();
    Socket* notified = pending();
    CountingNotify notify;
    SetRavlinSocketNotify(notified, &notify);
    EXPECT_EQ(ravlin::test::SocketProbe(*notified).notify(), &notify);
    // Three rounds, because marking again before the sets are emptied must not add a second entry.
    for (int i = 0; i < 3; ++i) {
        mgr_->mark_active(plain);
        mgr_->mark_active(notified);
    }
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr_).active(), (std::set<ISocket*>{plain}));
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr_).notified(), (std::set<ISocket*>{notified}));

    // The choice is made at each mark: with its notify taken away, the same socket now goes to the
    // active set and joins plain there.
    SetRavlinSocketNotify(notified, nullptr);
    mgr_->mark_active(notified);
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr_).active().size(), 2u);
    ravlin::test::ManagerProbe(*mgr_).active().clear();
    ravlin::test::ManagerProbe(*mgr_).notified().clear();
}

TEST_F(SocketManagerTest, RemoveSocketTakesASocketOutOfEveryTable) {
    settings_.reliable = false;
    start();
    Socket* first = pending();
    Socket* second = pending();
    Socket* handedOut = pending();
    // pending() put the socket at the end of the accept queue; taking it off and entering it by
    // handle and by address is what makes it a handed-out one here.
    ravlin::test::ManagerProbe(*mgr_).pendingAccept().pop_back();
    ravlin::test::ManagerProbe(*mgr_).sockets()[ravlin::test::SocketProbe(*handedOut).handle()] =
        handedOut;
    ravlin::test::ManagerProbe(*mgr_).addresses()[ravlin::test::SocketProbe(*handedOut).addr()] =
        handedOut;

    first->close(RC_error);
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr_).pending_list(), (std::deque<Socket*>{second}));
    // The address now belongs to another socket: its entry stays.
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr_).addresses().size(), 1u);
    // Its handle and address entries both go, since this time the address entry points to the
    // socket being closed.
    handedOut->close(RC_error);
    EXPECT_TRUE(ravlin::test::ManagerProbe(*mgr_).sockets().empty());
    EXPECT_TRUE(ravlin::test::ManagerProbe(*mgr_).addresses().empty());
    // If this reached remove_socket again, the socket would be found in no table and the internal
    // report looked for below would appear.
    first->close(RC_error);  // a second close changes nothing
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr_).pendingAccept().size(), 1u);
    EXPECT_TRUE(reports(EO_unknownError, ES_internal).empty());
}

TEST_F(SocketManagerTest, RemovingAnUnknownSocketIsAnAssertionFailure) {
    start();
    Socket* stray = pending();
    ravlin::test::ManagerProbe(*mgr_).pendingAccept().clear();
    // The accept queue was emptied by hand, so the socket is in none of the tables. The failure is
    // reported and the call returns; the process goes on.
    mgr_->remove_socket(stray);
    auto failed = reports(EO_unknownError, ES_internal);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].text.find("!\"Socket not found in SocketManager::remove_socket()\""),
              std::string::npos)
        << failed[0].text;
    EXPECT_NE(failed[0].text.find("src/lib/socketbase"), std::string::npos);
    EXPECT_EQ(failed[0].systemError, -1);
    ravlin::test::SocketProbe(*stray).closed() = true;  // it is gone from the tables already
}

TEST_F(SocketManagerTest, DisposeCountsWhatIsLeftAndFreesPendingSockets) {
    struct Case {
        int handedOut;
        int pending;
        std::vector<std::string> lines;
    };
    // A count of 0 writes no line, and the active line comes before the pending one.
    const Case cases[] = {
        {0, 0, {}},
        {2, 0, {"Ravlin: SocketManager::dispose() sees 2 active sockets.\n"}},
        {0, 1, {"Ravlin: SocketManager::dispose() sees 1 sockets pending accept.\n"}},
        {1,
         3,
         {"Ravlin: SocketManager::dispose() sees 1 active sockets.\n",
          "Ravlin: SocketManager::dispose() sees 3 sockets pending accept.\n"}},
    };
    for (const Case& c : cases) {
        set_process_debug(false);  // the lines are written all the same
        auto* mgr = static_cast<SocketManager*>(CreateRavlin(&settings_));
        ASSERT_NE(mgr, nullptr);
        // Handed-out sockets belong to the host: dispose must not touch them,
        // so null stand-ins are enough.
        for (int i = 0; i < c.handedOut; ++i) {
            ravlin::test::ManagerProbe(*mgr).sockets()[100 + i] = nullptr;
        }
        std::vector<Handle> pendingEnds;
        for (int i = 0; i < c.pending; ++i) {
            ravlin::test::TcpPair p = pair();
            ravlin::test::ManagerProbe(*mgr).pendingAccept().push_back(
                new Socket(mgr, p.server, p.clientAddr));
            pendingEnds.push_back(p.client);
        }
        capture_.lines.clear();
        mgr->dispose();
        EXPECT_EQ(capture_.lines, c.lines);
        // The pending sockets' connections were closed: their peers see the end.
        for (Handle client : pendingEnds) {
            unsigned char byte;
            // 0 is the end of the stream, which recv gives once the other side has closed in
            // order; -1 would be an error.
            EXPECT_EQ(platform::io().recv(client, &byte, 1), 0);
            platform::close(client);
        }
    }
}

// The line counts the open sockets the host still holds; each held socket,
// open or closed already, is left closed and detached, for the host to delete.
TEST_F(SocketManagerTest, DisposeCountsHeldSocketsAndDetachesThem) {
    settings_.accepting = true;
    settings_.port = 0;
    ISocketManager* server = CreateRavlin(&settings_);
    ASSERT_NE(server, nullptr);
    settings_.accepting = false;
    ISocketManager* client = CreateRavlin(&settings_);
    ASSERT_NE(client, nullptr);
    ISocket* active[4];
    // Connects from client to server, then polls the server until accept hands out the other end.
    // The limit of 500 rounds, each waiting up to 2 ms, keeps a lost connection from hanging the
    // test.
    auto connect_pair = [&](ISocket** local, ISocket** remote) {
        ASSERT_EQ(client->connect("127.0.0.1", GetRavlinLocalPort(server), local), 1);
        *remote = nullptr;
        for (int i = 0; i < 500 && *remote == nullptr; ++i) {
            server->poll(0.002, active, 4);
            server->accept(remote, 1);
        }
        ASSERT_NE(*remote, nullptr);
    };
    ISocket *open = nullptr, *openRemote = nullptr, *ended = nullptr, *endedRemote = nullptr;
    connect_pair(&open, &openRemote);
    connect_pair(&ended, &endedRemote);
    // Deleting the remote end closes the connection, but ended learns of it when its own manager
    // polls, hence the loop.
    delete endedRemote;
    for (int i = 0; i < 500 && !ended->is_closed(); ++i) client->poll(0.002, active, 4);
    ASSERT_TRUE(ended->is_closed());

    set_process_debug(false);  // the lines are written all the same
    capture_.lines.clear();
    server->dispose();
    client->dispose();
    // server still holds openRemote; client holds open and ended, but ended is closed and does not
    // count. So each manager writes the number 1.
    EXPECT_EQ(capture_.lines, (std::vector<std::string>{
                                  "Ravlin: SocketManager::dispose() sees 1 active sockets.\n",
                                  "Ravlin: SocketManager::dispose() sees 1 active sockets.\n"}));
    struct Case {
        ISocket* socket;
        int reason;
    };
    // ended keeps RC_peerClosed: dispose detaches it but does not replace the reason it was closed
    // for.
    for (const Case& c :
         {Case{open, RC_disposed}, Case{openRemote, RC_disposed}, Case{ended, RC_peerClosed}}) {
        auto* s = static_cast<Socket*>(c.socket);
        EXPECT_EQ(ravlin::test::SocketProbe(*s).mgr(), nullptr);
        EXPECT_TRUE(ravlin::test::SocketProbe(*s).closed());
        EXPECT_EQ(ravlin::test::SocketProbe(*s).closeReason(), c.reason);
        EXPECT_EQ(ravlin::test::SocketProbe(*s).handle(), kNoHandle);
        // The managers are gone by now; with the null manager pointer checked above, the socket
        // has no link back to them when it is deleted.
        delete s;
    }
}

TEST_F(SocketManagerTest, DisposeFreesPendingUdpPeersAndTheirAddresses) {
    settings_.reliable = false;
    settings_.accepting = true;
    settings_.port = 0;  // the system picks it
    auto* mgr = static_cast<SocketManager*>(CreateRavlin(&settings_));
    ASSERT_NE(mgr, nullptr);
    // The two ports just make two different address keys; nothing is sent to them. Each peer is in
    // both the accept queue and the address table, and dispose has to free it once.
    for (std::uint16_t port : {7001, 7002}) {
        auto* s = new Socket(mgr, 0, ravlin::test::loopback_address(port));
        ravlin::test::ManagerProbe(*mgr).pendingAccept().push_back(s);
        ravlin::test::ManagerProbe(*mgr).addresses()[ravlin::test::SocketProbe(*s).addr()] = s;
    }
    mgr->dispose();  // the leak check of the sanitizer run sees whether they were freed
    EXPECT_TRUE(reports(EO_unknownError, ES_internal).empty());
}

// Readiness that the own socket never should have fails its handler, with its report.
TEST_F(SocketManagerTest, ListeningWritabilityInTcpAndExceptionsFailTheirHandlers) {
    settings_.accepting = true;
    settings_.port = 0;  // the system picks it
    start();
    // The manager is reliable and accepting, so its own socket is a listening one, for which
    // writability has no meaning: the handler reports and returns false.
    EXPECT_FALSE(mgr_->handle_listening_write(1));
    auto failed = reports(EO_unknownError, ES_internal);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(
        failed[0].text.find("!\"what does it mean to get a write ability on a listening socket?\""),
        std::string::npos)
        << failed[0].text;

    notify_.reports.clear();
    // The handler asks the socket for its pending error. That is 0 here, as nothing went wrong,
    // and the handler still reports and returns false.
    EXPECT_FALSE(mgr_->handle_listening_except(1));
    ASSERT_EQ(notify_.reports.size(), 1u);
    EXPECT_EQ(notify_.reports[0].systemError, 0);  // no error pending
    EXPECT_NE(notify_.reports[0].text.find(
                  "SocketManager::handle_listening_except() getsockopt() SO_ERROR"),
              std::string::npos)
        << notify_.reports[0].text;
}

}  // namespace
