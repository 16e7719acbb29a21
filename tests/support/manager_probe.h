// Test probe of a SocketManager's internals: what tests read of its tables and
// handle sets, in the state the next wait would see them.
#ifndef RAVLIN_TEST_MANAGER_PROBE_H
#define RAVLIN_TEST_MANAGER_PROBE_H

#include <cstdint>
#include <deque>

#include "socketbase/socket.h"
#include "socketbase/socket_manager.h"

namespace ravlin::test {

class ManagerProbe {
  public:
    explicit ManagerProbe(SocketManager* mgr) : mgr_(*mgr) {}
    explicit ManagerProbe(SocketManager& mgr) : mgr_(mgr) {}

    // The manager's state as tests stage and check it; each accessor names
    // the state it reaches, so a test never names a field.
    auto acceptFailures() const { return mgr_.admission_.pending().accept_failures(); }
    auto& active() { return mgr_.active_; }
    auto& addresses() { return mgr_.peers_.addresses_; }
    auto admissionsRefused() const { return mgr_.admission_.pending().refused(); }
    auto& connectTimeout() { return mgr_.connectTimeout_; }
    // The first wait's skip: its two time limits (widened by tests that need
    // it to fire on a slow machine) and whether the last call took it.
    void set_drainLimits(double seconds) { mgr_.drain_.turnRound = mgr_.drain_.fresh = seconds; }
    bool drainTrying() const { return mgr_.drain_.trying; }
    auto& exceptSet() { return mgr_.sets_.except(); }
    auto handleCount() const { return mgr_.sets_.count(); }
    auto& ipv6() { return mgr_.ipv6_; }
    auto& listening() { return mgr_.listening_; }
    auto listeningBlocked() const { return mgr_.readiness_.listening_blocked(); }
    void set_listeningBlocked(bool b) { mgr_.readiness_.set_listening_blocked(b); }
    auto& masterSet() { return mgr_.sets_.master(); }
    auto maxHandle() const { return mgr_.sets_.max_handle(); }
    auto maxPending() const { return mgr_.admission_.pending().max(); }
    void set_maxPending(std::uint32_t max) { mgr_.admission_.pending().set_max(max); }
    auto& nextId() { return mgr_.peers_.nextId_; }
    auto& nextWriteSet() { return mgr_.sets_.next_write(); }
    auto& notified() { return mgr_.notified_; }
    auto& now() { return mgr_.now_; }
    auto& ownFamily() { return mgr_.ownFamily_; }
    auto& pendingAccept() { return mgr_.admission_.pending(); }
    // The pending peers, oldest first, as a list to compare.
    std::deque<Socket*> pending_list() const {
        return {mgr_.admission_.pending().begin(), mgr_.admission_.pending().end()};
    }
    auto pendingTimeout() const { return mgr_.admission_.pending().timeout_option(); }
    void set_pendingTimeout(double seconds) {
        mgr_.admission_.pending().set_timeout_option(seconds);
    }
    auto& queuingSpace() { return mgr_.queuingSpace_; }
    auto& readSet() { return mgr_.sets_.read(); }
    auto& scratch() { return mgr_.scratch_; }
    auto setCapacity() const { return mgr_.sets_.capacity(); }
    auto& settings() { return mgr_.settings_; }
    auto& sockets() { return mgr_.peers_.keys_; }
    auto& timers() const { return mgr_.timers_.heap(); }
    // One round of the timers as poll starts it, with `maxActive` places in the array.
    void check_timeouts(unsigned maxActive) { mgr_.timers_.check_timeouts(maxActive); }
    auto watcher() const { return mgr_.readiness_.watcher(); }
    auto& writeSet() { return mgr_.sets_.write(); }

    // The handles a poll(2) wait covers: the own socket first, then the peers
    // in ascending order. Brought up to date first, as that wait does.
    const platform::HandleSet& waited_handles() {
        if (mgr_.sets_.stale()) mgr_.rebuild_master_set();
        return mgr_.sets_.master();
    }

    // UDP: the peers whose hello is still being repeated.
    std::uint32_t greeting() const {
        std::uint32_t n = 0;
        for (const auto& entry : mgr_.peers_.by_key()) {
            if (entry.second != nullptr && entry.second->helloUntil_ > 0.0) ++n;
        }
        return n;
    }

  private:
    SocketManager& mgr_;
};

}  // namespace ravlin::test

#endif
