// Test probe of a Socket's internals: what tests ask of its queues.
#ifndef RAVLIN_TEST_SOCKET_PROBE_H
#define RAVLIN_TEST_SOCKET_PROBE_H

#include <algorithm>
#include <cstdint>

#include "socketbase/socket.h"

namespace ravlin::test {

class SocketProbe {
  public:
    explicit SocketProbe(Socket* socket) : s_(*socket) {}

    // The outgoing queue can take one more message of the largest size it
    // accepts (no message longer than the whole queue ever fits).
    bool has_room() const {
        const RavlinSettings& s = s_.mgr_->settings_;
        const std::uint64_t largest = std::min(s.maxMessageSize, s.queueSize);
        return s_.bufOut_.space_used() + largest <= s.queueSize &&
               s_.bufOut_.message_count() < s.maxMessageCount;
    }

  private:
    Socket& s_;
};

}  // namespace ravlin::test

#endif
