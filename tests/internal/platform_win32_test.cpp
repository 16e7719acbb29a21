// Windows-only behaviour of the platform layer.
#include <winsock2.h>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

namespace platform = ravlin::platform;

// With SO_REUSEADDR another socket could bind the manager's port and take its
// traffic; the manager's socket is bound for exclusive use instead, and a
// socket that asks to share the port is refused access (WSAEACCES).
TEST(Win32Platform, NoOtherSocketCanTakeTheManagersPort) {
    for (bool stream : {true, false}) {
        platform::Handle own = platform::socket_create(stream);
        ASSERT_TRUE(platform::set_reuse_address(own));
        ASSERT_TRUE(platform::bind_loopback(own, 0));
        if (stream) {
            ASSERT_TRUE(platform::listen(own, 4));
        }
        std::uint16_t port = platform::local_port(own);

        platform::Handle intruder = platform::socket_create(stream);
        BOOL reuse = TRUE;
        ASSERT_EQ(::setsockopt(static_cast<SOCKET>(intruder), SOL_SOCKET, SO_REUSEADDR,
                               reinterpret_cast<const char*>(&reuse), sizeof reuse),
                  0);
        EXPECT_FALSE(platform::bind_loopback(intruder, port)) << (stream ? "TCP" : "UDP");
        EXPECT_EQ(platform::last_socket_error(), WSAEACCES) << (stream ? "TCP" : "UDP");
        platform::close(intruder);
        platform::close(own);
    }
}

}  // namespace
