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
    // One allocation per message: this header, then `length` payload bytes.
    struct Message {
        std::uint16_t offset;  // payload bytes already moved by the stream face
        std::uint16_t length;
        unsigned char* payload() {
            return reinterpret_cast<unsigned char*>(this) + sizeof(Message);
        }
    };
    struct FreeMessage {
        void operator()(Message* message) const { ::operator delete(message); }
    };
    using MessagePtr = std::unique_ptr<Message, FreeMessage>;

    static constexpr size_t kNoPrefix = static_cast<size_t>(-1);
    static constexpr unsigned int kLargestMessage = 65535;  // the frame prefix has 16 bits
    // Messages up to this size get a block of this size, and their blocks are
    // reused: a busy queue of small messages would otherwise allocate and free
    // once per message, which costs more than the rest of the queue's work.
    static constexpr unsigned int kSmallPayload = 64;

    Impl(unsigned int maxMessageSize, unsigned int queueSize, unsigned int maxMessageCount);
    Impl(const Impl& other);
    Impl& operator=(const Impl&) = delete;

    int put_message(const void* data, unsigned int size);
    int get_message(void* data, unsigned int size);
    int get_data(void* data, unsigned int size);
    // The bytes get_data would write, leaving the queue as it is; and the
    // advance get_data would make, without writing the bytes.
    int peek_data(void* data, unsigned int size) const;
    int skip_data(unsigned int size);
    // Stream in. With `oversized` null, refused frames are dropped (put_data);
    // otherwise intake stops before a frame that must wait for room, and frames
    // that no queue state could take are dropped and counted there.
    unsigned int stream_in(const unsigned char* data, unsigned int size, unsigned int* oversized);

    // Null when the three limits refuse a message of `n` payload bytes.
    MessagePtr make_message(unsigned int n);
    // Keeps the block of a message that was taken out, for make_message to reuse.
    void recycle(MessagePtr message);
    // True when an empty queue would take a message of `n` payload bytes.
    bool ever_admits(unsigned int n) const;
    // True when put_message would take a message of `n` payload bytes now.
    bool admits(unsigned int n) const;

    unsigned int maxMessageSize_;
    unsigned int queueSize_;
    unsigned int maxMessageCount_;
    Ring<MessagePtr> messages_;
    MessagePtr curTarget_;
    unsigned int used_;
    unsigned int toSkip_;
    size_t tmpSize_;
    // Blocks of small messages taken out, never more than maxMessageCount: no
    // more than the queue held at once, however many a receive brought in.
    // They serve a burst; once the queue drains they are given back, so that an
    // idle peer holds no blocks (a small block costs little to allocate anew).
    std::vector<MessagePtr> spare_;
    // After a message left: gives back what a drained queue no longer needs.
    void trim_if_drained();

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
    int stream_out(unsigned char* out, unsigned int size, bool copy);
    bool read_prefix(const unsigned char* data, unsigned int size, unsigned int& pos);
    bool start_frame(unsigned int length, unsigned int* oversized);
    unsigned int fill(const unsigned char* data, unsigned int size);
    unsigned int skip(unsigned int size);
};

}  // namespace ravlin

#endif
