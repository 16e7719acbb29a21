// The wait handle under an edge-triggered wait (asio's epoll reactor, libuv
// and others register descriptors with EPOLLET): new work gives a new edge
// whether or not the handle was readable already, and what one poll(0) per
// wake-up leaves undone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ravlin/ravlin.h"
#include "support/hosts.h"

namespace {

using namespace ravlin::test;
using Strings = std::vector<std::string>;

// An edge-triggered epoll instance of the host's own, watching the handle.
class EdgeWait {
  public:
    explicit EdgeWait(int handle) : ep_(::epoll_create1(EPOLL_CLOEXEC)), handle_(handle) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLET;
        e.data.fd = handle;
        ok_ = ep_ >= 0 && ::epoll_ctl(ep_, EPOLL_CTL_ADD, handle, &e) == 0;
    }
    ~EdgeWait() {
        if (ep_ >= 0) ::close(ep_);
    }
    EdgeWait(const EdgeWait&) = delete;
    EdgeWait& operator=(const EdgeWait&) = delete;
    bool ok() const { return ok_; }
    // True when an edge came within `ms`.
    bool edge(int ms) {
        epoll_event e{};
        return ::epoll_wait(ep_, &e, 1, ms) == 1;
    }
    // The handle's level, as poll(2) sees it.
    bool readable() const {
        pollfd p{handle_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

  private:
    int ep_;
    int handle_;
    bool ok_ = false;
};

class EdgeTriggered : public ::testing::TestWithParam<bool> {
  protected:
    // A server with one peer taken in and the handshake's traffic served.
    void SetUp() override {
        server_ = &hosts_.make(GetParam(), true);
        client_ = &hosts_.make(GetParam(), false);
        handle_ = GetRavlinWaitHandle(server_->mgr);
        if (handle_ < 0) GTEST_SKIP() << "no wait handle on this platform";
        out_ = hosts_.connect(*client_, server_->port);
        in_ = hosts_.accept_one(*server_);
        ASSERT_NE(in_, nullptr);
        ASSERT_TRUE(put(in_.get(), "welcome"));
        ASSERT_TRUE(hosts_.pump_until([&] { return !take_messages(out_.get()).empty(); }));
        for (int i = 0; i < 10; ++i) server_->poll(0.005);
    }
    void send_from_peer(const std::string& m) {
        ASSERT_TRUE(put(out_.get(), m));
        client_->poll(0);
    }

    Hosts hosts_;
    Host* server_ = nullptr;
    Host* client_ = nullptr;
    int handle_ = -1;
    SocketPtr out_;
    SocketPtr in_;
};

TEST_P(EdgeTriggered, NewWorkGivesANewEdgeOnceThePollBeforeHasServedIt) {
    EdgeWait wait(handle_);
    ASSERT_TRUE(wait.ok());
    EXPECT_FALSE(wait.edge(50)) << "an edge with nothing to do";
    Strings got;
    auto serve = [&] {
        for (int i = 0; i < 20 && wait.readable(); ++i) {
            server_->poll(0);
            for (std::string& m : take_messages(in_.get())) got.push_back(m);
        }
    };
    send_from_peer("one");
    EXPECT_TRUE(wait.edge(2000));
    EXPECT_FALSE(wait.edge(20)) << "a second edge for the same work";
    EXPECT_TRUE(wait.readable());
    serve();
    EXPECT_FALSE(wait.readable());
    // Served and quiet: the next message from the peer is a new edge.
    send_from_peer("two");
    EXPECT_TRUE(wait.edge(2000));
    serve();
    EXPECT_FALSE(wait.readable());
    // So is a message the host queues itself.
    ASSERT_TRUE(put(in_.get(), "reply"));
    EXPECT_TRUE(wait.edge(2000));
    serve();
    EXPECT_FALSE(wait.readable());
    EXPECT_EQ(got, (Strings{"one", "two"}));
    // More work while the handle is readable and unserved: the system may give
    // no new edge for it (measured and printed, not promised), which a host
    // that serves the handle until it is quiet never waits for.
    send_from_peer("three");
    ASSERT_TRUE(wait.edge(2000));
    send_from_peer("four");
    const bool fromPeer = wait.edge(200);
    ASSERT_TRUE(put(in_.get(), "reply"));
    const bool fromHost = wait.edge(200);
    std::printf(
        "while readable and unserved: a message from the peer gives %s, one the host "
        "queues %s\n",
        fromPeer ? "a new edge" : "no new edge", fromHost ? "a new edge" : "no new edge");
    serve();
    EXPECT_EQ(got, (Strings{"one", "two", "three", "four"}));
    EXPECT_FALSE(wait.readable());
}

// One poll(0) serves one wait of the manager's watcher: what it cannot finish
// (a full array, more bytes than one receive takes) keeps the handle readable
// without a new edge, so an edge-triggered host must poll again until the
// handle is quiet. Measured here; the guide gives the rule.
TEST_P(EdgeTriggered, OnePollPerEdgeLeavesWorkWhenTheArrayFills) {
    EdgeWait wait(handle_);
    ASSERT_TRUE(wait.ok());
    // Eight peers that each send, each of a manager of its own (UDP peers are
    // told apart by their address); the host's array holds two.
    std::vector<SocketPtr> peers;
    std::vector<SocketPtr> taken;
    std::vector<Host*> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(&hosts_.make(GetParam(), false));
        peers.push_back(hosts_.connect(*clients.back(), server_->port));
        ASSERT_NE(peers.back(), nullptr);
        taken.push_back(hosts_.accept_one(*server_));
        ASSERT_NE(taken.back(), nullptr);
        ASSERT_TRUE(put(taken.back().get(), "welcome"));
    }
    int welcomed = 0;
    ASSERT_TRUE(hosts_.pump_until([&] {
        for (auto& p : peers) {
            for (const std::string& m : take_messages(p.get())) welcomed += m.empty() ? 0 : 1;
        }
        for (auto& t : taken) take_messages(t.get());
        return welcomed >= 8;
    }));
    for (int i = 0; i < 10; ++i) server_->poll(0.005);
    while (wait.edge(0)) {
    }
    for (std::size_t i = 0; i < peers.size(); ++i) {
        ASSERT_TRUE(put(peers[i].get(), "news"));
        clients[i]->poll(0);
    }
    ASSERT_TRUE(wait.edge(2000));
    ISocket* active[2];
    const int n = server_->mgr->poll(0, active, 2);
    EXPECT_EQ(n, 2);
    const bool level = wait.readable();
    const bool edge = wait.edge(50);
    std::printf("one poll(0) with an array of 2 and 8 peers ready: handle %s, %s\n",
                level ? "still readable" : "quiet", edge ? "a new edge" : "no new edge");
    EXPECT_TRUE(level);
    // Polling until the handle is quiet serves every peer.
    int received = 0;
    for (int i = 0; i < 50 && wait.readable(); ++i) {
        server_->mgr->poll(0, active, 2);
    }
    for (auto& t : taken) received += static_cast<int>(take_messages(t.get()).size());
    EXPECT_FALSE(wait.readable());
    EXPECT_EQ(received, 8);
}

INSTANTIATE_TEST_SUITE_P(Modes, EdgeTriggered, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Tcp" : "Udp");
                         });

}  // namespace
