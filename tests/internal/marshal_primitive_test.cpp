// Float, double, bool and string marshallers: wire forms, rounding, range and
// length checks with their texts, and failed reads that leave everything as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "ravlin/marshal.h"
#include "support/marshal_support.h"
#include "support/names.h"

namespace {

TEST(FloatMarshaller, SendsTheTruncatedStepIndex) {
    struct Case {
        float min, max, precision, value;
        Bytes wire;
        float back;
    };
    const Case cases[] = {
        {0, 10, 0.5f, 3.7f, {0x07}, 3.5f},
        {0, 10, 0.5f, 10.0f, {0x14}, 10.0f},  // max gives N - 1 = 20
        {0, 10, 0.5f, 0.0f, {0x00}, 0.0f},
        {0, 10, 0.5f, 0.49f, {0x00}, 0.0f},  // truncated, not rounded
        {-40, 40, 0.25f, -40.0f, {0x00, 0x00}, -40.0f},
        {-40, 40, 0.25f, 40.0f, {0x01, 0x40}, 40.0f},
        {-40, 40, 0.25f, 1.3f, {0x00, 0xA5}, 1.25f},
        {5, 5, 0.0f, 5.0f, {0x00}, 5.0f},  // a single value needs no step size
        {5, 5, std::nanf(""), 5.0f, {0x00}, 5.0f},
        {5, 5, std::numeric_limits<float>::infinity(), 5.0f, {0x00}, 5.0f},
    };
    for (const Case& c : cases) {
        FloatMarshaller m(c.min, c.max, c.precision);
        EXPECT_EQ(marshalled(m, &c.value), c.wire) << c.value;
        // No case expects -1, so a read that reports success without storing a value still fails
        // the comparison below.
        float back = -1;
        EXPECT_EQ(demarshalled(m, c.wire, &back), c.wire.size());
        EXPECT_EQ(back, c.back) << c.value;
    }
}

// The width must hold N itself, not just the highest index a value can produce, because the reader
// accepts indices 0 to N. That is why N = 256 already needs two bytes although its largest sent
// index, 255, would fit in one.
TEST(FloatMarshaller, WidthFollowsTheStepCount) {
    struct Case {
        float min, max, precision;
        unsigned int bytes;
    };
    const Case cases[] = {
        {0, 10, 0.5f, 1},         // N = 21
        {0, 254, 1, 1},           // N = 255
        {0, 255, 1, 2},           // N = 256
        {-40, 40, 0.25f, 2},      // N = 321
        {-1000, 1000, 0.01f, 3},  // N about 200000
        {0, 20000000, 1, 4},      // N above 2^24
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FloatMarshaller(c.min, c.max, c.precision).maxMarshalledSize(), c.bytes) << c.max;
    }
}

// A zero precision of either sign gets the step-count text, as does an infinite range, while a
// negative or NaN precision has its own text. The precision only matters when min and max differ:
// the 5 to 5 cases of the first test accept zero, NaN and infinity.
TEST(FloatMarshaller, RefusesDeclarationsThatCanNeverWork) {
    const std::string steps = "FloatMarhsaller can only deal with up to 31 bits of range.";
    struct Case {
        float min, max, precision;
        std::string text;
    };
    const Case cases[] = {
        {0, 1000000, 0.0001f, steps},
        {0, 10, 0.0f, steps},
        {0, 10, -0.0f, steps},
        {0, 10, -0.5f, "FloatMarshaller precision must be above 0: -0.500000"},
        {10, 0, 0.5f, "FloatMarshaller range is invalid: [10.000000-0.000000]"},
        {0, std::numeric_limits<float>::infinity(), 1, steps},
        {std::nanf(""), 1, 1, "FloatMarshaller range is invalid: [nan-1.000000]"},
        {0, 10, std::nanf(""), "FloatMarshaller precision must be above 0: nan"},
        {0, 10, std::numeric_limits<float>::infinity(),
         "FloatMarshaller precision must be finite: inf"},
    };
    // The constructor itself must throw, so a bad declaration never yields a marshaller that could
    // fail later on a value.
    for (const Case& c : cases) {
        EXPECT_EQ(
            thrown_text<std::invalid_argument>([&] { FloatMarshaller(c.min, c.max, c.precision); }),
            c.text)
            << c.min << " " << c.max << " " << c.precision;
    }
}

// The bounds are compared exactly, without a tolerance of one step. Floats near 40 lie about
// 0.0000038 apart, so the first value past the limit prints as 40.000004 and must already be
// refused.
TEST(FloatMarshaller, OutOfRangeValueThrowsEvenByTheSmallestAmount) {
    FloatMarshaller m(-40, 40, 0.25f);
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {std::nextafter(40.0f, 41.0f), "FloatMarshaller argument 40.000004 is out of bounds."},
        {std::nextafter(-40.0f, -41.0f), "FloatMarshaller argument -40.000004 is out of bounds."},
        {std::numeric_limits<float>::infinity(), "FloatMarshaller argument inf is out of bounds."},
    };
    for (const Case& c : cases) {
        // The 0xAA filler shows whether a byte was written before the throw; the cursor check
        // alone would miss a write that was rewound.
        unsigned char wire[4] = {0xAA, 0xAA};
        Block block(wire, sizeof wire);
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { m.marshal(&c.value, block); }), c.text);
        EXPECT_EQ(block.pos(), 0u);
        EXPECT_EQ(wire[0], 0xAA);
    }
    // NaN passes both comparisons; it is refused all the same.
    const float nan = std::nanf("");
    unsigned char wire[4] = {};
    Block block(wire, sizeof wire);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest of the text is left open because the printed form of a NaN differs between
    // platforms.
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] {
                  m.marshal(&nan, block);
              }).rfind("FloatMarshaller argument ", 0),
              0u);
    EXPECT_EQ(block.pos(), 0u);
}

// The accepted indices run up to N = 21, one beyond the 20 that max encodes to, so 22 is the first
// one refused. The index goes through an integer range check, hence the IntMarshaller text.
TEST(FloatMarshaller, IndexAboveTheStepCountThrowsAndLeavesTheFloat) {
    FloatMarshaller m(0, 10, 0.5f);  // N = 21
    unsigned char wire[] = {22};
    Block block(wire, sizeof wire);
    float value = 1.25f;
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { m.demarshal(block, &value); }),
              "IntMarshaller demarshal 22 is out of bounds: [0-21]");
    EXPECT_EQ(value, 1.25f);
    EXPECT_EQ(block.pos(), 0u);

    // A block with no bytes is reported by returning 0, not by an exception, and the float keeps
    // its value as well.
    Block empty(wire, 0);
    EXPECT_EQ(m.demarshal(empty, &value), 0u);
    EXPECT_EQ(value, 1.25f);
}

// The float that step index `step` decodes to, read through the marshaller itself.
float decoded_step(FloatMarshaller& m, std::uint32_t step) {
    Bytes wire(m.maxMarshalledSize());
    // The buffer is filled from its last byte backwards, which gives the high-byte-first order of
    // the wire. Step 165 in two bytes becomes 00 A5; bits beyond the marshaller's width would be
    // dropped.
    for (std::size_t i = wire.size(); i > 0; --i, step >>= 8) {
        wire[i - 1] = static_cast<unsigned char>(step);
    }
    float value = 0;
    EXPECT_EQ(demarshalled(m, wire, &value), wire.size());
    return value;
}

// The reverse of decoded_step: marshals the value and folds the bytes, high byte first, back into
// an index. The bytes 01 40 give 1 * 256 + 64 = 320.
std::uint32_t sent_step(FloatMarshaller& m, float value) {
    std::uint32_t step = 0;
    for (unsigned char byte : marshalled(m, &value)) step = step << 8 | byte;
    return step;
}

// Whether `value` went out as the largest step whose decoded value does not exceed it.
::testing::AssertionResult sent_largest_step(FloatMarshaller& m, float value, std::uint32_t steps) {
    const std::uint32_t step = sent_step(m, value);
    const float back = decoded_step(m, step);
    // Step N has no successor that the marshaller would decode, so value + 1 stands in as a bound
    // that always passes at these magnitudes.
    const float next = step < steps ? decoded_step(m, step + 1) : value + 1;
    // The strict comparison with the next step needs neighbouring steps to decode to different
    // floats, so this helper does not suit ranges finer than float spacing.
    if (back <= value && next > value) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << value << " went out as step " << step << ", which decodes to " << back
           << ", the next step to " << next;
}

// A value that the decoder produced must marshal back to itself: the step quotient
// computed through a float precision alone lands one step low for most of them.
TEST(FloatMarshaller, EveryDecodedValueMarshalsBackToItself) {
    struct Case {
        float min, max, precision;
        // This must match the marshaller's own N: a larger number makes decoded_step throw on an
        // index out of range, a smaller one leaves the top steps untested.
        std::uint32_t steps;  // N, so indices 0 to N
    };
    const Case cases[] = {
        {-1000, 1000, 0.05f, 40001},
        {-1000, 1000, 0.01f, 200001},
        {0, 1, 0.1f, 11},
        {0, 100, 0.3f, 335},
        {-1, 1, 1 / 3.0f, 7},
        {0, 1000000, 0.0625f, 16000001},
        {-0.5f, 0.5f, 0.001f, 1001},
        {1e-3f, 2e-3f, 1e-6f, 1001},
        {1000, 1001, 1e-5f, 100001},  // finer than the floats near 1000: steps share values
    };
    for (const Case& c : cases) {
        FloatMarshaller m(c.min, c.max, c.precision);
        // Large ranges are sampled at a prime stride, with both ends always checked.
        const std::uint32_t stride = c.steps > 300000 ? 997 : 1;
        unsigned int wrong = 0;
        for (std::uint32_t step = 0; step <= c.steps; step += stride) {
            // Pairing each index with its mirror image makes the first round cover both 0 and N,
            // whatever the stride.
            for (std::uint32_t q : {step, c.steps - step}) {
                const float value = decoded_step(m, q);
                // Marshalling such a value would throw. In 0 to 100 by 0.3, step 333 decodes to
                // about 99.9, but 334 and 335 give about 100.2 and 100.5.
                if (value < c.min || value > c.max) continue;  // steps past max decode above it
                // Floats are compared, not indices, because several steps can share one float:
                // near 1000 floats are about 0.00006 apart, so roughly six steps of 0.00001 fall
                // on the same one.
                const float back = decoded_step(m, sent_step(m, value));
                // Every mismatch is counted, but only the first three are printed, so a broken
                // rounding rule does not flood the log with thousands of lines.
                if (back != value && ++wrong <= 3) {
                    ADD_FAILURE() << "[" << c.min << ", " << c.max << "] by " << c.precision
                                  << ": step " << q << " decodes to " << value
                                  << ", which comes back as " << back;
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << c.min << " " << c.max << " " << c.precision;
    }
}

// The index field runs from 0 to N, but N stands for no value in the range and is never sent.
// A range finer than float resolution is where that shows: with max 1e7 and step 0.5, step N
// = 20000001 rounds, as a float, to 1e7 itself, and a search for the largest step not above
// the value found it. Every value the decoder can produce is marshalled here, through the
// marshaller and through a description's plan; each index sent must be below N and decode
// inside the range. Every index that can be sent is the index of such a value.
TEST(FloatMarshaller, EveryIndexSentIsBelowTheStepCountAndDecodesInsideTheRange) {
    struct Case {
        float min, max, precision;
    };
    const Case cases[] = {
        {0, 1e7f, 0.5f},
        {-1e7f, 1e7f, 1.0f},
        {1000, 1001, 1e-5f},
        {0, 1, 0.05f},
    };
    for (const Case& c : cases) {
        FloatMarshaller m(c.min, c.max, c.precision);
        TestDescription planned("OneFloat");
        planned.description().addFloat("f", 0, c.min, c.max, c.precision);
        planned.resolve(nullptr);
        const unsigned int width = m.maxMarshalledSize();
        // N, the largest index demarshal accepts.
        const auto steps = static_cast<std::uint32_t>(
            std::ceil((static_cast<double>(c.max) - c.min) / c.precision) + 1);
        unsigned int wrong = 0;
        unsigned char wire[4];
        for (std::uint32_t q = 0; q <= steps; ++q) {
            for (unsigned int i = 0; i < width; ++i) {
                wire[i] = static_cast<unsigned char>(q >> (8 * (width - 1 - i)));
            }
            Block in(wire, width);
            float value = 0;
            ASSERT_EQ(m.demarshal(in, &value), width);
            if (value < c.min || value > c.max) continue;
            for (IMarshaller* encoder :
                 {static_cast<IMarshaller*>(&m), static_cast<IMarshaller*>(&planned)}) {
                unsigned char out[4];
                Block block(out, sizeof out);
                ASSERT_EQ(encoder->marshal(&value, block), width);
                std::uint32_t sent = 0;
                for (unsigned int i = 0; i < width; ++i) sent = sent << 8 | out[i];
                Block back(out, width);
                float decoded = 0;
                ASSERT_EQ(m.demarshal(back, &decoded), width);
                if ((sent >= steps || decoded < c.min || decoded > c.max) && ++wrong <= 3) {
                    ADD_FAILURE() << "[" << c.min << ", " << c.max << "] by " << c.precision << ": "
                                  << value << " went out as step " << sent << " of N " << steps
                                  << ", which decodes to " << decoded;
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << c.min << " " << c.max << " " << c.precision;
    }
}

// Values between steps, such as whole numbers that no step decodes to exactly, still go
// out as the step below them, never above and never two below.
TEST(FloatMarshaller, ValuesBetweenStepsSendTheStepBelow) {
    // The float 0.05f lies slightly above 0.05, so in exact arithmetic step 20020 from -1000 lands
    // near 1.000015. The whole number 1 is then below that step and belongs to 20019.
    FloatMarshaller m(-1000, 1000, 0.05f);
    for (int whole = -1000; whole <= 1000; ++whole) {
        EXPECT_TRUE(sent_largest_step(m, static_cast<float>(whole), 40001));
    }
    FloatMarshaller coarse(0, 100, 0.3f);
    // The values sit on, just below and just above multiples of 0.3. The float 0.9f is smaller
    // than three times 0.3f, so step 2 is the right answer for it, not 3.
    for (float value : {0.0f, 0.29f, 0.3f, 0.31f, 0.6f, 0.9f, 50.0f, 99.9f, 100.0f}) {
        EXPECT_TRUE(sent_largest_step(coarse, value, 335));
    }
}

// Comparing bits tells -0.0 from 0.0, which == treats as equal, and lets a NaN match itself, which
// == never does.
std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST(DoubleMarshaller, SendsTheBitPatternBigEndian) {
    DoubleMarshaller m;
    struct Case {
        double value;
        Bytes wire;
    };
    const Case cases[] = {
        {1.0, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {-2.0, {0xC0, 0x00, 0, 0, 0, 0, 0, 0}},
        {-0.0, {0x80, 0x00, 0, 0, 0, 0, 0, 0}},
        {std::numeric_limits<double>::infinity(), {0x7F, 0xF0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(marshalled(m, &c.value), c.wire) << c.value;
        double back = 5;
        EXPECT_EQ(demarshalled(m, c.wire, &back), 8u);
        EXPECT_EQ(bits_of(back), bits_of(c.value));
    }
    // A NaN with a payload travels bit for bit.
    std::uint64_t nanBits = 0x7FF8000000ABCDEFu;
    double nan;
    std::memcpy(&nan, &nanBits, sizeof nan);
    double back = 0;
    EXPECT_EQ(demarshalled(m, marshalled(m, &nan), &back), 8u);
    EXPECT_EQ(bits_of(back), nanBits);

    // Seven bytes are one short of a double. The 0xFF filler would change the stored bits if even
    // part of it were copied, so the next check proves that the target was left alone.
    EXPECT_EQ(demarshalled(m, Bytes(7, 0xFF), &back), 0u);
    EXPECT_EQ(bits_of(back), nanBits);
    EXPECT_EQ(m.maxMarshalledSize(), 8u);
    EXPECT_EQ(m.instanceSize(), 8u);
}

TEST(BoolMarshaller, SendsOneByteAndReadsAnyNonzeroAsTrue) {
    BoolMarshaller m;
    // Any nonzero byte in the bool's memory marshals as 01.
    struct Case {
        // Held as an unsigned char because a real bool may not contain 0x7F; the marshaller is
        // given the address of this byte in place of a bool.
        unsigned char memory;
        Bytes wire;
    };
    const Case cases[] = {{0, {0x00}}, {1, {0x01}}, {0x7F, {0x01}}};
    for (const Case& c : cases) EXPECT_EQ(marshalled(m, &c.memory), c.wire) << int{c.memory};

    bool value = false;
    EXPECT_EQ(demarshalled(m, {0x7F}, &value), 1u);
    EXPECT_TRUE(value);
    // The variable is true from the read before, so this shows that a zero byte overwrites it.
    EXPECT_EQ(demarshalled(m, {0x00}, &value), 1u);
    EXPECT_FALSE(value);
}

TEST(BoolMarshaller, ExhaustedBlockReturnsZeroAndReportsTheEnd) {
    BoolMarshaller m;
    unsigned char wire[1] = {0x01};
    Block block(wire, sizeof wire);
    // The cursor starts at the end, behind a 01 byte. Had that byte been read anyway, value would
    // have turned true.
    block.seek(1);
    bool value = false;
    EXPECT_EQ(m.demarshal(block, &value), 0u);
    EXPECT_TRUE(block.eof());
    EXPECT_FALSE(value);
    const bool yes = true;
    EXPECT_EQ(m.marshal(&yes, block), 0u);
    EXPECT_EQ(block.pos(), 1u);
}

// The maximum length, not the actual one, sets the prefix width: "abc" takes one prefix byte under
// a limit of 10 and two under 300. The explicit length in the "a\0b" case keeps the embedded zero,
// which must travel like any other character.
TEST(StringMarshaller, SendsTheLengthPrefixAndTheBytes) {
    struct Case {
        unsigned int maxLen;
        std::string text;
        Bytes wire;
    };
    const Case cases[] = {
        {10, "abc", {0x03, 0x61, 0x62, 0x63}},
        {300, "abc", {0x00, 0x03, 0x61, 0x62, 0x63}},
        {10, "", {0x00}},
        {3, "abc", {0x03, 0x61, 0x62, 0x63}},
        {10, std::string("a\0b", 3), {0x03, 0x61, 0x00, 0x62}},
        {70000, "x", {0x00, 0x00, 0x01, 0x78}},
    };
    for (const Case& c : cases) {
        StringMarshaller m(c.maxLen);
        EXPECT_EQ(marshalled(m, &c.text), c.wire) << c.text;
        // The old content must be replaced completely, also by the empty string, which brings no
        // characters of its own.
        std::string back = "previous";
        EXPECT_EQ(demarshalled(m, c.wire, &back), c.wire.size());
        EXPECT_EQ(back, c.text);
    }
}

TEST(StringMarshaller, PrefixWidthAndMaximumSize) {
    struct Case {
        unsigned int maxLen, maxSize;
    };
    // The maximum size is the length limit plus the prefix width, and the pairs straddle each
    // change of width: 255 + 1 = 256, 256 + 2 = 258, 65536 + 3 = 65539, 16777216 + 4 = 16777220.
    const Case cases[] = {
        {10, 11},       {255, 256},     {256, 258},           {300, 302},
        {65535, 65537}, {65536, 65539}, {16777215, 16777218}, {16777216, 16777220}};
    for (const Case& c : cases) {
        EXPECT_EQ(StringMarshaller(c.maxLen).maxMarshalledSize(), c.maxSize) << c.maxLen;
    }
}

TEST(StringMarshaller, TooLongStringThrowsAndWritesNothing) {
    StringMarshaller m(10);
    const std::string text(11, 'x');
    unsigned char wire[16] = {};
    Block block(wire, sizeof wire);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { m.marshal(&text, block); }),
              "StringMarshaller argument is too long: 11>10.");
    EXPECT_EQ(block.pos(), 0u);
}

TEST(StringMarshaller, FailedReadsLeaveTheStringAndRewind) {
    StringMarshaller m(10);
    struct Case {
        Bytes wire;
        // Starting at 1, behind a filler byte, separates a rewind to where the read began from a
        // reset to 0.
        unsigned int start;
    };
    // A complete prefix with its characters cut short, and a block without a prefix.
    const Case cases[] = {{{0xEE, 0x05, 0x61, 0x62}, 1}, {{0xEE}, 1}};
    for (const Case& c : cases) {
        Bytes wire = c.wire;
        Block block(wire.data(), static_cast<unsigned int>(wire.size()));
        block.seek(c.start);
        std::string value = "kept";
        EXPECT_EQ(m.demarshal(block, &value), 0u);
        EXPECT_EQ(block.pos(), c.start);
        EXPECT_EQ(value, "kept");
    }
    // A prefix above the maximum length throws with the cursor at the prefix.
    unsigned char wire[] = {0x0B, 0x61};
    Block block(wire, sizeof wire);
    std::string value = "kept";
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { m.demarshal(block, &value); }),
              "IntMarshaller demarshal 11 is out of bounds: [0-10]");
    EXPECT_EQ(block.pos(), 0u);
    EXPECT_EQ(value, "kept");
}

TEST(StringMarshaller, BlockWithoutRoomForTheWholeStringReturnsZero) {
    StringMarshaller m(10);
    const std::string text = "abc";
    unsigned char wire[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // The string needs four bytes, one for the prefix and three for the text, but the block has
    // three. The prefix alone would fit, so the 0xAA check shows that it is not left behind.
    Block block(wire, 3);
    EXPECT_EQ(m.marshal(&text, block), 0u);
    EXPECT_EQ(block.pos(), 0u);
    EXPECT_EQ(wire[0], 0xAA);
}

TEST(StringMarshaller, ConstructsAndEndsStringsInRawMemory) {
    StringMarshaller m(60);
    // An assertion that stops the test, because construct would write past the raw buffer below if
    // the sizes differed.
    ASSERT_EQ(m.instanceSize(), sizeof(std::string));
    alignas(std::string) unsigned char raw[sizeof(std::string)];
    m.construct(raw);
    // The buffer was declared as bytes, so launder is needed to get a valid pointer to the string
    // that construct created in it.
    auto* text = std::launder(reinterpret_cast<std::string*>(raw));
    EXPECT_TRUE(text->empty());
    // A long text owns heap memory; destruct must release it (the leak check sees it).
    *text = "a text longer than any small-string buffer";
    std::string copy;
    EXPECT_EQ(demarshalled(m, marshalled(m, text), &copy), text->size() + 1);
    EXPECT_EQ(copy, *text);
    // This has to come last: it ends the lifetime of the string, and text must not be used
    // afterwards.
    m.destruct(raw);
}

// A value out of range throws even into a block without room: the range test comes first.
TEST(PrimitiveMarshallers, RangeTestComesBeforeTheRoomTest) {
    FloatMarshaller ranged(-40, 40, 0.25f);
    const float tooBig = 41.0f;
    StringMarshaller bounded(10);
    const std::string tooLong(11, 'x');
    unsigned char wire[1];
    // A block of length 0 has no room for anything, so a room test done first would return 0 and
    // no exception would appear.
    Block full(wire, 0);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { ranged.marshal(&tooBig, full); }),
              "FloatMarshaller argument 41.000000 is out of bounds.");
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { bounded.marshal(&tooLong, full); }),
              "StringMarshaller argument is too long: 11>10.");
    EXPECT_EQ(full.pos(), 0u);
}

TEST(PrimitiveMarshallers, NamesAndDefaults) {
    FloatMarshaller f(-1, 1, 0.5f);
    DoubleMarshaller d;
    BoolMarshaller b;
    StringMarshaller s(8);
    EXPECT_EQ(f.name(), nullptr);
    EXPECT_EQ(d.name(), nullptr);
    EXPECT_STREQ(b.name(), typeid(bool).name());
    EXPECT_STREQ(s.name(), typeid(std::string).name());
    EXPECT_EQ(b.id(), 0);

    // The variables start out nonzero so that the checks below prove construct stores zero or
    // false and does not leave the memory as it found it.
    float fv = 3;
    double dv = 3;
    bool bv = true;
    f.construct(&fv);
    d.construct(&dv);
    b.construct(&bv);
    EXPECT_EQ(fv, 0.0f);
    EXPECT_EQ(dv, 0.0);
    EXPECT_FALSE(bv);
}

}  // namespace
