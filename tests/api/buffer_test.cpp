#include <gtest/gtest.h>

#include <vector>

#include "ravlin/buffer.h"
#include "support/frames.h"
#include "support/names.h"

namespace {

// The fields stand in the order of the Buffer constructor's arguments, which the tests pass on one
// by one.
struct Limits {
    unsigned int maxMessageSize;
    unsigned int queueSize;
    unsigned int maxMessageCount;
};

// The expected value is what put_message returns: the size when the message is admitted, or -1
// when it is refused.
struct AdmissionCase {
    const char* name;
    Limits limits;
    std::vector<unsigned int> queued;  // sizes put first, all admitted
    unsigned int size;
    int expected;
};

// A refused message changes nothing; an admitted one adds one message and its bytes.
TEST(BufferLimits, PutMessageAdmitsOrRefusesWholly) {
    // Sizes 1300, 1300 and 1400 add up to exactly 4000, so the third message still fits and one
    // more byte does not. An empty message takes no bytes and passes a full queue, but it does
    // take one place in the count. A size limit of 70000 drops to 65535, the most a two-byte
    // length can express.
    const AdmissionCase cases[] = {
        {"largest message", {1400, 4000, 50}, {}, 1400, 1400},
        {"one byte too long", {1400, 4000, 50}, {}, 1401, -1},
        {"queue exactly full", {1400, 4000, 50}, {1300, 1300}, 1400, 1400},
        {"one byte over the queue", {1400, 4000, 50}, {1300, 1300, 1400}, 1, -1},
        {"count full, bytes left", {1400, 4000, 2}, {1, 1}, 1, -1},
        {"empty message at the count limit", {1400, 4000, 2}, {0, 0}, 0, -1},
        {"empty message in a full queue", {1400, 4000, 50}, {1400, 1400, 1200}, 0, 0},
        {"empty message under a zero limit", {0, 0, 1}, {}, 0, 0},
        {"no message allowed", {1400, 4000, 0}, {}, 0, -1},
        {"limit above 16 bits is lowered", {70000, 200000, 5}, {}, 65535, 65535},
        {"lowered limit refuses 65536", {70000, 200000, 5}, {}, 65536, -1},
    };
    for (const AdmissionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buffer(c.limits.maxMessageSize, c.limits.queueSize, c.limits.maxMessageCount);
        unsigned int bytes = 0;
        // The setup must be admitted in full, or the case would test a different fill level from
        // the one its name promises.
        for (unsigned int n : c.queued) {
            ASSERT_EQ(buffer.put_message(payload(n).data(), n), static_cast<int>(n));
            bytes += n;
        }
        const Bytes message = payload(c.size, 9);
        EXPECT_EQ(buffer.put_message(message.data(), c.size), c.expected);
        // Zero is a success here, the result for an empty message, so only a negative value means
        // refusal.
        const bool admitted = c.expected >= 0;
        EXPECT_EQ(buffer.message_count(), c.queued.size() + (admitted ? 1 : 0));
        EXPECT_EQ(buffer.space_used(), bytes + (admitted ? c.size : 0));
    }
}

TEST(BufferMessages, ComeOutWholeAndInOrder) {
    Buffer buffer(1400, 4000, 50);
    const std::vector<Bytes> messages = {payload(3, 1), {}, payload(1400, 2), payload(1, 3)};
    for (const Bytes& m : messages)
        ASSERT_EQ(buffer.put_message(m.data(), static_cast<unsigned int>(m.size())),
                  static_cast<int>(m.size()));
    // The sum is 3 + 0 + 1400 + 1: the empty message adds nothing, and the two length bytes of the
    // stream format are not charged to the queue.
    EXPECT_EQ(buffer.space_used(), 1404u);
    EXPECT_EQ(drain(buffer), messages);
    EXPECT_EQ(buffer.message_count(), 0u);
    EXPECT_EQ(buffer.space_used(), 0u);
}

TEST(BufferMessages, TooSmallDestinationLeavesTheMessageQueued) {
    Buffer buffer(1400, 4000, 50);
    const Bytes message = payload(5);
    buffer.put_message(message.data(), 5);
    // One byte short of the message: the call must fail rather than cut the message, and the retry
    // with exactly five bytes gets it whole.
    Bytes out(4);
    EXPECT_EQ(buffer.get_message(out.data(), 4), -1);
    EXPECT_EQ(buffer.message_count(), 1u);
    EXPECT_EQ(buffer.space_used(), 5u);
    out.resize(5);
    EXPECT_EQ(buffer.get_message(out.data(), 5), 5);
    EXPECT_EQ(out, message);
}

TEST(BufferMessages, EmptyQueueGivesNothing) {
    Buffer buffer(1400, 4000, 50);
    Bytes out(10);
    // On an empty queue get_message returns -1, since 0 would mean an empty message, while
    // get_data returns 0.
    EXPECT_EQ(buffer.get_message(out.data(), 10), -1);
    EXPECT_EQ(buffer.get_data(out.data(), 10), 0);
    // A null pointer is accepted with length zero in both directions, and the empty message still
    // passes through the queue.
    ASSERT_EQ(buffer.put_message(nullptr, 0), 0);
    EXPECT_EQ(buffer.get_message(nullptr, 0), 0);
    EXPECT_EQ(buffer.message_count(), 0u);
}

// The lists calls and returns run in parallel: returns[i] is the result expected from the get_data
// call with room calls[i].
struct StreamOutCase {
    const char* name;
    std::vector<unsigned int> messages;  // payload sizes queued
    std::vector<unsigned int> calls;     // get_data sizes in turn
    std::vector<int> returns;
};

// Whatever the call sizes, the bytes written add up to the frames of the queue.
TEST(BufferStreamOut, CallSizesAndResults) {
    // A new frame starts only with room for three bytes, its length and one payload byte. With
    // messages 1, 1, 1 and room 7, two frames take 6 bytes and the last byte of room stays unused.
    // With messages 5 and 5, the first call writes 7 + 3 bytes, and the remaining 4 payload bytes
    // follow as 3 and 1 with no second length. Less room than three gives -1 while a message waits
    // to start.
    const StreamOutCase cases[] = {
        {"below three bytes", {5}, {2, 1, 0}, {-1, -1, -1}},
        {"prefix and one byte, then the rest", {5}, {3, 10, 10}, {3, 4, 0}},
        {"empty message is two zero bytes", {0}, {3, 3}, {2, 0}},
        {"two frames in one call", {1, 4}, {100}, {9}},
        {"stops with fewer than three bytes of room", {1, 1, 1}, {7, 7}, {6, 3}},
        {"continues a cut frame without a prefix", {5, 5}, {10, 3, 3}, {10, 3, 1}},
        {"room of exactly three starts a new frame", {2, 5}, {7, 100}, {7, 4}},
        {"empty frame leaves too little room", {0, 0, 2, 0}, {4, 4, 4, 4}, {2, 2, 4, 2}},
    };
    for (const StreamOutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buffer(1400, 4000, 50);
        std::vector<Bytes> messages;
        for (unsigned int i = 0; i < c.messages.size(); ++i) {
            messages.push_back(payload(c.messages[i], i));
            buffer.put_message(messages.back().data(), c.messages[i]);
        }
        Bytes stream;
        for (unsigned int i = 0; i < c.calls.size(); ++i) {
            Bytes out(c.calls[i] + 1, 0xEE);  // one guard byte past the room
            const int n = buffer.get_data(out.data(), c.calls[i]);
            EXPECT_EQ(n, c.returns[i]) << "call " << i;
            EXPECT_EQ(out[c.calls[i]], 0xEE) << "call " << i;
            // A result of -1 must not reach the insert, where it would form an invalid range.
            if (n > 0) stream.insert(stream.end(), out.begin(), out.begin() + n);
        }
        // Collects whatever the listed calls left behind, so that the whole stream can be
        // compared; in the first case that is the entire frame.
        Bytes rest(70000);
        const int n = buffer.get_data(rest.data(), static_cast<unsigned int>(rest.size()));
        stream.insert(stream.end(), rest.begin(), rest.begin() + n);
        EXPECT_EQ(stream, frames(messages));
        EXPECT_EQ(buffer.message_count(), 0u);
        EXPECT_EQ(buffer.space_used(), 0u);
    }
}

TEST(BufferStreamOut, PartlySentMessageStillCounts) {
    Buffer buffer(1400, 4000, 50);
    const Bytes message = payload(5);
    buffer.put_message(message.data(), 5);
    unsigned char out[3];
    ASSERT_EQ(buffer.get_data(out, 3), 3);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x05);
    EXPECT_EQ(out[2], message[0]);
    // The message is counted until its last byte has gone out, and at its full size: 5 bytes, not
    // the 4 still unsent.
    EXPECT_EQ(buffer.message_count(), 1u);
    EXPECT_EQ(buffer.space_used(), 5u);
}

TEST(BufferStreamOut, LongestFramePrefix) {
    // The queue holds 65535 bytes while the frame needs 65537, so this also shows that the length
    // bytes need no queue space.
    Buffer buffer(65535, 65535, 1);
    const Bytes message = payload(65535);
    ASSERT_EQ(buffer.put_message(message.data(), 65535), 65535);
    Bytes out(65537);
    ASSERT_EQ(buffer.get_data(out.data(), 65537), 65537);
    EXPECT_EQ(out, frame(message));
}

// Feeds `stream` cut at the given points; every call must consume all it gets.
void feed(Buffer& buffer, const Bytes& stream, const std::vector<size_t>& cuts) {
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t to : ends) {
        const unsigned int n = static_cast<unsigned int>(to - from);
        EXPECT_EQ(buffer.put_data(stream.data() + from, n), static_cast<int>(n));
        from = to;
    }
}

// Every two-piece split, including the one between the two length bytes of
// each frame, gives the same messages as one call.
TEST(BufferStreamIn, AnyTwoPieceSplitReassembles) {
    const std::vector<Bytes> messages = {payload(3, 1), {}, payload(300, 2), payload(1, 3)};
    const Bytes stream = frames(messages);
    // The bounds are inclusive: a cut at 0 or at the stream's end makes one of the two calls
    // empty.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        Buffer buffer(1400, 4000, 50);
        feed(buffer, stream, {cut});
        EXPECT_EQ(drain(buffer), messages);
    }
}

TEST(BufferStreamIn, OneByteAtATime) {
    // The two empty frames in a row are complete as soon as their second length byte arrives, with
    // no payload byte to trigger the queueing.
    const std::vector<Bytes> messages = {payload(256, 1), {}, {}, payload(2, 2)};
    const Bytes stream = frames(messages);
    std::vector<size_t> cuts;
    for (size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
    Buffer buffer(1400, 4000, 50);
    feed(buffer, stream, cuts);
    EXPECT_EQ(drain(buffer), messages);
}

// The prefix 0x01 0x00 (256) must not be read as a half prefix holding 0x01.
TEST(BufferStreamIn, HighPrefixByteAloneIsKept) {
    const std::vector<Bytes> messages = {payload(256, 1), payload(1, 2)};
    const Bytes stream = frames(messages);
    Buffer buffer(1400, 4000, 50);
    // The first frame is 258 bytes long, so the cuts isolate its two length bytes and its first
    // payload byte, and then the high length byte 0x00 of the second frame.
    feed(buffer, stream, {1, 2, 3, 258, 259});
    EXPECT_EQ(drain(buffer), messages);
}

TEST(BufferStreamIn, PartialFrameIsNotCounted) {
    Buffer buffer(1400, 4000, 50);
    const Bytes stream = frame(payload(10));
    buffer.put_data(stream.data(), 1);
    EXPECT_EQ(buffer.message_count(), 0u);
    // Seven of the twelve frame bytes have now arrived, five of them payload, yet neither the
    // count nor the bytes used may show it.
    buffer.put_data(stream.data() + 1, 6);
    EXPECT_EQ(buffer.message_count(), 0u);
    EXPECT_EQ(buffer.space_used(), 0u);
    buffer.put_data(stream.data() + 7, 5);
    EXPECT_EQ(buffer.message_count(), 1u);
    EXPECT_EQ(buffer.space_used(), 10u);
}

struct DropCase {
    const char* name;
    Limits limits;
    std::vector<unsigned int> sizes;     // frames in the stream
    std::vector<unsigned int> expected;  // indexes of the frames that are queued
};

// Refused frames are read and dropped whole; the frames after them stay intact,
// for every split of the stream into three pieces.
TEST(BufferStreamIn, RefusedFramesAreDroppedWhole) {
    // Nothing is drained while the stream is fed, so the split cannot change which frames fit. In
    // the case with a 12-byte queue, 5 + 5 leaves 2 bytes: the third 5 is refused, then the 2
    // fills the queue exactly and the empty frame still enters.
    const DropCase cases[] = {
        {"too long, then valid", {10, 4000, 50}, {11, 3}, {1}},
        {"too long between valid ones", {10, 4000, 50}, {2, 300, 10}, {0, 2}},
        {"count full", {10, 4000, 2}, {1, 2, 3, 0}, {0, 1}},
        {"bytes full", {10, 12, 50}, {5, 5, 5, 2, 0}, {0, 1, 3, 4}},
        {"empty frame refused by count", {10, 4000, 1}, {4, 0, 6}, {0}},
        {"queue size below message size", {10, 4, 50}, {6, 4}, {1}},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> messages, expected;
        for (unsigned int i = 0; i < c.sizes.size(); ++i)
            messages.push_back(payload(c.sizes[i], i));
        for (unsigned int i : c.expected) expected.push_back(messages[i]);
        const Bytes stream = frames(messages);
        for (size_t a = 0; a <= stream.size(); a += 3) {
            // Starting b at a keeps the cuts ascending, as feed requires, and includes an empty
            // middle piece.
            for (size_t b = a; b <= stream.size(); b += 5) {
                Buffer buffer(c.limits.maxMessageSize, c.limits.queueSize,
                              c.limits.maxMessageCount);
                feed(buffer, stream, {a, b});
                ASSERT_EQ(drain(buffer), expected) << "cuts " << a << ", " << b;
            }
        }
    }
}

TEST(BufferStreamIn, RoomMadeByTheHostTakesTheNextFrame) {
    Buffer buffer(10, 4000, 2);
    const std::vector<Bytes> messages = {payload(1, 1), payload(2, 2), payload(3, 3),
                                         payload(4, 4)};
    const Bytes stream = frames(messages);
    // The three frames take 3 + 4 + 5 = 12 bytes, so the thirteenth is the high length byte of the
    // fourth. That frame is judged only when its second length byte arrives, after get_message has
    // freed a place.
    buffer.put_data(stream.data(), 13);  // the first three frames; the third is dropped
    EXPECT_EQ(buffer.message_count(), 2u);
    Bytes out(10);
    ASSERT_EQ(buffer.get_message(out.data(), 10), 1);
    buffer.put_data(stream.data() + 13, static_cast<unsigned int>(stream.size() - 13));
    EXPECT_EQ(drain(buffer), (std::vector<Bytes>{messages[1], messages[3]}));
}

// The copy owns its own messages and continues the stream where the source was.
TEST(BufferAssignment, DeepCopiesQueueAndStreamState) {
    const std::vector<Bytes> messages = {payload(4, 1), payload(20, 2), payload(6, 3), {}};
    // The frames take 6, 22, 32, 8 and 2 bytes. A cut at 10 lies two payload bytes into the second
    // frame, 27 lies one byte before its end, and 40 lies ten payload bytes into the 30-byte
    // frame, which the source's limit of 25 refuses.
    const Bytes stream =
        frames({messages[0], messages[1], payload(30, 9), messages[2], messages[3]});
    // Cut points inside a frame being filled, between prefix bytes, inside a dropped frame.
    for (size_t cut : {size_t(10), size_t(27), size_t(40)}) {
        SCOPED_TRACE(cut);
        // Limits of 1 would refuse nearly all of these messages, so the final comparison holds
        // only if assignment brings the source's limits along.
        Buffer copy(1, 1, 1);
        {
            Buffer source(25, 4000, 50);
            source.put_data(stream.data(), static_cast<unsigned int>(cut));
            copy = source;
            // The source goes on and is destroyed before the copy continues, so storage shared
            // between the two would show up in the copy's messages.
            source.put_data(stream.data() + cut, static_cast<unsigned int>(stream.size() - cut));
            EXPECT_EQ(drain(source), messages);
        }
        copy.put_data(stream.data() + cut, static_cast<unsigned int>(stream.size() - cut));
        EXPECT_EQ(drain(copy), messages);
    }
}

TEST(BufferAssignment, CopiesAPartlySentMessageAndSelfAssignmentKeepsAll) {
    Buffer source(1400, 4000, 50);
    const Bytes message = payload(8);
    source.put_message(message.data(), 8);
    unsigned char out[16];
    ASSERT_EQ(source.get_data(out, 3), 3);
    Buffer copy(1400, 4000, 50);
    copy = source;
    // Assigning through a reference makes this a self-assignment without naming the same variable
    // on both sides, which compilers may warn about.
    Buffer& alias = copy;
    copy = alias;
    EXPECT_EQ(copy.message_count(), 1u);
    EXPECT_EQ(copy.space_used(), 8u);
    // Three of the ten frame bytes went out before the copy was made, so the copy owes the other
    // seven and must not repeat the length.
    ASSERT_EQ(copy.get_data(out + 3, 13), 7);
    EXPECT_EQ(Bytes(out, out + 10), frame(message));
}

// Messages keep their order and bytes however the queue's storage has to make
// room: while the oldest is partly streamed out, while a frame is half
// received, and after the queue ran empty.
TEST(BufferStorage, OrderAndBytesHoldWhileTheQueueMakesRoom) {
    Buffer out(1400, 60000, 2000);
    Buffer in(1400, 60000, 2000);
    std::vector<Bytes> sent, received;
    Bytes wire(7000);
    unsigned seed = 0;
    for (unsigned round = 0; round < 40; ++round) {
        // Uneven batches and takes, so the streamed-out point lands everywhere.
        for (unsigned i = 0; i < 30 + round * 7 % 50; ++i, ++seed) {
            Bytes m = payload(seed * 13 % 300, seed);
            if (out.put_message(m.data(), static_cast<unsigned>(m.size())) < 0) break;
            sent.push_back(m);
        }
        const int n = out.get_data(wire.data(), 97 + round * 311 % 6000);
        ASSERT_GE(n, 0);
        // Fed in two pieces, the first cut inside a frame.
        const unsigned first = static_cast<unsigned>(n) / 3;
        ASSERT_EQ(in.put_data(wire.data(), first), static_cast<int>(first));
        ASSERT_EQ(in.put_data(wire.data() + first, static_cast<unsigned>(n) - first),
                  n - static_cast<int>(first));
        if (round % 3 == 0) {
            for (Bytes& m : drain(in)) received.push_back(m);
        }
    }
    while (out.message_count() > 0) {
        const int n = out.get_data(wire.data(), static_cast<unsigned>(wire.size()));
        ASSERT_GT(n, 0);
        ASSERT_EQ(in.put_data(wire.data(), static_cast<unsigned>(n)), n);
        for (Bytes& m : drain(in)) received.push_back(m);
    }
    for (Bytes& m : drain(in)) received.push_back(m);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(in.space_used(), 0u);
}

// A message put while an incoming frame is still being filled is queued
// before it: the frame joins the queue when its last byte arrives.
TEST(BufferStorage, AMessagePutDuringAnIncomingFrameIsQueuedFirst) {
    Buffer buffer(1400, 4000, 50);
    const Bytes arriving = payload(10, 1), put = payload(5, 2);
    const Bytes stream = frame(arriving);
    buffer.put_data(stream.data(), 6);
    ASSERT_EQ(buffer.put_message(put.data(), 5), 5);
    buffer.put_data(stream.data() + 6, static_cast<unsigned>(stream.size() - 6));
    EXPECT_EQ(drain(buffer), (std::vector<Bytes>{put, arriving}));
}

}  // namespace
