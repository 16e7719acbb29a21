// A socket's send backlog: messages put_message took while the outgoing queue
// was full, kept in order until the queue has room for them. Internal.
#ifndef RAVLIN_SEND_BACKLOG_H
#define RAVLIN_SEND_BACKLOG_H

#include <cstddef>
#include <string>

#include "../buffer/buffer_impl.h"

namespace ravlin {

class SendBacklog {
  public:
    // What a message counts against the bound: its bytes and two more, as in
    // the framed stream, so that empty messages are bounded too.
    static std::size_t weight(unsigned int size) { return std::size_t{size} + 2; }

    bool empty() const { return messages_.empty(); }
    std::size_t messages() const { return messages_.size(); }
    std::size_t payload() const { return payload_; }

    bool would_keep(unsigned int size, std::size_t bound) const {
        return weight_ + weight(size) <= bound;
    }
    // Keeps a copy of the message when it stays within `bound`.
    bool keep(const void* data, unsigned int size, std::size_t bound) {
        if (!would_keep(size, bound)) return false;
        messages_.push_back(std::string(static_cast<const char*>(data), size));
        weight_ += weight(size);
        payload_ += size;
        return true;
    }
    const std::string& front() const { return messages_.front(); }
    void pop() {
        const std::size_t size = messages_.front().size();
        weight_ -= weight(static_cast<unsigned int>(size));
        payload_ -= size;
        messages_.pop_front();
    }

  private:
    // A ring rather than a deque: an empty one allocates nothing, so an idle
    // peer pays nothing for a backlog it does not use.
    Ring<std::string> messages_;
    std::size_t weight_ = 0;
    std::size_t payload_ = 0;
};

}  // namespace ravlin

#endif
