// Internal tests make sockets of their own, often before any CreateRavlin, which
// is what starts the platform's socket layer for a host (WSAStartup on Windows).
// So every internal test program starts it once, before its first test.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

class SocketLayer : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(ravlin::platform::start_socket_layer()); }
};

[[maybe_unused]] ::testing::Environment* const g_socketLayer =
    ::testing::AddGlobalTestEnvironment(new SocketLayer);

}  // namespace
