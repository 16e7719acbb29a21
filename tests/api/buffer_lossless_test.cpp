#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "ravlin/buffer.h"
#include "support/frames.h"
#include "support/names.h"

namespace {

int feed(Buffer& buffer, const Bytes& stream, size_t from, size_t to, unsigned int* oversized) {
    return buffer.put_data_lossless(stream.data() + from, static_cast<unsigned int>(to - from),
                                    oversized);
}

// A full queue stops intake at the start of the frame it cannot take; the rest
// is taken once the host made room.
TEST(BufferLossless, StopsBeforeAFrameThatMustWait) {
    Buffer buffer(10, 4000, 2);
    const std::vector<Bytes> messages = {payload(1, 1), payload(2, 2), payload(3, 3), {}};
    const Bytes stream = frames(messages);
    unsigned int oversized = 99;
    EXPECT_EQ(feed(buffer, stream, 0, stream.size(), &oversized), 7);
    EXPECT_EQ(oversized, 0u);
    EXPECT_EQ(buffer.message_count(), 2u);
    EXPECT_EQ(feed(buffer, stream, 7, stream.size(), &oversized), 0);
    Bytes out(10);
    ASSERT_EQ(buffer.get_message(out.data(), 10), 1);
    EXPECT_EQ(feed(buffer, stream, 7, stream.size(), &oversized), 5);  // the empty frame waits
    ASSERT_EQ(buffer.get_message(out.data(), 10), 2);
    EXPECT_EQ(feed(buffer, stream, 12, stream.size(), &oversized), 2);
    EXPECT_EQ(drain(buffer), (std::vector<Bytes>{messages[2], messages[3]}));
}

// When only the high length byte came earlier, the call hands back the low byte
// and keeps the high one, so the caller feeds the low byte again.
TEST(BufferLossless, WaitingFrameWithAHalfPrefixFromBefore) {
    Buffer buffer(300, 4000, 1);
    const std::vector<Bytes> messages = {payload(2, 1), payload(258, 2)};
    const Bytes stream = frames(messages);
    EXPECT_EQ(feed(buffer, stream, 0, 5, nullptr), 5);  // first frame and the high byte 0x01
    EXPECT_EQ(feed(buffer, stream, 5, stream.size(), nullptr), 0);
    Bytes out(300);
    ASSERT_EQ(buffer.get_message(out.data(), 300), 2);
    EXPECT_EQ(feed(buffer, stream, 5, stream.size(), nullptr), static_cast<int>(stream.size() - 5));
    EXPECT_EQ(drain(buffer), (std::vector<Bytes>{messages[1]}));
}

// The wait is decided against the bytes limit too.
TEST(BufferLossless, WaitsForBytesAsWellAsCount) {
    Buffer buffer(10, 12, 50);
    const std::vector<Bytes> messages = {payload(10, 1), payload(3, 2)};
    const Bytes stream = frames(messages);
    EXPECT_EQ(feed(buffer, stream, 0, stream.size(), nullptr), 12);
    Bytes out(10);
    ASSERT_EQ(buffer.get_message(out.data(), 10), 10);
    EXPECT_EQ(feed(buffer, stream, 12, stream.size(), nullptr), 5);
    EXPECT_EQ(drain(buffer), (std::vector<Bytes>{messages[1]}));
}

struct OversizedCase {
    const char* name;
    unsigned int maxMessageSize, queueSize, maxMessageCount;
    std::vector<unsigned int> sizes;
    std::vector<unsigned int> kept;  // indexes of the frames that are queued
    unsigned int oversized;
};

// Frames that not even an empty queue could take are dropped whole and counted,
// once each, in the call that read their length; the frames after them stay intact.
TEST(BufferLossless, FramesThatCanNeverBeTakenAreCountedAndSkipped) {
    const OversizedCase cases[] = {
        {"longer than the largest message", 4, 100, 10, {3, 9, 2, 70}, {0, 2}, 2},
        {"longer than the whole queue", 1400, 1000, 10, {1001, 1000}, {1}, 1},
        {"a queue that holds no message", 10, 100, 0, {1, 0}, {}, 2},
    };
    for (const OversizedCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> messages, kept;
        for (unsigned int i = 0; i < c.sizes.size(); ++i)
            messages.push_back(payload(c.sizes[i], i));
        for (unsigned int i : c.kept) kept.push_back(messages[i]);
        const Bytes stream = frames(messages);
        for (size_t piece = 1; piece <= stream.size(); piece += 2) {
            Buffer buffer(c.maxMessageSize, c.queueSize, c.maxMessageCount);
            unsigned int total = 0;
            for (size_t from = 0; from < stream.size(); from += piece) {
                const size_t to = std::min(stream.size(), from + piece);
                unsigned int oversized = 0;
                ASSERT_EQ(feed(buffer, stream, from, to, &oversized), static_cast<int>(to - from));
                total += oversized;
            }
            EXPECT_EQ(total, c.oversized) << "pieces of " << piece;
            EXPECT_EQ(drain(buffer), kept) << "pieces of " << piece;
        }
    }
}

TEST(BufferLossless, OutParameterIsOptionalAndResetEachCall) {
    Buffer buffer(4, 100, 10);
    const Bytes stream = frames({payload(9), payload(1)});
    unsigned int oversized = 0;
    EXPECT_EQ(feed(buffer, stream, 0, 3, &oversized), 3);
    EXPECT_EQ(oversized, 1u);
    EXPECT_EQ(feed(buffer, stream, 3, 8, &oversized), 5);
    EXPECT_EQ(oversized, 0u);
    EXPECT_EQ(feed(buffer, stream, 8, stream.size(), nullptr), 6);
    EXPECT_EQ(buffer.message_count(), 1u);
}

struct StreamCase {
    unsigned int maxMessageSize, queueSize, maxMessageCount;
};

// Random frames (empty, exactly the largest, too long for a message or for the
// whole queue) in random pieces; the caller keeps what was not consumed and the
// host drains at random moments, sometimes not for a long while. Every frame an
// empty queue could take arrives, in order; every other one is counted once.
TEST(BufferLossless, NeverLosesAFrameWhateverTheSplitAndTheDraining) {
    const StreamCase cases[] = {
        {1400, 4000, 50}, {10, 25, 3}, {40, 30, 2}, {0, 10, 4}, {7, 0, 5}, {65535, 70000, 2},
    };
    for (const StreamCase& c : cases) {
        for (unsigned int seed = 1; seed <= 40; ++seed) {
            SCOPED_TRACE(testing::Message() << c.maxMessageSize << "/" << c.queueSize << "/"
                                            << c.maxMessageCount << " seed " << seed);
            std::mt19937 rng(seed);
            const unsigned int largest = std::min(c.maxMessageSize, 65535u);
            std::vector<Bytes> messages, expected;
            unsigned int tooLong = 0;
            const int count = largest > 2000 ? 12 : 60;  // keeps the run short
            for (int i = 0; i < count; ++i) {
                const unsigned int kinds[] = {0, largest, largest + 1, c.queueSize + 1,
                                              static_cast<unsigned int>(rng() % (largest + 2))};
                const unsigned int n = std::min(kinds[rng() % 5], 65535u);
                messages.push_back(payload(n, rng()));
                const bool fits = n <= largest && n <= c.queueSize && c.maxMessageCount > 0;
                if (fits) expected.push_back(messages.back());
                tooLong += fits ? 0 : 1;
            }
            const Bytes stream = frames(messages);

            Buffer buffer(c.maxMessageSize, c.queueSize, c.maxMessageCount);
            std::vector<Bytes> got;
            Bytes scratch(65535);
            unsigned int counted = 0;
            size_t from = 0;
            while (from < stream.size() || buffer.message_count() > 0) {
                const size_t piece = std::min(stream.size() - from, size_t(1 + rng() % 3000));
                unsigned int oversized = 0;
                const int n = feed(buffer, stream, from, from + piece, &oversized);
                ASSERT_GE(n, 0);
                ASSERT_LE(size_t(n), piece);
                ASSERT_TRUE(n > 0 || piece == 0 || buffer.message_count() > 0) << "stalled";
                ASSERT_LE(buffer.message_count(), c.maxMessageCount);
                ASSERT_LE(buffer.space_used(), c.queueSize);
                from += size_t(n);
                counted += oversized;
                const bool drainAll = from == stream.size() || rng() % 4 == 0;
                for (unsigned int k = drainAll ? ~0u : rng() % 2; k > 0; --k) {
                    const int m = buffer.get_message(scratch.data(), 65535);
                    if (m < 0) break;
                    got.emplace_back(scratch.begin(), scratch.begin() + m);
                }
            }
            EXPECT_EQ(got, expected);
            EXPECT_EQ(counted, tooLong);
        }
    }
}

}  // namespace
