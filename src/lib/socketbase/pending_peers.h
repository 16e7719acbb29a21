// The peers taken in and not accepted yet, in order of admission, with the
// host's limits on them (RO_maxPending, RO_pendingTimeout) and the counts of
// the peers turned away at the cap and of the accepts that failed.
#ifndef RAVLIN_PENDING_PEERS_H
#define RAVLIN_PENDING_PEERS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace ravlin {

class Socket;

class PendingPeers {
  public:
    using const_iterator = std::deque<Socket*>::const_iterator;
    static constexpr std::uint32_t kDefaultMax = 1024;

    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }
    // The oldest; the queue must not be empty.
    Socket* front() const { return queue_.front(); }
    Socket* operator[](std::size_t i) const { return queue_[i]; }
    const_iterator begin() const { return queue_.begin(); }
    const_iterator end() const { return queue_.end(); }
    void push_back(Socket* s) { queue_.push_back(s); }
    void pop_front() { queue_.pop_front(); }
    void pop_back() { queue_.pop_back(); }
    void clear() { queue_.clear(); }
    // Takes `s` out; false when it is not pending.
    bool remove(Socket* s) {
        auto it = std::find(queue_.begin(), queue_.end(), s);
        if (it == queue_.end()) return false;
        queue_.erase(it);
        return true;
    }

    // At the cap: a further peer waits in the system's backlog (TCP) or is
    // turned away (UDP).
    bool full() const { return queue_.size() >= max_; }
    std::uint32_t max() const { return max_; }
    void set_max(std::uint32_t max) { max_ = max; }
    // RO_pendingTimeout as the host set it; 0 when it did not.
    double timeout_option() const { return timeout_; }
    void set_timeout_option(double seconds) { timeout_ = seconds; }

    void note_refused() { ++refused_; }
    void note_accept_failure() { ++acceptFailures_; }
    std::uint64_t refused() const { return refused_; }
    std::uint64_t accept_failures() const { return acceptFailures_; }

  private:
    std::deque<Socket*> queue_;
    std::uint32_t max_ = kDefaultMax;
    double timeout_ = 0.0;
    std::uint64_t refused_ = 0;
    std::uint64_t acceptFailures_ = 0;
};

}  // namespace ravlin

#endif
