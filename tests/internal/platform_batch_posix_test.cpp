// Segmented sends the system refuses: the batch still leaves, datagram by
// datagram, and every datagram arrives as itself.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "support/platform_loopback.h"

namespace {

namespace platform = ravlin::platform;

// A sender without UDP checksums (SO_NO_CHECK, Linux) is refused every
// segmented send, as a device that cannot cut datagrams would refuse it.
TEST(PlatformBatchPosix, ARefusedRunLeavesDatagramByDatagram) {
#ifdef SO_NO_CHECK
    ASSERT_TRUE(platform::start_socket_layer());
    platform::Handle receiver = platform::socket_create(false);
    platform::Handle sender = platform::socket_create(false);
    ASSERT_TRUE(ravlin::test::bind_loopback(receiver, 0));
    ASSERT_TRUE(ravlin::test::bind_loopback(sender, 0));
    // The drain loop below ends when a receive returns -1; on a blocking socket it would hang once
    // the queue is empty.
    ASSERT_TRUE(platform::set_non_blocking(receiver));
    // All 40 datagrams, 39 * 1000 + 300 = 39,300 bytes, are sent before the first receive, so the
    // socket's queue has to hold them together.
    platform::set_buffer_size(receiver, false, 1 << 20);
    int on = 1;
    ASSERT_EQ(::setsockopt(static_cast<int>(sender), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    const platform::Address to = ravlin::test::loopback_address(platform::local_port(receiver));
    constexpr int kCount = 40;
    std::vector<std::vector<char>> bytes(kCount);
    std::vector<platform::Datagram> out(kCount);
    for (int i = 0; i < kCount; ++i) {
        // Equal sizes with only the last one shorter make the whole batch eligible as a single
        // segmented run. Neighbours differ in their letter, so a swap or a wrong cut shows in the
        // bytes.
        bytes[i].assign(i == kCount - 1 ? 300 : 1000, static_cast<char>('a' + i % 26));
        out[i].data = bytes[i].data();
        out[i].size = bytes[i].size();
        out[i].address = to;
    }
    bool blocked = false;
    EXPECT_EQ(platform::send_batch(sender, out.data(), kCount, &blocked), kCount);
    for (auto& d : out) EXPECT_EQ(d.length, static_cast<long>(d.size));
    std::vector<char> in(65536);
    int got = 0;
    for (int round = 0; got < kCount && round < 200; ++round) {
        pollfd p{static_cast<int>(receiver), POLLIN, 0};
        // A wait that times out uses up one round, which bounds the loop at about 200 * 25 ms = 5
        // s if datagrams are missing.
        if (::poll(&p, 1, 25) <= 0) continue;
        platform::Address from;
        for (long n; (n = platform::io().recv_from(receiver, in.data(), in.size(), &from)) >= 0;
             ++got) {
            // A surplus datagram must stop the test here, before `got` indexes past the end of
            // `bytes`.
            ASSERT_LT(got, kCount);
            ASSERT_EQ(n, static_cast<long>(bytes[got].size())) << got;
            EXPECT_EQ(std::memcmp(in.data(), bytes[got].data(), bytes[got].size()), 0);
        }
    }
    EXPECT_EQ(got, kCount);
    platform::close(receiver);
    platform::close(sender);
#else
    GTEST_SKIP() << "no SO_NO_CHECK here";
#endif
}

}  // namespace
