// Test helper: a flood of datagrams to a host, each from a socket of its own.
// Each socket stays open until 1024 later ones were sent, and the last ones
// until the end: the host's answers find their own sender, never a socket that
// another process took the freed port for meanwhile (which would take the
// answer for a datagram of its own peer). And, when asked, a receive that
// shows the host the flood alone, as a client of another test may still be
// sending to the port the host took after that test's own host closed.
#ifndef RAVLIN_TEST_FLOOD_SENDERS_H
#define RAVLIN_TEST_FLOOD_SENDERS_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "support/platform_loopback.h"

namespace ravlin::test {

// With `floodAlone`, while one lives the platform's datagram receives go
// through io().recv_from, one datagram a call, and pass over datagrams from
// ports it did not send from.
class FloodSenders {
  public:
    explicit FloodSenders(bool floodAlone = true) : saved_(platform::io()) {
        ports().assign(65536, false);
        strangers() = 0;
        if (floodAlone) platform::io().recv_from = receive_own;
    }
    ~FloodSenders() {
        for (platform::Handle h : open_) platform::close(h);
        platform::io() = saved_;
    }
    FloodSenders(const FloodSenders&) = delete;
    FloodSenders& operator=(const FloodSenders&) = delete;

    // Sends `bytes` to 127.0.0.1:to from a socket opened and closed for it.
    void send_from_new_port(std::uint16_t to, const std::vector<std::uint8_t>& bytes) {
        platform::Handle h = platform::socket_create(false, AF_INET);
        ASSERT_NE(h, platform::kNoHandle);
        ASSERT_TRUE(bind_loopback(h, 0));
        ports()[platform::local_port(h)] = true;
        saved_.send_to(h, bytes.data(), bytes.size(), loopback_address(to));
        if (open_.size() < kHeld) {
            open_.push_back(h);
        } else {
            platform::close(open_[next_]);
            open_[next_] = h;
            next_ = (next_ + 1) % kHeld;
        }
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

    // More than the host's receive queue holds of these datagrams: an older
    // sender's datagram was answered or dropped by the time it closes.
    static constexpr std::size_t kHeld = 1024;
    platform::Io saved_;
    std::vector<platform::Handle> open_;
    std::size_t next_ = 0;
};

}  // namespace ravlin::test

#endif
