// Windows-only behaviour of the platform layer.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/hosts.h"
#include "support/platform_loopback.h"

namespace {

namespace platform = ravlin::platform;

// With SO_REUSEADDR another socket could bind the manager's port and take its
// traffic; the manager's socket is bound for exclusive use instead, and a
// socket that asks to share the port is refused access (WSAEACCES).
TEST(Win32Platform, NoOtherSocketCanTakeTheManagersPort) {
    for (bool stream : {true, false}) {
        platform::Handle own = platform::socket_create(stream);
        ASSERT_TRUE(platform::set_reuse_address(own));
        ASSERT_TRUE(ravlin::test::bind_loopback(own, 0));
        if (stream) {
            ASSERT_TRUE(platform::listen(own, 4));
        }
        std::uint16_t port = platform::local_port(own);

        platform::Handle intruder = platform::socket_create(stream);
        BOOL reuse = TRUE;
        ASSERT_EQ(::setsockopt(static_cast<SOCKET>(intruder), SOL_SOCKET, SO_REUSEADDR,
                               reinterpret_cast<const char*>(&reuse), sizeof reuse),
                  0);
        EXPECT_FALSE(ravlin::test::bind_loopback(intruder, port)) << (stream ? "TCP" : "UDP");
        EXPECT_EQ(platform::last_socket_error(), WSAEACCES) << (stream ? "TCP" : "UDP");
        platform::close(intruder);
        platform::close(own);
    }
}

// The Windows side of the poll loop's urgent-byte handling: Winsock keeps a socket
// with an unread urgent byte in the exceptional set, so the layer reads it out.
TEST(Win32Platform, UrgentByteIsReportedOnceAndLeavesTheStreamIntact) {
    ravlin::test::Hosts hosts;
    ravlin::test::Host& b = hosts.make(true, true);
    platform::Handle raw = platform::socket_create(true);
    ASSERT_TRUE(ravlin::test::connect(raw, ravlin::test::loopback_address(b.port)));
    ravlin::test::SocketPtr accepted = hosts.accept_one(b);
    ASSERT_TRUE(accepted);
    const SOCKET s = static_cast<SOCKET>(raw);
    ASSERT_EQ(::send(s, "!", 1, MSG_OOB), 1);

    b.poll(0.3);
    int found = 0;
    for (const auto& e : b.errors.reports) {
        found += e.text.find("Socket::do_except() found no error") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(found, 1);
    EXPECT_FALSE(accepted->is_closed());

    const char frame[] = {0, 2, 'h', 'i'};
    ASSERT_EQ(::send(s, frame, sizeof frame, 0), static_cast<int>(sizeof frame));
    std::vector<std::string> got;
    hosts.pump_until([&] {
        for (std::string& m : ravlin::test::take_messages(accepted.get())) got.push_back(m);
        return !got.empty();
    });
    EXPECT_EQ(got, std::vector<std::string>{"hi"});
    platform::close(raw);
}

}  // namespace
