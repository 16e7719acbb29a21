/*
 * Checks how a settings record is built and how CreateRavlin treats it. The version is checked
 * first, then zero limits are filled in inside the caller's record, then the sum of the two sizes
 * is checked, and a manager that opens keeps its own copy of the record. The fixture routes
 * reports to a recorder and debug lines to a capture, and disposes the managers it created when a
 * test ends. The table tests clear the recorded reports before each case, so the counts belong to
 * one call.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "errors/reporting.h"
#include "socketbase/socket_manager.h"
#include "support/capture.h"
#include "support/manager_probe.h"
#include "support/names.h"

namespace {

constexpr int kNote = ES_note | EA_unknown | EO_noError;

TEST(RavlinSettings, ConstructorZeroesTheRecordAndSetsItsDefaults) {
    // Built over garbage, so that a field or padding byte left alone shows.
    alignas(RavlinSettings) unsigned char raw[sizeof(RavlinSettings)];
    std::memset(raw, 0xAB, sizeof raw);
    RavlinSettings* s = new (raw) RavlinSettings;
    EXPECT_EQ(s->size, 56u);
    EXPECT_EQ(s->version, 0x13001300u);
    EXPECT_EQ(s->maxMessageCount, 0u);
    EXPECT_EQ(s->maxMessageSize, 0u);
    EXPECT_EQ(s->queueSize, 0u);
    EXPECT_EQ(s->port, 0);
    EXPECT_TRUE(s->reliable);
    EXPECT_FALSE(s->accepting);
    EXPECT_TRUE(s->debug);
    EXPECT_EQ(s->keepAliveInterval, 0.0);
    EXPECT_EQ(s->peerTimeout, 0.0);
    EXPECT_EQ(s->errorNotify, nullptr);
    // Walks the gap between the debug flag and the next field. The check reads raw and not s,
    // since padding has no name to read it by.
    for (std::size_t i = offsetof(RavlinSettings, debug) + 1;
         i < offsetof(RavlinSettings, keepAliveInterval); ++i) {
        EXPECT_EQ(raw[i], 0) << "padding byte " << i;
    }
    // Placement new took no memory from the heap, so the destructor is called by hand and nothing
    // is deleted.
    s->~RavlinSettings();
}

// Every report goes to a recorder, the debug channel to a capture.
class CreateRavlinTest : public ::testing::Test {
  protected:
    void SetUp() override { SetRavlinErrorNotify(&notify_); }
    // The managers go first, while the recorder and the capture they may still write to exist; the
    // members are destroyed after TearDown.
    void TearDown() override {
        for (ISocketManager* m : managers_) m->dispose();
    }

    // A refused record gives null, which is passed on and not kept for disposal. A test must not
    // dispose what it gets here, or TearDown would do it a second time.
    SocketManager* create(RavlinSettings* settings) {
        ISocketManager* m = CreateRavlin(settings);
        if (m != nullptr) managers_.push_back(m);
        return static_cast<SocketManager*>(m);
    }
    // The spelling is that of the line the library writes; a different one here would make the
    // search fail.
    bool opened() const {
        return capture_.all().find("SocketManager::open() was succesful") != std::string::npos;
    }

    ProcessState state_;
    ErrorRecorder notify_;
    DebugCapture capture_;
    std::vector<ISocketManager*> managers_;
};

TEST_F(CreateRavlinTest, ZeroLimitsAreDefaultedInPlaceWithANoteEach) {
    struct Case {
        unsigned count, size, queue;
        unsigned wantCount, wantSize, wantQueue;
        std::vector<std::string> notes;
    };
    // Three zeros give three notes in the order count, size, queue. A limit that is already set,
    // however small, is kept without a note, as in {1, 2, 3}.
    const Case cases[] = {
        {0,
         0,
         0,
         50,
         1400,
         4000,
         {"Setting maxMessageCount to 50.", "Setting maxMessageSize to 1400.",
          "Setting queueSize to 4000."}},
        {7, 0, 9000, 7, 1400, 9000, {"Setting maxMessageSize to 1400."}},
        {1, 2, 3, 1, 2, 3, {}},
    };
    for (const Case& c : cases) {
        notify_.reports.clear();
        RavlinSettings s;
        s.maxMessageCount = c.count;
        s.maxMessageSize = c.size;
        s.queueSize = c.queue;
        SocketManager* mgr = create(&s);
        ASSERT_NE(mgr, nullptr);
        EXPECT_EQ(s.maxMessageCount, c.wantCount);
        EXPECT_EQ(s.maxMessageSize, c.wantSize);
        EXPECT_EQ(s.queueSize, c.wantQueue);
        // The manager's copy is taken after the defaults.
        EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).settings().maxMessageCount, c.wantCount);
        EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).settings().maxMessageSize, c.wantSize);
        EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).settings().queueSize, c.wantQueue);
        ASSERT_EQ(notify_.reports.size(), c.notes.size());
        for (std::size_t i = 0; i < c.notes.size(); ++i) {
            EXPECT_EQ(notify_.reports[i].code, kNote);
            EXPECT_EQ(notify_.reports[i].text, c.notes[i]);
            EXPECT_EQ(notify_.reports[i].socket, nullptr);
        }
    }
}

TEST_F(CreateRavlinTest, QueueAndMessageSizeTogetherAreLimitedTo65536) {
    struct Case {
        unsigned size, queue;
        bool accepted;
    };
    // 1400 + 64136 = 65536 is still accepted and one more is not. In 32 bits 0xFFFFFFFF + 2 would
    // come out as 1 and 0x80000000 twice as 0, both below the limit.
    const Case cases[] = {
        {1400, 64136, true},
        {1400, 64137, false},
        {65535, 1, true},
        {1, 65535, true},
        {65536, 1, false},
        // A sum that wraps around 32 bits must not slip under the limit.
        {0xFFFFFFFFu, 2, false},
        {2, 0xFFFFFFFFu, false},
        {0x80000000u, 0x80000000u, false},
    };
    for (const Case& c : cases) {
        notify_.reports.clear();
        capture_.lines.clear();
        RavlinSettings s;
        s.maxMessageSize = c.size;
        s.queueSize = c.queue;
        SocketManager* mgr = create(&s);
        EXPECT_EQ(mgr != nullptr, c.accepted) << c.size << " + " << c.queue;
        EXPECT_EQ(opened(), c.accepted) << c.size << " + " << c.queue;
        if (c.accepted) continue;
        ASSERT_EQ(notify_.reports.size(), 2u);  // the maxMessageCount note, then the refusal
        EXPECT_EQ(notify_.reports[1].code, ES_error | EA_unknown | EO_noError);
        EXPECT_EQ(notify_.reports[1].text, "queueSize + maxMessageSize must be <= 65536.");
    }
}

TEST_F(CreateRavlinTest, RequestedVersionAbove0x1300IsRefused) {
    struct Case {
        unsigned version;
        bool accepted;
    };
    // The low 16 bits decide: 0x13001300 and 0x00001300 both ask for 0x1300 and pass, while
    // 0x0000FFFF is refused although as a whole it is smaller than 0x13001300.
    const Case cases[] = {
        {0x13001300u, true},  {0x00001300u, true},  {0x00000000u, true},  {0x000012FFu, true},
        {0x13001301u, false}, {0xFFFF1301u, false}, {0x0000FFFFu, false},
    };
    // The two debug flags always differ, so that a line gated by either shows.
    for (bool debug : {false, true}) {
        for (const Case& c : cases) {
            notify_.reports.clear();
            capture_.lines.clear();
            // Set to the opposite of the record's flag, so a refused call that copied the record's
            // flag to the process would show in the last check.
            set_process_debug(!debug);
            RavlinSettings s;
            s.version = c.version;
            s.debug = debug;
            SocketManager* mgr = create(&s);
            EXPECT_EQ(mgr != nullptr, c.accepted) << std::hex << c.version;
            if (c.accepted) continue;
            // Refused before anything else: the line is written whatever debug says,
            // and neither the defaults nor the debug flag are touched.
            ASSERT_EQ(capture_.lines.size(), 1u);
            EXPECT_EQ(capture_.lines[0],
                      "CreateRavlin: Requested version is greater than supported version.\n");
            ASSERT_EQ(notify_.reports.size(), 1u);
            EXPECT_EQ(notify_.reports[0].code,
                      ES_catastrophic | EA_initialization | EO_unsupportedVersion);
            EXPECT_EQ(s.maxMessageCount, 0u);
            EXPECT_EQ(process_debug(), !debug);
        }
    }
}

// Null acts like a record with the constructor's defaults and the limits filled in. Reliable and
// not accepting means there is nothing to listen on: no handle and an empty master set, yet the
// scratch buffer exists and open succeeds.
TEST_F(CreateRavlinTest, NullSettingsGiveADefaultTcpManagerWithoutASocket) {
    SocketManager* mgr = create(nullptr);
    ASSERT_NE(mgr, nullptr);
    EXPECT_TRUE(ravlin::test::ManagerProbe(*mgr).settings().reliable);
    EXPECT_FALSE(ravlin::test::ManagerProbe(*mgr).settings().accepting);
    EXPECT_TRUE(ravlin::test::ManagerProbe(*mgr).settings().debug);
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).settings().maxMessageCount, 50u);
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).settings().maxMessageSize, 1400u);
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).settings().queueSize, 4000u);
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).listening(), ravlin::kNoHandle);
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).handleCount(), 0);
    EXPECT_EQ(ravlin::test::ManagerProbe(*mgr).masterSet().count, 0u);
    EXPECT_NE(ravlin::test::ManagerProbe(*mgr).scratch(), nullptr);
    EXPECT_TRUE(opened());
}

// The process flag follows the latest record: true after loud, false after quiet. The first
// manager answers from its copy and stays true.
TEST_F(CreateRavlinTest, EachCallSetsTheProcessDebugFlagAndManagersKeepTheirOwn) {
    RavlinSettings loud;
    SocketManager* first = create(&loud);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(process_debug());

    RavlinSettings quiet;
    quiet.debug = false;
    ASSERT_NE(create(&quiet), nullptr);
    EXPECT_FALSE(process_debug());
    EXPECT_TRUE(ravlin::test::ManagerProbe(*first).settings().debug);

    // Later changes to the host's record do not reach the manager's copy.
    loud.maxMessageSize = 7;
    EXPECT_EQ(ravlin::test::ManagerProbe(*first).settings().maxMessageSize, 1400u);
}

}  // namespace
