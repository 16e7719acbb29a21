// The peers that may have messages queued, by key in ascending order, so that
// sending and the write wait never walk every peer. Over TCP (with the
// watcher) a peer is listed exactly while it has output; over UDP it is listed
// by put_message and struck off lazily, once its queue is found empty.
#ifndef RAVLIN_OUTPUT_SET_H
#define RAVLIN_OUTPUT_SET_H

#include <cstdint>
#include <set>

namespace ravlin {

class Socket;

class OutputSet {
  public:
    using const_iterator = std::set<std::uint32_t>::const_iterator;

    // Lists `s` under its key; nothing when it is listed already.
    void list(Socket* s);
    // Strikes `s` off; nothing when it is not listed.
    void strike(Socket* s);
    // Strikes off the entry at `it`, whose socket `s` (null: gone) has nothing
    // queued; the entry after it.
    const_iterator strike(const_iterator it, Socket* s);
    // Strikes off every entry, of the sockets `peers` holds.
    template <class Peers>
    void strike_all(const Peers& peers) {
        for (const auto& entry : peers) {
            if (entry.second != nullptr) unmark(entry.second);
        }
        keys_.clear();
    }

    bool empty() const { return keys_.empty(); }
    const_iterator begin() const { return keys_.begin(); }
    const_iterator end() const { return keys_.end(); }
    const_iterator lower_bound(std::uint32_t key) const { return keys_.lower_bound(key); }
    const_iterator upper_bound(std::uint32_t key) const { return keys_.upper_bound(key); }

  private:
    static void unmark(Socket* s);

    std::set<std::uint32_t> keys_;
};

}  // namespace ravlin

#endif
