// A TCP accept that fails because the peer gave up between its connect and the
// accept (aborted or reset): the connection is gone, nothing is reported, and
// the connections waiting behind it are taken in by the same poll.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/hosts.h"
#include "support/loopback.h"
#include "support/names.h"
#include "support/plain_peer.h"

namespace {

namespace platform = ravlin::platform;

// The failures the next accepts give, in order, before the real ones.
std::vector<int> g_failures;

platform::Handle failing_accept(platform::Handle h, platform::Address* peer) {
    if (!g_failures.empty()) {
        platform::set_last_socket_error(platform::native_error(g_failures.front()));
        g_failures.erase(g_failures.begin());
        return platform::kNoHandle;
    }
    return platform::real_io().accept(h, peer);
}

TEST(AcceptErrors, APeerThatGaveUpBeforeTheAcceptIsSkippedWithoutAReport) {
    struct Case {
        const char* name;
        std::vector<int> failures;
    };
    const Case cases[] = {
        {"aborted", {10053}},
        {"reset", {10054}},
        {"both, twice", {10053, 10054, 10053, 10054}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hosts hosts;
        Host& server = hosts.make(true, true);
        PlainSocket client = PlainSocket::tcp();
        ASSERT_TRUE(client.connect(server.port));
        ravlin::test::IoOverride io;
        platform::io().accept = failing_accept;
        g_failures = c.failures;
        server.poll(0.2);
        EXPECT_TRUE(g_failures.empty());
        ISocket* s = nullptr;
        EXPECT_EQ(server.mgr->accept(&s, 1), 1) << "the connection behind was not taken in";
        SocketPtr remote = hosts.own(s);
        EXPECT_TRUE(server.errors.reports.empty()) << server.errors.reports.size();
        remote.reset();
        hosts.dispose_all();
    }
}

}  // namespace
