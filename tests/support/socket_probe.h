// Test probe of a Socket's internals: its state, and what tests ask of its queues.
#ifndef RAVLIN_TEST_SOCKET_PROBE_H
#define RAVLIN_TEST_SOCKET_PROBE_H

#include <algorithm>
#include <cstdint>

#include "socketbase/socket.h"

namespace ravlin::test {

class SocketProbe {
  public:
    explicit SocketProbe(Socket* socket) : s_(*socket) {}
    explicit SocketProbe(Socket& socket) : s_(socket) {}

    // The socket's state as tests stage and check it.
    auto& addr() { return s_.addr_; }
    auto blocked() const { return s_.io_.blocked(); }
    auto& bufIn() { return s_.bufIn_; }
    auto& bufOut() { return s_.bufOut_; }
    auto& closed() { return s_.closed_; }
    auto& closeReason() { return s_.closeReason_; }
    auto& connecting() { return s_.connecting_; }
    auto& handle() { return s_.handle_; }
    auto& held() { return s_.held_; }
    auto& lastRecv() { return s_.lastRecv_; }
    auto& lastSend() { return s_.lastSend_; }
    auto& mgr() { return s_.mgr_; }
    auto& notify() { return s_.notify_; }
    auto& stagingLen() { return s_.stagingLen_; }
    auto& untried() { return s_.untried_; }
    // What the next wait watches it for.
    auto watched() const { return s_.io_.wanted(); }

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
