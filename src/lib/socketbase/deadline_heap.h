// The deadlines of a manager's handed-out sockets: time-outs, keep-alives and
// repeated hellos, as a min-heap of due times whose entries are checked lazily.
#ifndef RAVLIN_DEADLINE_HEAP_H
#define RAVLIN_DEADLINE_HEAP_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ravlin {

// An entry names its socket by key and by the serial the socket had when it
// was scheduled. One whose socket is gone or was scheduled again since (its
// serial differs) is stale, and is dropped when it comes up; so sends and
// receives never touch the heap, and a poll costs in proportion to the sockets
// that fall due, not to all of them.
class DeadlineHeap {
  public:
    struct Entry {
        double due;
        std::uint32_t key;  // the socket's key in the peer table
        std::uint64_t serial;
    };

    // A serial for a socket being scheduled: every older entry of it is stale.
    std::uint64_t next_serial() { return ++serial_; }

    void push(const Entry& entry) {
        heap_.push_back(entry);
        std::push_heap(heap_.begin(), heap_.end(), later);
    }

    bool empty() const { return heap_.empty(); }
    // The earliest entry; the heap must not be empty.
    const Entry& front() const { return heap_.front(); }
    void pop() {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        heap_.pop_back();
    }

    // Takes off every entry due at or before `now`, earliest first, and hands
    // each to `take`.
    template <class Take>
    void take_due(double now, Take take) {
        while (!heap_.empty() && heap_.front().due <= now) {
            const Entry entry = heap_.front();
            pop();
            take(entry);
        }
    }

    // Drops the entries `live` says are stale once there are more than
    // `limit` (peers that come and go faster than their deadlines).
    template <class Live>
    void compact_beyond(std::size_t limit, Live live) {
        if (heap_.size() <= limit) return;
        heap_.erase(std::remove_if(heap_.begin(), heap_.end(),
                                   [&live](const Entry& e) { return !live(e); }),
                    heap_.end());
        std::make_heap(heap_.begin(), heap_.end(), later);
    }

    std::size_t size() const { return heap_.size(); }

  private:
    // Orders the heap so that its front is the earliest due time; a type of
    // its own, so that the heap's steps compare inline.
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const { return a.due > b.due; }
    };
    static constexpr Later later{};

    std::vector<Entry> heap_;
    std::uint64_t serial_ = 0;
};

}  // namespace ravlin

#endif
