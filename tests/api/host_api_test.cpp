// The host API over the exported interface: the bound port, options, socket and
// manager figures, the connect that does not block and the orderly close.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ravlin/ravlin.h"
#include "support/hosts.h"

namespace {

using ravlin::test::Host;
using ravlin::test::Hosts;
using ravlin::test::put;
using ravlin::test::SocketPtr;
using ravlin::test::take_messages;

TEST(HostApi, PortZeroBindsAChosenPortThatPeersReach) {
    for (bool reliable : {true, false}) {
        Hosts hosts;
        Host& server = hosts.make(reliable, true, [](RavlinSettings& s) { s.port = 0; });
        const unsigned short port = GetRavlinLocalPort(server.mgr);
        ASSERT_NE(port, 0) << reliable;
        Host& client = hosts.make(reliable, false);
        // A TCP manager that does not accept has no socket of its own.
        EXPECT_EQ(GetRavlinLocalPort(client.mgr) != 0, !reliable);
        SocketPtr local = hosts.connect(client, port);
        ASSERT_NE(local, nullptr);
        SocketPtr remote = hosts.accept_one(server);
        ASSERT_NE(remote, nullptr) << reliable;
        ASSERT_TRUE(put(local.get(), "over the chosen port"));
        std::vector<std::string> got;
        EXPECT_TRUE(hosts.pump_until([&] {
            for (std::string& m : take_messages(remote.get())) {
                if (!m.empty()) got.push_back(m);
            }
            return !got.empty();
        }));
        EXPECT_EQ(got, std::vector<std::string>{"over the chosen port"}) << reliable;
    }
    EXPECT_EQ(GetRavlinLocalPort(nullptr), 0);
}

TEST(HostApi, EachOptionChecksItsRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        int option;
        double value;
        int result;
    };
    const Case cases[] = {
        {RO_maxPending, 1, 1},
        {RO_maxPending, 1048576, 1},
        {RO_maxPending, 0, -1},
        {RO_maxPending, 1048577, -1},
        {RO_maxPending, 2.5, -1},
        {RO_maxPending, nan, -1},
        {RO_pendingTimeout, 0, 1},
        {RO_pendingTimeout, 86400, 1},
        {RO_pendingTimeout, -0.1, -1},
        {RO_pendingTimeout, 86401, -1},
        {RO_pendingTimeout, nan, -1},
        {RO_connectTimeout, 0.001, 1},
        {RO_connectTimeout, 86400, 1},
        {RO_connectTimeout, 0, -1},
        {RO_connectTimeout, inf, -1},
        {RO_connectTimeout, nan, -1},
        {0, 1, -1},
        {99, 1, -1},
    };
    Hosts hosts;
    Host& host = hosts.make(true, false);
    for (const Case& c : cases) {
        const std::size_t before = host.errors.entries.size();
        EXPECT_EQ(SetRavlinOption(host.mgr, c.option, c.value), c.result)
            << c.option << " " << c.value;
        // Every refusal is reported; an accepted value is not.
        EXPECT_EQ(host.errors.entries.size() - before, c.result < 0 ? 1u : 0u)
            << c.option << " " << c.value;
    }
    EXPECT_EQ(SetRavlinOption(nullptr, RO_maxPending, 10), -1);
}

}  // namespace
