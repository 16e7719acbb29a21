// Buffer's queue of whole messages, its TCP stream framing both ways, and the lossless intake.
#include <algorithm>
#include <cstring>
#include <new>

#include "buffer_impl.h"
#include "ravlin/buffer.h"

namespace ravlin {

namespace {

Impl::MessagePtr allocate_message(unsigned int length) {
    const unsigned int room = std::max(length, Impl::kSmallPayload);
    void* storage = ::operator new(sizeof(Impl::Message) + room);
    return Impl::MessagePtr(new (storage) Impl::Message{0, static_cast<std::uint16_t>(length)});
}

Impl::MessagePtr clone_message(const Impl::MessagePtr& message) {
    if (!message) return nullptr;
    Impl::MessagePtr copy = allocate_message(message->length);
    copy->offset = message->offset;
    std::memcpy(copy->payload(), message->payload(), message->length);
    return copy;
}

}  // namespace

Impl::Impl(unsigned int maxMessageSize, unsigned int queueSize, unsigned int maxMessageCount)
    : maxMessageSize_(std::min(maxMessageSize, kLargestMessage)),
      queueSize_(queueSize),
      maxMessageCount_(maxMessageCount),
      used_(0),
      toSkip_(0),
      tmpSize_(kNoPrefix) {}

Impl::Impl(const Impl& other)
    : maxMessageSize_(other.maxMessageSize_),
      queueSize_(other.queueSize_),
      maxMessageCount_(other.maxMessageCount_),
      curTarget_(clone_message(other.curTarget_)),
      used_(other.used_),
      toSkip_(other.toSkip_),
      tmpSize_(other.tmpSize_) {
    for (std::size_t i = 0; i < other.messages_.size(); ++i) {
        messages_.push_back(clone_message(other.messages_[i]));
    }
}

bool Impl::admits(unsigned int n) const {
    // 64-bit sum: a directly built buffer may have a queueSize near the top of the range.
    return n <= maxMessageSize_ && messages_.size() < maxMessageCount_ &&
           static_cast<std::uint64_t>(used_) + n <= queueSize_;
}

Impl::MessagePtr Impl::make_message(unsigned int n) {
    if (!admits(n)) return nullptr;
    if (n > kSmallPayload || spare_.empty()) return allocate_message(n);
    MessagePtr message = std::move(spare_.back());
    spare_.pop_back();
    *message = Message{0, static_cast<std::uint16_t>(n)};
    return message;
}

void Impl::recycle(MessagePtr message) {
    if (message->length <= kSmallPayload && spare_.size() < maxMessageCount_) {
        spare_.push_back(std::move(message));
    }
}

void Impl::trim_if_drained() {
    if (!messages_.empty() || spare_.capacity() == 0) return;
    std::vector<MessagePtr>().swap(spare_);
}

bool Impl::ever_admits(unsigned int n) const {
    return n <= maxMessageSize_ && n <= queueSize_ && maxMessageCount_ > 0;
}

int Impl::put_message(const void* data, unsigned int size) {
    MessagePtr message = make_message(size);
    if (!message) return -1;
    if (size > 0) std::memcpy(message->payload(), data, size);
    messages_.push_back(std::move(message));
    used_ += size;
    return static_cast<int>(size);
}

int Impl::get_message(void* data, unsigned int size) {
    if (messages_.empty()) return -1;
    Message& oldest = *messages_.front();
    if (oldest.length > size) return -1;
    const unsigned int length = oldest.length;
    if (length > 0) std::memcpy(data, oldest.payload(), length);
    used_ -= length;
    recycle(std::move(messages_.front()));
    messages_.pop_front();
    trim_if_drained();
    return static_cast<int>(length);
}

int Impl::get_data(void* data, unsigned int size) {
    return stream_out(static_cast<unsigned char*>(data), size, true);
}

int Impl::peek_data(void* data, unsigned int size) const {
    if (size < 3) return -1;
    unsigned char* out = static_cast<unsigned char*>(data);
    unsigned int count = 0;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        const Message& m = *messages_[i];
        if (m.offset == 0) {
            out[count++] = static_cast<unsigned char>(m.length >> 8);
            out[count++] = static_cast<unsigned char>(m.length & 0xff);
        }
        const unsigned int chunk = std::min<unsigned int>(m.length - m.offset, size - count);
        std::memcpy(out + count, const_cast<Message&>(m).payload() + m.offset, chunk);
        count += chunk;
        if (m.offset + chunk < m.length || size - count < 3) break;
    }
    return static_cast<int>(count);
}

int Impl::skip_data(unsigned int size) {
    return stream_out(nullptr, size, false);
}

// The stream face's way out: the framed bytes of as many messages as fit into
// `size`, and the start of the next one when three bytes or more are left.
int Impl::stream_out(unsigned char* out, unsigned int size, bool copy) {
    if (size < 3) return -1;
    unsigned int count = 0;
    while (!messages_.empty()) {
        Message& oldest = *messages_.front();
        if (oldest.offset == 0) {
            if (copy) {
                out[count] = static_cast<unsigned char>(oldest.length >> 8);
                out[count + 1] = static_cast<unsigned char>(oldest.length & 0xff);
            }
            count += 2;
        }
        const unsigned int chunk =
            std::min<unsigned int>(oldest.length - oldest.offset, size - count);
        if (copy) std::memcpy(out + count, oldest.payload() + oldest.offset, chunk);
        oldest.offset = static_cast<std::uint16_t>(oldest.offset + chunk);
        count += chunk;
        if (oldest.offset == oldest.length) {
            streamedOut_.count(oldest.length);
            used_ -= oldest.length;
            recycle(std::move(messages_.front()));
            messages_.pop_front();
            trim_if_drained();
        }
        // Three bytes give a new frame its prefix and at least one payload byte.
        if (size - count < 3) break;
    }
    return static_cast<int>(count);
}

unsigned int Impl::stream_in(const unsigned char* data, unsigned int size,
                             unsigned int* oversized) {
    unsigned int pos = 0;
    while (pos < size) {
        if (toSkip_ == 0 && !curTarget_) {
            const unsigned int frameStart = pos;
            const size_t pending = tmpSize_;
            if (!read_prefix(data, size, pos)) break;
            const unsigned int length = static_cast<unsigned int>(tmpSize_);
            tmpSize_ = kNoPrefix;
            if (!start_frame(length, oversized)) {
                // Hand the prefix bytes of this call back, so the caller feeds them again.
                pos = frameStart;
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
    curTarget_ = make_message(length);
    if (curTarget_) return true;
    if (oversized) {
        if (ever_admits(length)) return false;
        ++*oversized;
    }
    toSkip_ = length;
    return true;
}

unsigned int Impl::fill(const unsigned char* data, unsigned int size) {
    if (!curTarget_) return 0;
    Message& target = *curTarget_;
    const unsigned int chunk = std::min<unsigned int>(target.length - target.offset, size);
    if (chunk > 0) std::memcpy(target.payload() + target.offset, data, chunk);
    target.offset = static_cast<std::uint16_t>(target.offset + chunk);
    if (target.offset == target.length) {
        target.offset = 0;
        streamedIn_.count(target.length);
        used_ += target.length;
        messages_.push_back(std::move(curTarget_));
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

int Buffer::put_data(const void* data, unsigned int size) {
    return static_cast<int>(
        impl_->stream_in(static_cast<const unsigned char*>(data), size, nullptr));
}

int Buffer::put_data_lossless(const void* data, unsigned int size, unsigned int* oversized) {
    unsigned int dropped = 0;
    const unsigned int consumed =
        impl_->stream_in(static_cast<const unsigned char*>(data), size, &dropped);
    if (oversized) *oversized = dropped;
    return static_cast<int>(consumed);
}

unsigned int Buffer::message_count() {
    return static_cast<unsigned int>(impl_->messages_.size());
}

unsigned int Buffer::space_used() {
    return impl_->used_;
}

}  // namespace ravlin
