// The implementation object behind ravlin::Buffer: the queue of whole messages
// and the state of both stream faces.
#ifndef RAVLIN_BUFFER_IMPL_H
#define RAVLIN_BUFFER_IMPL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace ravlin {

// A first-in first-out ring of owning pointers that allocates nothing until
// its first element and gives its storage back once it drains: an idle peer's
// queues cost no more than their headers.
template <typename T>
class Ring {
  public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    T& front() { return slots_[head_]; }
    const T& front() const { return slots_[head_]; }
    T& operator[](std::size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    const T& operator[](std::size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }

    void push_back(T value) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(value);
        ++count_;
    }

    void pop_front() {
        slots_[head_] = T();
        head_ = (head_ + 1) & (slots_.size() - 1);
        if (--count_ == 0) {
            head_ = 0;
            std::vector<T>().swap(slots_);
        }
    }

  private:
    // The size stays a power of two, so that an index wraps with a mask.
    void grow() {
        std::vector<T> bigger(slots_.empty() ? 2 : 2 * slots_.size());
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move((*this)[i]);
        slots_.swap(bigger);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

class Impl {
  public:
    static constexpr size_t kNoPrefix = static_cast<size_t>(-1);
    static constexpr unsigned int kLargestMessage = 65535;  // the frame prefix has 16 bits

    Impl(unsigned int maxMessageSize, unsigned int queueSize, unsigned int maxMessageCount);
    // A copy starts its stream figures at zero.
    Impl(const Impl& other);
    Impl& operator=(const Impl&) = delete;

    int put_message(const void* data, unsigned int size);
    int get_message(void* data, unsigned int size);
    // The oldest message as get_message would give it, left in the queue; and
    // taking it out without copying it (false when the queue is empty). A
    // sender looks, sends, and takes the message out only once it went.
    int peek_message(void* data, unsigned int size) const;
    bool drop_message();
    int get_data(void* data, unsigned int size);
    // The bytes get_data would write, leaving the queue as it is; and the
    // advance get_data would make, without writing the bytes.
    int peek_data(void* data, unsigned int size) const;
    int skip_data(unsigned int size);
    // What the stream face moves with `size` room (three bytes at least): the
    // framed bytes of as many messages as fit, and the start of the next one
    // when three bytes or more are left. They lie one after another in the
    // queue from bytes(), until the queue next changes.
    struct Span {
        unsigned int count = 0;    // framed bytes
        unsigned int whole = 0;    // messages that go out completely
        unsigned int empty = 0;    // of those, the empty ones
        unsigned int payload = 0;  // their payload bytes
        unsigned int sent = 0;     // framed bytes of the next message then sent
    };
    Span span(unsigned int size) const;
    const unsigned char* span_bytes() const { return store_.get() + head_ + frontSent_; }
    // Takes a span just measured out of the queue.
    void take(const Span& span);
    // Stream in. With `oversized` null, refused frames are dropped (put_data);
    // otherwise intake stops before a frame that must wait for room, and frames
    // that no queue state could take are dropped and counted there.
    unsigned int stream_in(const unsigned char* data, unsigned int size, unsigned int* oversized);

    // True when an empty queue would take a message of `n` payload bytes.
    bool ever_admits(unsigned int n) const;
    // True when put_message would take a message of `n` payload bytes now.
    bool admits(unsigned int n) const;

    // Calls f(length, sent) for every queued message, oldest first; `sent`
    // counts the framed bytes (prefix included) the stream face already moved.
    template <class F>
    void for_each_message(F f) const {
        std::size_t at = head_;
        for (unsigned int i = 0; i < count_; ++i) {
            const unsigned int length = length_at(at);
            f(length, i == 0 ? frontSent_ : 0u);
            at += 2 + length;
        }
    }

    unsigned int maxMessageSize_;
    unsigned int queueSize_;
    unsigned int maxMessageCount_;
    // The queued messages lie in store_[head_, tail_) as they go on the
    // stream: a two-byte length, then the payload. Writing a message is one
    // copy in, streaming out many is one copy out, and a run of whole frames
    // received is queued with one copy. The store exists only while the
    // queue holds messages: an idle peer's queues cost no more than their
    // headers.
    std::unique_ptr<unsigned char[]> store_;
    std::size_t storeSize_;
    std::size_t head_;
    std::size_t tail_;
    unsigned int count_;
    // Framed bytes of the oldest message that the stream face already moved.
    unsigned int frontSent_;
    unsigned int used_;
    // The stream-in state: a frame being filled (its length and the bytes so
    // far), payload bytes left to drop, or the high byte of a prefix.
    bool filling_;
    unsigned int targetLength_;
    unsigned int targetFill_;
    std::vector<unsigned char> target_;
    unsigned int toSkip_;
    size_t tmpSize_;

    // Whole messages the stream faces moved, for the host's figures: queued by
    // stream_in, and sent out completely by get_data. Empty ones apart.
    struct Flow {
        std::uint64_t messages = 0;
        std::uint64_t bytes = 0;
        std::uint64_t empty = 0;
        void count(unsigned int length) {
            if (length == 0) {
                ++empty;
            } else {
                ++messages;
                bytes += length;
            }
        }
    };
    Flow streamedIn_;
    Flow streamedOut_;

  private:
    unsigned int length_at(std::size_t at) const {
        return static_cast<unsigned int>(store_[at]) << 8 | store_[at + 1];
    }
    // Room for `n` more bytes at tail_; returns where they go and counts them in.
    unsigned char* append(std::size_t n) {
        if (storeSize_ - tail_ < n) make_room(n);
        unsigned char* at = store_.get() + tail_;
        tail_ += n;
        return at;
    }
    void make_room(std::size_t n);
    void pop_front(unsigned int length);
    // Once the last message left: gives the storage back.
    void drained();
    int stream_out(unsigned char* out, unsigned int size, bool copy);
    unsigned int take_whole_frames(const unsigned char* data, unsigned int size);
    bool read_prefix(const unsigned char* data, unsigned int size, unsigned int& pos);
    bool start_frame(unsigned int length, unsigned int* oversized);
    unsigned int fill(const unsigned char* data, unsigned int size);
    unsigned int skip(unsigned int size);
};

}  // namespace ravlin

#endif
