// The TCP connects under way, by deadline: the nearest one is first, and the
// ones whose time ran out lead the queue, so neither the next deadline nor the
// expired connects cost a walk over every connect.
#ifndef RAVLIN_CONNECT_QUEUE_H
#define RAVLIN_CONNECT_QUEUE_H

#include <cstddef>
#include <limits>
#include <set>
#include <utility>

namespace ravlin {

class Socket;

class ConnectQueue {
  public:
    void add(Socket* s, double deadline) { queue_.insert({deadline, s}); }
    // `deadline` is the one `s` was added with; nothing when it is not queued.
    void remove(Socket* s, double deadline) { queue_.erase({deadline, s}); }

    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }
    // Infinity when no connect is under way.
    double next_deadline() const {
        return queue_.empty() ? std::numeric_limits<double>::infinity() : queue_.begin()->first;
    }
    // The first connect due at or before `now` for which `takes` is true, else
    // null. Asked afresh after each one is handled: handling may remove others.
    template <class Takes>
    Socket* first_due(double now, Takes takes) const {
        for (auto it = queue_.begin(); it != queue_.end() && it->first <= now; ++it) {
            if (takes(it->second)) return it->second;
        }
        return nullptr;
    }
    // Every connect under way, nearest deadline first.
    template <class Visit>
    void for_each(Visit visit) const {
        for (const auto& entry : queue_) visit(entry.second);
    }

  private:
    std::set<std::pair<double, Socket*>> queue_;
};

}  // namespace ravlin

#endif
