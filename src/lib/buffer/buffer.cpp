// Buffer's queue of whole messages, its TCP stream framing both ways, and the lossless intake.
#include <algorithm>
#include <cstring>
#include <memory>

#include "buffer_impl.h"
#include "ravlin/buffer.h"

namespace ravlin {

// Keeps messages in one store exactly as they travel on the stream, a two-byte length and then the
// payload, so that whole-message calls and byte-stream calls work on the same bytes. Writers
// append at tail_ and readers advance head_, while count_ and used_ follow each change and decide
// what is admitted next. Bytes streamed in may stop anywhere in a frame; the unfinished part waits
// in tmpSize_, target_ or toSkip_ until the next call. Buffer's own methods forward to this
// object.
Impl::Impl(unsigned int maxMessageSize, unsigned int queueSize, unsigned int maxMessageCount)
    : maxMessageSize_(std::min(maxMessageSize, kLargestMessage)),
      queueSize_(queueSize),
      maxMessageCount_(maxMessageCount),
      storeSize_(0),
      head_(0),
      tail_(0),
      count_(0),
      frontSent_(0),
      used_(0),
      filling_(false),
      targetLength_(0),
      targetFill_(0),
      toSkip_(0),
      tmpSize_(kNoPrefix) {}

// Only the live bytes are copied and moved to offset 0, so the copy's store is exactly full and
// its next append has to make room. A half-received frame comes along too, and the copy can go on
// with the same stream.
Impl::Impl(const Impl& other)
    : maxMessageSize_(other.maxMessageSize_),
      queueSize_(other.queueSize_),
      maxMessageCount_(other.maxMessageCount_),
      storeSize_(other.tail_ - other.head_),
      head_(0),
      tail_(other.tail_ - other.head_),
      count_(other.count_),
      frontSent_(other.frontSent_),
      used_(other.used_),
      filling_(other.filling_),
      targetLength_(other.targetLength_),
      targetFill_(other.targetFill_),
      target_(other.target_),
      toSkip_(other.toSkip_),
      tmpSize_(other.tmpSize_) {
    if (storeSize_ > 0) {
        store_.reset(new unsigned char[storeSize_]);
        std::memcpy(store_.get(), other.store_.get() + other.head_, storeSize_);
    }
}

// used_ counts payload bytes only, so prefixes cost nothing and empty messages are limited by
// maxMessageCount_ alone. With queueSize_ 10 and used_ 8, a message of 2 bytes is admitted and one
// of 3 is not.
bool Impl::admits(unsigned int n) const {
    // 64-bit sum: a directly built buffer may have a queueSize near the top of the range.
    return n <= maxMessageSize_ && count_ < maxMessageCount_ &&
           static_cast<std::uint64_t>(used_) + n <= queueSize_;
}

bool Impl::ever_admits(unsigned int n) const {
    return n <= maxMessageSize_ && n <= queueSize_ && maxMessageCount_ > 0;
}

void Impl::make_room(std::size_t n) {
    // Move the live bytes to the front, and grow when that would leave less
    // than half the store free: each byte is then moved a bounded number of
    // times however the queue is used.
    const std::size_t live = tail_ - head_;
    // With a 256-byte store, 60 live bytes and 50 new ones stay within 128 and are only moved; 100
    // live and 50 new exceed it, and the store grows to 300. The new store is allocated before a
    // member changes, so a failed allocation leaves the queue intact.
    if (live + n > storeSize_ / 2) {
        const std::size_t size = std::max<std::size_t>(2 * (live + n), 256);
        std::unique_ptr<unsigned char[]> bigger(new unsigned char[size]);
        if (live > 0) std::memcpy(bigger.get(), store_.get() + head_, live);
        store_ = std::move(bigger);
        storeSize_ = size;
    } else if (live > 0) {
        // The old and new places may overlap, which memcpy does not allow.
        std::memmove(store_.get(), store_.get() + head_, live);
    }
    head_ = 0;
    tail_ = live;
}

// Needs a non-empty queue, with `length` read from the front message beforehand, since drained()
// frees the store.
void Impl::pop_front(unsigned int length) {
    head_ += 2 + static_cast<std::size_t>(length);
    used_ -= length;
    frontSent_ = 0;
    if (--count_ == 0) drained();
}

void Impl::drained() {
    head_ = tail_ = 0;
    frontSent_ = 0;
    store_.reset();
    storeSize_ = 0;
    // A frame still being filled keeps its bytes in target_ even while the queue is empty, so the
    // memory may go only when none is under way.
    if (!filling_) std::vector<unsigned char>().swap(target_);
}

int Impl::put_message(const void* data, unsigned int size) {
    if (!admits(size)) return -1;
    unsigned char* at = append(2 + static_cast<std::size_t>(size));
    // High byte first, as length_at() and read_prefix() expect: a size of 300 is stored as 1, 44.
    at[0] = static_cast<unsigned char>(size >> 8);
    at[1] = static_cast<unsigned char>(size & 0xff);
    if (size > 0) std::memcpy(at + 2, data, size);
    ++count_;
    used_ += size;
    return static_cast<int>(size);
}

int Impl::get_message(void* data, unsigned int size) {
    const int n = peek_message(data, size);
    // A result of 0 is an empty message and must be taken out too; only -1 leaves the queue as it
    // was.
    if (n >= 0) drop_message();
    return n;
}

int Impl::peek_message(void* data, unsigned int size) const {
    if (count_ == 0) return -1;
    const unsigned int length = length_at(head_);
    if (length > size) return -1;
    // The whole payload, even of a message the stream face began to move.
    if (length > 0) std::memcpy(data, store_.get() + head_ + 2, length);
    return static_cast<int>(length);
}

bool Impl::drop_message() {
    if (count_ == 0) return false;
    pop_front(length_at(head_));
    return true;
}

int Impl::get_data(void* data, unsigned int size) {
    return stream_out(static_cast<unsigned char*>(data), size, true);
}

int Impl::peek_data(void* data, unsigned int size) const {
    if (size < 3) return -1;
    const Span s = span(size);
    if (s.count > 0) std::memcpy(data, span_bytes(), s.count);
    return static_cast<int>(s.count);
}

int Impl::skip_data(unsigned int size) {
    return stream_out(nullptr, size, false);
}

// Measures without changing the queue. With payloads of 5 and 10 and a size of 12, the first frame
// takes 7 bytes and 5 are left for the second: count 12, whole 1, sent 5. With a size of 9 only 2
// would be left, so the span ends at 7.
Impl::Span Impl::span(unsigned int size) const {
    Span s;
    std::size_t at = head_;
    unsigned int sent = frontSent_;
    while (s.whole < count_) {
        const unsigned int length = length_at(at);
        const unsigned int rest = 2 + length - sent;
        const unsigned int room = size - s.count;
        if (room < rest) {
            s.count = size;
            // Counts from the start of the message, including what earlier calls moved, because it
            // becomes the new frontSent_.
            s.sent = sent + room;
            break;
        }
        s.count += rest;
        ++s.whole;
        // The full length, even if part of it went out earlier: used_ keeps a message's whole
        // payload until its last byte leaves.
        s.payload += length;
        s.empty += length == 0;
        at += 2 + length;
        sent = 0;
        // Three bytes give a new frame its prefix and at least one payload byte.
        if (size - s.count < 3) break;
    }
    return s;
}

// The span must come from span() on the unchanged queue. For payloads of 5 and 10 and 12 bytes
// moved, head_ advances by 0 + 12 - 5 = 7, the start of the second frame, and frontSent_ becomes
// 5. If no message is completed, head_ stays where it is.
void Impl::take(const Span& s) {
    streamedOut_.messages += s.whole - s.empty;
    streamedOut_.bytes += s.payload;
    streamedOut_.empty += s.empty;
    used_ -= s.payload;
    count_ -= s.whole;
    if (count_ == 0) {
        drained();
        return;
    }
    // The next message starts where the span leaves its first `sent` bytes.
    head_ += frontSent_ + s.count - s.sent;
    frontSent_ = s.sent;
}

// Returns -1 below three bytes of room and 0 for an empty queue. Without `copy` the queue advances
// just the same, and `out` may be null.
int Impl::stream_out(unsigned char* out, unsigned int size, bool copy) {
    if (size < 3) return -1;
    const Span s = span(size);
    if (copy && s.count > 0) std::memcpy(out, span_bytes(), s.count);
    take(s);
    return static_cast<int>(s.count);
}

// The whole frames at the start of `data` that the queue takes now, queued
// with one copy. Anything else (a frame cut off, one refused) is left to the
// frame-by-frame path.
unsigned int Impl::take_whole_frames(const unsigned char* data, unsigned int size) {
    unsigned int at = 0;
    unsigned int frames = 0;
    unsigned int empty = 0;
    // The totals run in locals, so the queue changes only once the whole run is known; 64 bits
    // keep the sum below from wrapping.
    std::uint64_t used = used_;
    while (size - at >= 2) {
        const unsigned int length = static_cast<unsigned int>(data[at]) << 8 | data[at + 1];
        if (size - at - 2 < length) break;
        if (length > maxMessageSize_ || count_ + frames >= maxMessageCount_ ||
            used + length > queueSize_) {
            break;
        }
        at += 2 + length;
        ++frames;
        used += length;
        empty += length == 0;
    }
    if (at > 0) {
        streamedIn_.messages += frames - empty;
        streamedIn_.bytes += used - used_;
        streamedIn_.empty += empty;
        std::memcpy(append(at), data, at);
        count_ += frames;
        used_ = static_cast<unsigned int>(used);
    }
    return at;
}

// Returns the bytes consumed. That is less than `size` only when start_frame() refuses a frame,
// which needs a non-null `oversized`.
unsigned int Impl::stream_in(const unsigned char* data, unsigned int size,
                             unsigned int* oversized) {
    unsigned int pos = 0;
    while (pos < size) {
        if (toSkip_ == 0 && !filling_) {
            // With half a prefix pending, the next byte is a low byte and not the start of a
            // frame, so the fast path has to wait.
            if (tmpSize_ == kNoPrefix) {
                pos += take_whole_frames(data + pos, size - pos);
                if (pos == size) break;
            }
            const unsigned int frameStart = pos;
            const size_t pending = tmpSize_;
            if (!read_prefix(data, size, pos)) break;
            const unsigned int length = static_cast<unsigned int>(tmpSize_);
            tmpSize_ = kNoPrefix;
            if (!start_frame(length, oversized)) {
                // Hand the prefix bytes of this call back, so the caller feeds them again.
                pos = frameStart;
                // If the high byte came in an earlier call, it is kept here and the caller feeds
                // again from the low byte.
                tmpSize_ = pending;
                break;
            }
        }
        // Also with no input left, so that an empty message is queued at once.
        pos += fill(data + pos, size - pos);
        pos += skip(size - pos);
    }
    return pos;
}

// A lone high byte waits in tmpSize_, already shifted: 1 is kept as 256, and a following 44 makes
// 300. Such a value is at most 65280 and cannot be mistaken for kNoPrefix.
bool Impl::read_prefix(const unsigned char* data, unsigned int size, unsigned int& pos) {
    if (tmpSize_ != kNoPrefix) {
        tmpSize_ += data[pos++];
        return true;
    }
    if (size - pos == 1) {
        tmpSize_ = static_cast<size_t>(data[pos++]) << 8;
        return false;
    }
    tmpSize_ = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    return true;
}

bool Impl::start_frame(unsigned int length, unsigned int* oversized) {
    if (admits(length)) {
        filling_ = true;
        targetLength_ = length;
        targetFill_ = 0;
        if (target_.size() < length) target_.resize(length);
        return true;
    }
    if (oversized) {
        // With a queueSize_ of 10 and 8 bytes used, a frame of 5 waits for room, while one of 11
        // would block the stream for good and is therefore counted and skipped.
        if (ever_admits(length)) return false;
        ++*oversized;
    }
    toSkip_ = length;
    return true;
}

// The payload gathers in target_ and enters the store only when complete, so messages put
// meanwhile never land inside a partial frame.
unsigned int Impl::fill(const unsigned char* data, unsigned int size) {
    if (!filling_) return 0;
    const unsigned int chunk = std::min(targetLength_ - targetFill_, size);
    if (chunk > 0) std::memcpy(target_.data() + targetFill_, data, chunk);
    targetFill_ += chunk;
    if (targetFill_ == targetLength_) {
        filling_ = false;
        const unsigned int length = targetLength_;
        unsigned char* at = append(2 + static_cast<std::size_t>(length));
        at[0] = static_cast<unsigned char>(length >> 8);
        at[1] = static_cast<unsigned char>(length & 0xff);
        if (length > 0) std::memcpy(at + 2, target_.data(), length);
        ++count_;
        streamedIn_.count(length);
        used_ += length;
    }
    return chunk;
}

unsigned int Impl::skip(unsigned int size) {
    const unsigned int dropped = std::min(toSkip_, size);
    toSkip_ -= dropped;
    return dropped;
}

Buffer::Buffer(unsigned int maxMessageSize, unsigned int queueSize, unsigned int maxMessageCount)
    : impl_(new Impl(maxMessageSize, queueSize, maxMessageCount)) {}

Buffer::~Buffer() {
    delete impl_;
}

Buffer& Buffer::operator=(const Buffer& other) {
    if (this != &other) {
        // The copy is built before the old object goes; if that throws, this buffer keeps its
        // contents.
        std::unique_ptr<Impl> copy(new Impl(*other.impl_));
        delete impl_;
        impl_ = copy.release();
    }
    return *this;
}

int Buffer::put_message(const void* data, unsigned int size) {
    return impl_->put_message(data, size);
}

int Buffer::get_message(void* data, unsigned int size) {
    return impl_->get_message(data, size);
}

int Buffer::get_data(void* data, unsigned int size) {
    return impl_->get_data(data, size);
}

// Consumes all of `size`, since frames without room are dropped rather than left to wait.
int Buffer::put_data(const void* data, unsigned int size) {
    return static_cast<int>(
        impl_->stream_in(static_cast<const unsigned char*>(data), size, nullptr));
}

int Buffer::put_data_lossless(const void* data, unsigned int size, unsigned int* oversized) {
    // Passing a local counter selects the lossless intake even when the caller wants no count.
    unsigned int dropped = 0;
    const unsigned int consumed =
        impl_->stream_in(static_cast<const unsigned char*>(data), size, &dropped);
    if (oversized) *oversized = dropped;
    return static_cast<int>(consumed);
}

// A message partly streamed out still counts until its last byte has left.
unsigned int Buffer::message_count() {
    return impl_->count_;
}

unsigned int Buffer::space_used() {
    return impl_->used_;
}

}  // namespace ravlin
