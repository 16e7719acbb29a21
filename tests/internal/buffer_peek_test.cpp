// The stream face looked at before it is taken: peek_data gives exactly the
// bytes get_data would and leaves the queue alone; skip_data then leaves the
// queue exactly as get_data would have.
#include <gtest/gtest.h>

#include <vector>

#include "ravlin/buffer.h"
#include "support/buffer_probe.h"
#include "support/frames.h"
#include "support/names.h"

namespace {

Bytes take(Buffer& b, unsigned size) {
    Bytes out(size);
    int n = b.get_data(out.data(), size);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

TEST(BufferPeek, PeekThenSkipIsGetData) {
    struct Case {
        const char* name;
        std::vector<unsigned> messages;
        std::vector<unsigned> sizes;  // the room of each take, in turn
    };
    const Case cases[] = {
        {"all at once", {5, 0, 7}, {100}},
        {"a frame cut after its prefix", {10, 10}, {4, 100}},
        {"a frame cut in its prefix's place", {1, 10}, {4, 3, 100}},
        {"three bytes left end the take", {3, 3}, {7, 100}},
        {"empty messages", {0, 0, 0}, {3, 3, 3}},
        {"a frame over several takes", {20}, {5, 5, 5, 50}},
        {"room below three", {4}, {2, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer taken(1400, 4000, 50);
        for (unsigned i = 0; i < c.messages.size(); ++i) {
            Bytes m = payload(c.messages[i], i);
            ASSERT_EQ(taken.put_message(m.data(), c.messages[i]), static_cast<int>(c.messages[i]));
        }
        Buffer peeked(1, 1, 1);
        peeked = taken;
        BufferProbe probe(peeked);
        for (unsigned size : c.sizes) {
            Bytes seen(size);
            const int n = probe.peek_data(seen.data(), size);
            const unsigned count = peeked.message_count(), used = peeked.space_used();
            Bytes again(size);
            EXPECT_EQ(probe.peek_data(again.data(), size), n);  // nothing moved
            EXPECT_EQ(peeked.message_count(), count);
            EXPECT_EQ(peeked.space_used(), used);

            Bytes expected = take(taken, size);
            ASSERT_EQ(n, size < 3 ? -1 : static_cast<int>(expected.size()));
            seen.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
            EXPECT_EQ(seen, expected);
            EXPECT_EQ(probe.skip_data(size), n);
            EXPECT_EQ(peeked.message_count(), taken.message_count());
            EXPECT_EQ(peeked.space_used(), taken.space_used());
        }
        EXPECT_EQ(take(peeked, 65535), take(taken, 65535));  // the rest of the stream agrees
    }
}

}  // namespace
