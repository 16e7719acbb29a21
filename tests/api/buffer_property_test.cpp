#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "ravlin/buffer.h"
#include "support/frames.h"
#include "support/names.h"

namespace {

struct Limits {
    unsigned int maxMessageSize;
    unsigned int queueSize;
    unsigned int maxMessageCount;
};

// The queue as the limits describe it, kept as plainly as possible.
struct ModelQueue {
    explicit ModelQueue(const Limits& l) : limits(l) {}

    Limits limits;
    std::deque<Bytes> messages;
    size_t used = 0;

    size_t largest() const { return std::min(limits.maxMessageSize, 65535u); }
    bool admits(size_t n) const {
        return n <= largest() && messages.size() < limits.maxMessageCount &&
               used + n <= limits.queueSize;
    }
    bool ever_admits(size_t n) const {
        return n <= largest() && n <= limits.queueSize && limits.maxMessageCount > 0;
    }
    void push(Bytes m) {
        used += m.size();
        messages.push_back(std::move(m));
    }
    Bytes pop() {
        Bytes m = std::move(messages.front());
        messages.pop_front();
        used -= m.size();
        return m;
    }
};

// The receiving side, one byte at a time: a frame is admitted or refused when
// its second length byte arrives, and queued when its last byte arrives.
struct ModelReceiver {
    explicit ModelReceiver(const Limits& l) : queue(l) {}

    ModelQueue queue;
    Bytes prefix;
    bool inFrame = false;
    bool admitted = false;
    size_t length = 0;
    Bytes body;

    void take(std::uint8_t byte) {
        if (!inFrame) {
            prefix.push_back(byte);
            if (prefix.size() < 2) return;
            length = size_t(prefix[0]) << 8 | prefix[1];
            prefix.clear();
            admitted = queue.admits(length);
            inFrame = true;
            body.clear();
        } else {
            body.push_back(byte);
        }
        if (body.size() == length) {
            if (admitted) queue.push(body);
            inFrame = false;
        }
    }
};

Limits random_limits(std::mt19937& rng) {
    // Small limits make every kind of refusal common; one case in ten tries the
    // largest frames, with a limit above 16 bits that the buffer lowers.
    if (rng() % 10 == 0) return {70000, 65535 + 70000, 3};
    const unsigned int sizes[] = {0, 1, 2, 7, 40, 300, 1400};
    return {sizes[rng() % 7], static_cast<unsigned int>(rng() % 3000),
            static_cast<unsigned int>(rng() % 8)};
}

unsigned int random_message_size(std::mt19937& rng, const ModelQueue& q) {
    const unsigned int largest = static_cast<unsigned int>(q.largest());
    switch (rng() % 5) {
        case 0:
            return 0;
        case 1:
            return largest;
        case 2:
            return largest + 1;
        default:
            return static_cast<unsigned int>(rng() % (std::min(largest, 2000u) + 2));
    }
}

// A sender and a receiver buffer side by side with their models; the wire
// holds the bytes streamed out and not yet fed in.
class Pipe {
  public:
    Pipe(const Limits& sent, const Limits& received)
        : sender_(sent.maxMessageSize, sent.queueSize, sent.maxMessageCount),
          receiver_(received.maxMessageSize, received.queueSize, received.maxMessageCount),
          sent_(sent),
          received_(received),
          scratch_(70000) {}

    void put(std::mt19937& rng) {
        const Bytes m = payload(random_message_size(rng, sent_), rng());
        const unsigned int n = static_cast<unsigned int>(m.size());
        const bool admit = sent_.admits(n);
        ASSERT_EQ(sender_.put_message(m.data(), n), admit ? int(n) : -1);
        if (!admit) return;
        const Bytes f = frames({m});
        expectedWire_.insert(expectedWire_.end(), f.begin(), f.end());
        frameEnds_.push_back(expectedWire_.size());
        sent_.push(m);
    }

    void stream_out(unsigned int room) {
        const int n = sender_.get_data(scratch_.data(), room);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, int(room));
        ASSERT_EQ(n == 0, sent_.messages.empty());
        wire_.insert(wire_.end(), scratch_.begin(), scratch_.begin() + n);
        streamedOut_.insert(streamedOut_.end(), scratch_.begin(), scratch_.begin() + n);
        // A message leaves the sender with its last byte.
        while (!frameEnds_.empty() && frameEnds_.front() <= streamedOut_.size()) {
            sent_.pop();
            frameEnds_.pop_front();
        }
    }

    void feed(size_t most) {
        const size_t n = std::min(wire_.size(), most);
        ASSERT_EQ(receiver_.put_data(wire_.data(), unsigned(n)), int(n));
        for (size_t i = 0; i < n; ++i) received_.take(wire_[i]);
        wire_.erase(wire_.begin(), wire_.begin() + n);
    }

    void take(unsigned int most) {
        for (; most > 0 && !received_.queue.messages.empty(); --most) {
            const int n = receiver_.get_message(scratch_.data(), unsigned(scratch_.size()));
            ASSERT_GE(n, 0);
            got_.emplace_back(scratch_.begin(), scratch_.begin() + n);
            want_.push_back(received_.queue.pop());
        }
        Bytes none(1);
        if (received_.queue.messages.empty()) {
            ASSERT_EQ(receiver_.get_message(none.data(), 1), -1);
        }
    }

    void expect_models_hold() {
        ASSERT_EQ(sender_.message_count(), sent_.messages.size());
        ASSERT_EQ(sender_.space_used(), sent_.used);
        ASSERT_EQ(receiver_.message_count(), received_.queue.messages.size());
        ASSERT_EQ(receiver_.space_used(), received_.queue.used);
    }

    void expect_delivered() {
        EXPECT_EQ(streamedOut_, expectedWire_);
        EXPECT_EQ(got_, want_);
    }

    bool idle() const { return sent_.messages.empty() && wire_.empty(); }

  private:
    Buffer sender_;
    Buffer receiver_;
    ModelQueue sent_;
    ModelReceiver received_;
    Bytes wire_;
    Bytes streamedOut_;
    Bytes expectedWire_;            // the frames of every message the sender admitted
    std::deque<size_t> frameEnds_;  // where each frame still queued ends in expectedWire_
    std::vector<Bytes> got_, want_;
    Bytes scratch_;
};

// Random messages (empty ones and ones of the largest size included) under
// random limits go out of one buffer with get_data at random sizes and into
// another with put_data at random splits, while the receiver is drained at
// random moments. Both buffers match their models after every step, and the
// receiver gives back exactly the messages its model admitted, in order.
TEST(BufferProperty, StreamThroughTwoBuffersMatchesTheModel) {
    for (unsigned int seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const Limits sent = random_limits(rng);
        Pipe pipe(sent, random_limits(rng));
        for (int step = 0; step < 150; ++step) {
            switch (rng() % 4) {
                case 0:
                    pipe.put(rng);
                    break;
                case 1:
                    pipe.stream_out(3 + rng() % 200);
                    break;
                case 2:
                    pipe.feed(1 + rng() % 100);
                    break;
                default:
                    pipe.take(rng() % 3);
                    break;
            }
            ASSERT_NO_FATAL_FAILURE(pipe.expect_models_hold());
        }
        while (!pipe.idle()) {
            ASSERT_NO_FATAL_FAILURE(pipe.stream_out(3 + rng() % 2000));
            ASSERT_NO_FATAL_FAILURE(pipe.feed(1 + rng() % 3000));
            ASSERT_NO_FATAL_FAILURE(pipe.take(rng() % 4));
            ASSERT_NO_FATAL_FAILURE(pipe.expect_models_hold());
        }
        pipe.take(~0u);
        pipe.expect_delivered();
    }
}

}  // namespace
