// Test probe of a SocketManager's internals: what tests read of its tables and
// handle sets, in the state the next wait would see them.
#ifndef RAVLIN_TEST_MANAGER_PROBE_H
#define RAVLIN_TEST_MANAGER_PROBE_H

#include <cstdint>

#include "socketbase/socket.h"
#include "socketbase/socket_manager.h"

namespace ravlin::test {

class ManagerProbe {
  public:
    explicit ManagerProbe(SocketManager* mgr) : mgr_(*mgr) {}

    // The handles a poll(2) wait covers: the own socket first, then the peers
    // in ascending order. Brought up to date first, as that wait does.
    const platform::HandleSet& waited_handles() {
        if (mgr_.masterStale_) mgr_.rebuild_master_set();
        return mgr_.masterSet_;
    }

    // UDP: the peers whose hello is still being repeated.
    std::uint32_t greeting() const {
        std::uint32_t n = 0;
        for (const auto& entry : mgr_.sockets_) {
            if (entry.second != nullptr && entry.second->helloUntil_ > 0.0) ++n;
        }
        return n;
    }

  private:
    SocketManager& mgr_;
};

}  // namespace ravlin::test

#endif
