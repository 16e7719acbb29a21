// Test helper: a flood of datagrams to a host, each from a socket of its own, and
// a receive that shows the host those datagrams alone. Under a parallel run a
// client of another test may still be sending to the port the host took after
// that test's own host closed; such a stranger's datagram would count in the
// host's figures as one of the flood's.
#ifndef RAVLIN_TEST_FLOOD_SENDERS_H
#define RAVLIN_TEST_FLOOD_SENDERS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "support/platform_loopback.h"

namespace ravlin::test {

// While one lives, the platform's datagram receives go through io().recv_from,
// one datagram a call, and pass over datagrams from ports it did not send from.
class FloodSenders {
  public:
    FloodSenders() : saved_(platform::io()) {
        ports().assign(65536, false);
        strangers() = 0;
        platform::io().recv_from = receive_own;
    }
    ~FloodSenders() { platform::io() = saved_; }
    FloodSenders(const FloodSenders&) = delete;
    FloodSenders& operator=(const FloodSenders&) = delete;

    // Sends `bytes` to 127.0.0.1:to from a socket opened and closed for it.
    void send_from_new_port(std::uint16_t to, const std::vector<std::uint8_t>& bytes) {
        platform::Handle h = platform::socket_create(false, AF_INET);
        ASSERT_NE(h, platform::kNoHandle);
        ASSERT_TRUE(bind_loopback(h, 0));
        ports()[platform::local_port(h)] = true;
        saved_.send_to(h, bytes.data(), bytes.size(), loopback_address(to));
        platform::close(h);
    }
    // The datagrams of other senders passed over.
    int strangers_passed_over() const { return strangers(); }

  private:
    static std::vector<bool>& ports() {
        static std::vector<bool> sentFrom;
        return sentFrom;
    }
    static int& strangers() {
        static int count = 0;
        return count;
    }
    static long receive_own(platform::Handle h, void* data, std::size_t size,
                            platform::Address* from) {
        for (;;) {
            const long n = platform::real_io().recv_from(h, data, size, from);
            if (n < 0 || ports()[ntohs(from->net_port())]) return n;
            ++strangers();
        }
    }

    platform::Io saved_;
};

}  // namespace ravlin::test

#endif
