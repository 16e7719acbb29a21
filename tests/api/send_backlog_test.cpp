// RO_sendBacklog: messages the outgoing queue cannot take yet are kept up to a
// bound and go out in order as the queue drains, over TCP and UDP alike.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ravlin/ravlin.h"
#include "support/hosts.h"

namespace {

using namespace ravlin::test;
using Strings = std::vector<std::string>;

RavlinSocketInfo info_of(ISocket* s) {
    RavlinSocketInfo info{};
    info.size = sizeof info;
    EXPECT_EQ(GetRavlinSocketInfo(s, &info), 1);
    return info;
}

// Numbered messages of 100 bytes, so order and loss both show.
std::string numbered(int i) {
    std::string m = "message " + std::to_string(i) + " ";
    m.resize(100, '.');
    return m;
}

// A client whose queue holds ten such messages (1000 bytes), and its peer.
struct Pair {
    explicit Pair(bool reliable, double backlog) {
        auto small = [](RavlinSettings& s) {
            s.queueSize = 1000;
            s.maxMessageSize = 200;
        };
        server = &hosts.make(reliable, true);
        client = &hosts.make(reliable, false, small);
        EXPECT_EQ(SetRavlinOption(client->mgr, RO_sendBacklog, backlog), 1);
        local = hosts.connect(*client, server->port);
        remote = hosts.accept_one(*server);
    }
    // Pumps until the peer has `n` messages or time runs out.
    Strings receive(std::size_t n, double seconds = 10.0) {
        Strings got;
        hosts.pump_until(
            [&] {
                for (std::string& m : take_messages(remote.get())) {
                    if (!m.empty()) got.push_back(m);
                }
                return got.size() >= n;
            },
            seconds);
        return got;
    }
    Hosts hosts;
    Host* server = nullptr;
    Host* client = nullptr;
    SocketPtr local;
    SocketPtr remote;
};

class SendBacklog : public ::testing::TestWithParam<bool> {};

TEST_P(SendBacklog, OffByDefaultAFullQueueRefuses) {
    Pair p(GetParam(), 0);
    ASSERT_NE(p.remote, nullptr);
    int taken = 0;
    while (taken < 100 && put(p.local.get(), numbered(taken))) ++taken;
    EXPECT_LE(taken, 10);
    EXPECT_EQ(p.local->put_message("x", 1), -1);
}

TEST_P(SendBacklog, EveryMessageArrivesInTheOrderPut) {
    Pair p(GetParam(), 100000);
    ASSERT_NE(p.remote, nullptr);
    // 300 messages at once: 10 fit the queue, the rest wait in the backlog.
    const int count = 300;
    for (int i = 0; i < count; ++i) ASSERT_TRUE(put(p.local.get(), numbered(i))) << i;
    const RavlinSocketInfo queued = info_of(p.local.get());
    EXPECT_EQ(queued.messagesQueuedOut, static_cast<unsigned>(count));
    EXPECT_EQ(queued.bytesQueuedOut, 100u * count);
    // Sent a queue at a time, so the peer (UDP) keeps up.
    Strings got = p.receive(count);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(got[i], numbered(i)) << i;
    EXPECT_EQ(info_of(p.local.get()).messagesQueuedOut, 0u);
}

TEST_P(SendBacklog, TheBoundRefusesAndRoomComesBackAsItDrains) {
    // Ten messages of 100 bytes weigh 1020 bytes: a bound of 1020 keeps ten.
    Pair p(GetParam(), 1020);
    ASSERT_NE(p.remote, nullptr);
    int taken = 0;
    while (taken < 100 && put(p.local.get(), numbered(taken))) ++taken;
    EXPECT_EQ(taken, 20);  // ten in the queue, ten in the backlog
    // Never kept: a message no queue takes, and a new one behind the full
    // backlog, even though it would fit the bound on its own.
    EXPECT_EQ(p.local->put_message(std::string(201, 'x').data(), 201), -1);
    EXPECT_EQ(p.local->put_message("", 0), -1);
    Strings got = p.receive(static_cast<std::size_t>(taken));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(taken));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(put(p.local.get(), numbered(taken + i))) << i;
    got = p.receive(10);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got.front(), numbered(taken));
}

// CanPutRavlinMessage answers what put_message does: with the backlog on, a
// message that finds the queue full is taken while the backlog has room.
TEST_P(SendBacklog, CanPutAnswersWhatPutMessageDoes) {
    Pair p(GetParam(), 1020);
    ASSERT_NE(p.remote, nullptr);
    for (int i = 0; i < 25; ++i) {
        const std::string m = numbered(i);
        const int can = CanPutRavlinMessage(p.local.get(), static_cast<unsigned>(m.size()));
        EXPECT_EQ(can == 1, put(p.local.get(), m)) << i;
    }
    EXPECT_EQ(CanPutRavlinMessage(p.local.get(), 201), 0);  // longer than any queue takes
    EXPECT_EQ(CanPutRavlinMessage(p.local.get(), 0), 0);    // the backlog is full
}

TEST_P(SendBacklog, ShutdownSendsTheBacklogFirstAndDeletionDropsIt) {
    Pair p(GetParam(), 100000);
    ASSERT_NE(p.remote, nullptr);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(put(p.local.get(), numbered(i)));
    ASSERT_EQ(ShutdownRavlinSocket(p.local.get()), 1);
    EXPECT_EQ(p.local->put_message("late", 4), -1);
    Strings got = p.receive(50);
    ASSERT_EQ(got.size(), 50u);
    EXPECT_EQ(got.back(), numbered(49));
    if (GetParam()) {  // TCP: the end of the stream follows the last message
        EXPECT_TRUE(p.hosts.pump_until([&] { return p.remote->is_closed(); }));
    } else {
        EXPECT_TRUE(p.hosts.pump_until([&] { return p.local->is_closed(); }));
    }
}

TEST_P(SendBacklog, ADeletedSocketTakesItsBacklogAlong) {
    Pair p(GetParam(), 100000);
    ASSERT_NE(p.remote, nullptr);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(put(p.local.get(), numbered(i)));
    p.local.reset();
    EXPECT_EQ(p.client->poll(0.01), 0);
    if (GetParam()) {
        EXPECT_TRUE(p.hosts.pump_until([&] { return p.remote->is_closed(); }));
    }
    EXPECT_TRUE(p.receive(1, 0.2).empty());
}

std::string transport(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Tcp" : "Udp";
}

INSTANTIATE_TEST_SUITE_P(Transports, SendBacklog, ::testing::Bool(), transport);

// The option's range: whole bytes up to 1 GiB.
TEST(SendBacklogOption, ChecksItsRange) {
    Hosts hosts;
    Host& h = hosts.make(true, false);
    EXPECT_EQ(SetRavlinOption(h.mgr, RO_sendBacklog, 0), 1);
    EXPECT_EQ(SetRavlinOption(h.mgr, RO_sendBacklog, 1073741824), 1);
    EXPECT_EQ(SetRavlinOption(h.mgr, RO_sendBacklog, 1073741825), -1);
    EXPECT_EQ(SetRavlinOption(h.mgr, RO_sendBacklog, -1), -1);
    EXPECT_EQ(SetRavlinOption(h.mgr, RO_sendBacklog, 10.5), -1);
    EXPECT_EQ(SetRavlinOption(h.mgr, RO_sendBacklog, std::nan("")), -1);
    EXPECT_EQ(h.errors.reports.size(), 4u);
}

}  // namespace
