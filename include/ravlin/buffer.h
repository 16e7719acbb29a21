// Byte blocks for marshalling, and the bounded message queue of a connection.
#ifndef RAVLIN_BUFFER_H
#define RAVLIN_BUFFER_H

#include <ravlin/export.h>

/// A fixed run of bytes with a position and an end flag. Writes and reads stop
/// at the end and record that they hit it. Never grows; not copyable.
class RAVLIN_API Block {
  public:
    /// Allocates `size` bytes (contents undefined) and owns them.
    explicit Block(unsigned int size);
    /// Uses the caller's `size` bytes at `data` without copying or owning them.
    Block(void* data, unsigned int size);
    ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    /// The first byte of the storage.
    unsigned char* begin() { return data_; }
    const unsigned char* begin() const { return data_; }
    /// One past the last byte of the storage.
    unsigned char* end() { return data_ + size_; }
    const unsigned char* end() const { return data_ + size_; }
    /// The byte at the position, where the next read or write happens.
    unsigned char* cur() { return data_ + pos_; }
    const unsigned char* cur() const { return data_ + pos_; }
    /// The position, counted from begin(): after marshalling, the bytes written.
    unsigned int pos() const { return pos_; }
    /// The number of bytes of storage.
    unsigned int size() const { return size_; }
    /// The bytes between the position and the end.
    unsigned int left() const { return size_ - pos_; }
    /// True when a read found nothing left or a write was cut short; seek() clears it.
    bool eof() const { return eof_; }

    /// Moves to `pos` (clamped to size()) and clears the end flag.
    void seek(unsigned int pos);
    /// Copies up to `n` bytes out; sets the end flag when no byte was left to read.
    unsigned int read(void* dst, unsigned int n);
    /// Copies up to `n` bytes in; sets the end flag when the write was cut short.
    unsigned int write(const void* src, unsigned int n);
    /// Writes the whole storage of `other` at this block's position.
    Block& operator<<(const Block& other);
    /// Writes this block's whole storage into `other` at `other`'s position.
    Block& operator>>(Block& other);

    unsigned char* data_;  ///< The storage.
    unsigned int size_;    ///< Bytes of storage.
    unsigned int pos_;     ///< The position, at most size_.
    bool owned_;           ///< The block allocated the storage and frees it.
    bool eof_;             ///< The end flag.
};

namespace ravlin {

class Impl;

/// A bounded first-in, first-out queue of whole messages, limited by message
/// size, message count and total payload bytes. The stream face frames each
/// message with a 2-byte big-endian length.
class RAVLIN_API Buffer {
  public:
    /// An empty queue with these limits: the largest message, the payload bytes
    /// it holds, and the messages it holds.
    Buffer(unsigned int maxMessageSize, unsigned int queueSize, unsigned int maxMessageCount);
    /// Releases every message.
    ~Buffer();
    Buffer(const Buffer&) = delete;
    /// Deep copy of the queue and of the stream state.
    Buffer& operator=(const Buffer& other);

    /// Queues a copy of `size` bytes as one message; returns `size`, or -1 when refused.
    int put_message(const void* data, unsigned int size);
    /// Moves the oldest message into `data`; returns its length, or -1 when the
    /// queue is empty or the message is longer than `size` (it then stays queued).
    int get_message(void* data, unsigned int size);
    /// Writes up to `size` bytes of framed stream; returns the count, 0 when the
    /// queue is empty, -1 when `size` is below 3.
    int get_data(void* data, unsigned int size);
    /// Takes framed stream bytes of any split; frames the queue refuses are read
    /// and dropped whole. Returns `size`.
    int put_data(const void* data, unsigned int size);
    /// The lossless form of put_data for a reliable stream: consumes bytes only
    /// up to the first frame that the queue cannot take yet and returns how many
    /// it consumed, so the caller can keep the rest and feed it again after
    /// messages were taken out. The stream state (such as a half-read length)
    /// stays in the buffer, so the caller feeds exactly the bytes not consumed.
    /// A frame that not even an empty queue could take (longer than the largest
    /// message or than the whole queue, or any frame when maxMessageCount is 0)
    /// is read and dropped whole. `*oversized`, when given, is set to
    /// the number of such frames whose length this call read.
    int put_data_lossless(const void* data, unsigned int size, unsigned int* oversized = nullptr);

    /// Queued messages, including one being streamed out, excluding one being filled.
    unsigned int message_count();
    /// Payload bytes of the queued messages.
    unsigned int space_used();

    Impl* impl_;
};

}  // namespace ravlin

#endif
