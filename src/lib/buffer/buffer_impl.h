// The implementation object behind ravlin::Buffer: the queue of whole messages
// and the state of both stream faces.
#ifndef RAVLIN_BUFFER_IMPL_H
#define RAVLIN_BUFFER_IMPL_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace ravlin {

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
    std::deque<MessagePtr> messages_;
    MessagePtr curTarget_;
    unsigned int used_;
    unsigned int toSkip_;
    size_t tmpSize_;
    // Blocks of small messages taken out, never more than maxMessageCount: no
    // more than the queue held at once, however many a receive brought in.
    std::vector<MessagePtr> spare_;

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
