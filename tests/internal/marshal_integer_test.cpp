// Integer marshallers: field widths, the big-endian wire form, range checks and
// their texts, and short blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <stdexcept>

#include "ravlin/marshal.h"
#include "support/marshal_support.h"
#include "support/names.h"

namespace {

// The width depends on max - min, not on the size of the numbers: -100 to 100 spans 200 and fits
// one byte, as does a range of one value, whose span is 0.
TEST(IntMarshaller, WidthFollowsTheSpan) {
    struct Case {
        int min, max;
        unsigned int bytes;
    };
    // Neighbouring cases sit on both sides of a byte limit: spans of 255 and 256, 65535 and 65536,
    // 2^24 - 1 and 2^24. From -1 to INT_MAX the span is 2^31, more than an int can hold, so it
    // must not be worked out in int. The inverted range of 10 to 5 still reports one byte.
    const Case cases[] = {
        {7, 7, 1},       {0, 255, 1},      {-128, 127, 1},        {0, 256, 2},
        {-100, 100, 1},  {0, 65535, 2},    {0, 65536, 3},         {0, (1 << 24) - 1, 3},
        {0, 1 << 24, 4}, {-1, INT_MAX, 4}, {INT_MIN, INT_MAX, 4}, {10, 5, 1},
    };
    for (const Case& c : cases) {
        IntMarshaller m(c.min, c.max);
        EXPECT_EQ(m.maxMarshalledSize(), c.bytes) << c.min << ".." << c.max;
    }
}

TEST(IntMarshaller, WireFormIsTheBiasedValueBigEndian) {
    struct Case {
        int min, max, value;
        Bytes wire;
    };
    // The wire holds value - min: -5 in -100..100 gives 95, or 0x5F, and -1 in -70000..10 gives
    // 69999, or 0x01116F. With the full int range the bias is 2^31, so 0 becomes 0x80000000 and
    // INT_MIN becomes 0.
    const Case cases[] = {
        {-100, 100, -5, {0x5F}},
        {0, 1000, 1000, {0x03, 0xE8}},
        {7, 7, 7, {0x00}},
        {0, 255, 255, {0xFF}},
        {0, 256, 256, {0x01, 0x00}},
        {0, 1 << 24, 1 << 24, {0x01, 0x00, 0x00, 0x00}},
        {-70000, 10, -1, {0x01, 0x11, 0x6F}},
        {INT_MIN, INT_MAX, INT_MIN, {0x00, 0x00, 0x00, 0x00}},
        {INT_MIN, INT_MAX, INT_MAX, {0xFF, 0xFF, 0xFF, 0xFF}},
        {INT_MIN, INT_MAX, 0, {0x80, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        IntMarshaller m(c.min, c.max);
        EXPECT_EQ(marshalled(m, &c.value), c.wire) << c.value << " in " << c.min << ".." << c.max;
        // No case uses 12345, so a demarshal that returned the right size but stored nothing would
        // fail the last check.
        int back = 12345;
        EXPECT_EQ(demarshalled(m, c.wire, &back), c.wire.size());
        EXPECT_EQ(back, c.value);
    }
}

TEST(IntMarshaller, OutOfRangeMarshalThrowsAndWritesNothing) {
    struct Case {
        int min, max, value;
        const char* text;
    };
    // The bounds are joined by a plain hyphen, which is why -100 to 100 reads [-100-100]. In the
    // range of 10 to 5 the value 7 fails both bounds, and INT_MIN checks that a value far below
    // min is printed with its sign.
    const Case cases[] = {
        {-100, 100, 101, "IntMarshaller argument 101 is out of bounds: [-100-100]"},
        {-100, 100, -101, "IntMarshaller argument -101 is out of bounds: [-100-100]"},
        {10, 5, 7, "IntMarshaller argument 7 is out of bounds: [10-5]"},
        {0, 0, INT_MIN, "IntMarshaller argument -2147483648 is out of bounds: [0-0]"},
    };
    for (const Case& c : cases) {
        IntMarshaller m(c.min, c.max);
        unsigned char wire[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        Block block(wire, sizeof wire);
        // Starting at 1 tells a cursor that stayed put from one that was reset to 0. The first
        // byte of the field would have gone to wire[1].
        block.seek(1);
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { m.marshal(&c.value, block); }), c.text);
        EXPECT_EQ(block.pos(), 1u);
        EXPECT_EQ(wire[1], 0xAA);
    }
}

TEST(IntMarshaller, OutOfRangeDemarshalThrowsKeepsTheValueAndTheCursor) {
    IntMarshaller m(0, 1000);
    unsigned char wire[] = {0xFF, 0xFF};
    Block block(wire, sizeof wire);
    // The decoded number is stored before the range test throws, so the caller's variable ends up
    // holding the refused value: FF FF gives 0 + 65535. Only the cursor stays where it was, so the
    // same bytes can be read again.
    int value = 0;
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { m.demarshal(block, &value); }),
              "IntMarshaller demarshal 65535 is out of bounds: [0-1000]");
    EXPECT_EQ(value, 65535);
    EXPECT_EQ(block.pos(), 0u);

    // With min above max nothing decodes: 00 gives min, which is above max.
    IntMarshaller empty(10, 5);
    unsigned char zero[] = {0x00};
    Block one(zero, sizeof zero);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { empty.demarshal(one, &value); }),
              "IntMarshaller demarshal 10 is out of bounds: [10-5]");
}

// One byte less than the field: 0 returned, cursor and memory untouched.
TEST(IntegerMarshallers, ShortBlockReturnsZeroAndTouchesNothing) {
    // These give widths of 1, 2, 3, 4, 2, 4, 5 and 8 bytes, in the order of the array below. A
    // range of 0 to 70000 needs the third byte because 70000 is above 65535.
    IntMarshaller int1(0, 10), int2(0, 1000), int3(0, 70000), int4(INT_MIN, INT_MAX);
    UintMarshaller uint2(12), uint4(32);
    Uint64Marshaller uint64_5(40), uint64_8(64);
    IMarshaller* marshallers[] = {&int1, &int2, &int3, &int4, &uint2, &uint4, &uint64_5, &uint64_8};
    for (IMarshaller* m : marshallers) {
        const unsigned int width = m->maxMarshalledSize();
        unsigned char wire[9] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        Block block(wire, width);  // one spare byte before the field
        block.seek(1);
        // One 64-bit 5 serves the 32-bit marshallers too. They read its first four bytes, which
        // are 5 or 0 depending on the machine's byte order, and both are in range, so only the
        // lack of room can stop the write.
        const std::uint64_t value = 5;
        EXPECT_EQ(m->marshal(&value, block), 0u) << width;
        EXPECT_EQ(block.pos(), 1u);
        EXPECT_EQ(wire[1], 0xAA);
        std::uint64_t back = 77;
        EXPECT_EQ(m->demarshal(block, &back), 0u) << width;
        EXPECT_EQ(block.pos(), 1u);
        EXPECT_EQ(back, 77u);
    }
}

// A value out of range throws even into a block without room: the range test comes first.
TEST(IntegerMarshallers, RangeTestComesBeforeTheRoomTest) {
    IntMarshaller ranged(-100, 100);
    UintMarshaller bits(12);
    Uint64Marshaller wide(8);
    struct Case {
        IMarshaller& marshaller;
        std::uint64_t value;
        const char* text;
    };
    // Every value is one above its limit: 100, 2^12 - 1 and 2^8 - 1. The 32-bit marshallers read
    // the first four bytes of the 64-bit value, so the expected texts hold on a little-endian
    // machine.
    const Case cases[] = {
        {ranged, 101, "IntMarshaller argument 101 is out of bounds: [-100-100]"},
        {bits, 4096, "UintMarshaller argument 4096 is out of bounds: [0-4095]"},
        {wide, 256, "Uint64Marshaller argument 256.000000 is out of bounds: [0-255.000000]"},
    };
    for (const Case& c : cases) {
        unsigned char wire[1];
        // A block of size 0 has room for nothing, so testing the room first would return 0 here
        // instead of throwing.
        Block full(wire, 0);
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { c.marshaller.marshal(&c.value, full); }),
                  c.text);
        EXPECT_EQ(full.pos(), 0u);
    }
}

TEST(UintMarshaller, WidthFollowsTheBits) {
    struct Case {
        int bits;
        unsigned int bytes;
    };
    // Zero bits still take one byte, and above 32 bits the width stays at four, since the value in
    // memory is a 32-bit number. In between, the bits are rounded up to whole bytes: 17 bits take
    // three.
    const Case cases[] = {{0, 1},  {1, 1},  {8, 1},  {9, 2},  {16, 2}, {17, 3},
                          {24, 3}, {25, 4}, {32, 4}, {33, 4}, {64, 4}};
    for (const Case& c : cases) {
        EXPECT_EQ(UintMarshaller(c.bits).maxMarshalledSize(), c.bytes) << c.bits;
    }
}

TEST(UintMarshaller, AcceptsValuesUpToTheLimit) {
    struct Case {
        int bits;
        std::uint32_t value;
        Bytes wire;
    };
    // The limit is 2^bits - 1, so 12 bits accept 4095 and 0 bits accept only 0. Counts of 33 and
    // 64 act like 32 and accept the largest 32-bit value.
    const Case cases[] = {
        {12, 300, {0x01, 0x2C}},
        {12, 4095, {0x0F, 0xFF}},
        {0, 0, {0x00}},
        {8, 255, {0xFF}},
        {32, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
        {33, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
        {64, 0x01020304, {0x01, 0x02, 0x03, 0x04}},
    };
    for (const Case& c : cases) {
        UintMarshaller m(c.bits);
        EXPECT_EQ(marshalled(m, &c.value), c.wire) << c.bits << " bits, " << c.value;
        std::uint32_t back = 1;
        EXPECT_EQ(demarshalled(m, c.wire, &back), c.wire.size());
        EXPECT_EQ(back, c.value);
    }
}

TEST(UintMarshaller, RefusesValuesAboveTheLimit) {
    struct Case {
        int bits;
        std::uint32_t value;
        const char* text;
    };
    // Every value is the first one refused. With 31 bits that is 2^31, which must be printed as an
    // unsigned number, not as a negative one.
    const Case cases[] = {
        {0, 1, "UintMarshaller argument 1 is out of bounds: [0-0]"},
        {12, 4096, "UintMarshaller argument 4096 is out of bounds: [0-4095]"},
        {31, 0x80000000u, "UintMarshaller argument 2147483648 is out of bounds: [0-2147483647]"},
    };
    for (const Case& c : cases) {
        UintMarshaller m(c.bits);
        unsigned char wire[4] = {};
        Block block(wire, sizeof wire);
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { m.marshal(&c.value, block); }), c.text);
        EXPECT_EQ(block.pos(), 0u);
    }

    UintMarshaller twelve(12);
    // The two bytes of a 12-bit field can carry up to 65535, so demarshal needs its own range
    // test: 10 00 is 4096, one above the limit. As with IntMarshaller, the refused number is
    // stored while the cursor stays.
    unsigned char wire[] = {0x10, 0x00};
    Block block(wire, sizeof wire);
    std::uint32_t value = 0;
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { twelve.demarshal(block, &value); }),
              "UintMarshaller demarshal 4096 is out of bounds: [0-4095]");
    EXPECT_EQ(value, 4096u);
    EXPECT_EQ(block.pos(), 0u);
}

TEST(Uint64Marshaller, WidthIsTheBitsInWholeBytes) {
    struct Case {
        int bits;
        unsigned int bytes;
    };
    // Bits are rounded up to whole bytes, so 57 bits need eight. Unlike UintMarshaller, 0 bits
    // give a field of no bytes at all.
    const Case cases[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {40, 5}, {57, 8}, {64, 8}};
    for (const Case& c : cases) {
        EXPECT_EQ(Uint64Marshaller(c.bits).maxMarshalledSize(), c.bytes) << c.bits;
    }
}

TEST(Uint64Marshaller, WireFormAndDemarshalWithoutRangeTest) {
    struct Case {
        int bits;
        std::uint64_t value;
        Bytes wire;
    };
    // The last case sets only the highest and the lowest bit, which would show a reversed byte
    // order as well as a lost upper half.
    const Case cases[] = {
        {40, 0x0102030405u, {0x01, 0x02, 0x03, 0x04, 0x05}},
        {12, 4095, {0x0F, 0xFF}},
        {64, ~std::uint64_t{0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {64, 0x8000000000000001u, {0x80, 0, 0, 0, 0, 0, 0, 0x01}},
    };
    for (const Case& c : cases) {
        Uint64Marshaller m(c.bits);
        EXPECT_EQ(marshalled(m, &c.value), c.wire) << c.bits;
        std::uint64_t back = 1;
        EXPECT_EQ(demarshalled(m, c.wire, &back), c.wire.size());
        EXPECT_EQ(back, c.value);
    }
    // The two bytes of a 12-bit field can hold more than 12 bits; demarshal takes them all.
    Uint64Marshaller twelve(12);
    std::uint64_t back = 0;
    EXPECT_EQ(demarshalled(twelve, {0xFF, 0xFF}, &back), 2u);
    EXPECT_EQ(back, 65535u);
}

TEST(Uint64Marshaller, RefusesValuesAboveTheLimitWithSixDecimals) {
    Uint64Marshaller eight(8);
    const std::uint64_t value = 300;
    unsigned char wire[8] = {};
    Block block(wire, sizeof wire);
    // The value and the upper limit of 2^8 - 1 are printed with six decimals, while the lower
    // limit is a plain 0.
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { eight.marshal(&value, block); }),
              "Uint64Marshaller argument 300.000000 is out of bounds: [0-255.000000]");
    EXPECT_EQ(block.pos(), 0u);
}

TEST(Uint64Marshaller, ZeroBitsWriteAndReadNothing) {
    Uint64Marshaller none(0);
    const std::uint64_t zero = 0;
    unsigned char wire[2] = {0x11, 0x22};
    Block block(wire, sizeof wire);
    // A return of 0 means success here, though a block without room gives 0 as well. The two
    // differ in demarshal: this one stores 0 in the instance, while a short block leaves it
    // untouched.
    EXPECT_EQ(none.marshal(&zero, block), 0u);
    EXPECT_EQ(block.pos(), 0u);
    const std::uint64_t one = 1;
    EXPECT_THROW(none.marshal(&one, block), std::invalid_argument);
    std::uint64_t back = 99;
    EXPECT_EQ(none.demarshal(block, &back), 0u);
    EXPECT_EQ(back, 0u);
    EXPECT_EQ(block.pos(), 0u);
}

// A bad bit count is a programming error caught by a standard assertion in debug builds;
// without assertions the count is clamped to 0 to 64 bits.
TEST(Uint64Marshaller, BitCountOutsideZeroToSixtyFour) {
    // With assertions on, the block runs in a child process that must die with this text. Without
    // them it runs in place, and only then do the checks inside count: 65 bits become 64, or eight
    // bytes.
    EXPECT_DEBUG_DEATH(
        {
            Uint64Marshaller wide(65);
            EXPECT_EQ(wide.maxMarshalledSize(), 8u);
            const std::uint64_t all = ~std::uint64_t{0};
            EXPECT_EQ(marshalled(wide, &all), Bytes(8, 0xFF));
        },
        "bits >= 0 && bits <= 64");
    EXPECT_DEBUG_DEATH(
        {
            Uint64Marshaller none(-1);
            EXPECT_EQ(none.maxMarshalledSize(), 0u);
        },
        "bits >= 0 && bits <= 64");
}

TEST(IntegerMarshallers, ConstructStoresZeroAndSizesAreTheTypes) {
    // The range of 5 to 10 leaves 0 out, which shows that construct stores a plain zero and not
    // the lowest valid value.
    IntMarshaller ranged(5, 10);
    UintMarshaller bits(12);
    Uint64Marshaller wide(40);
    struct Case {
        IMarshaller& marshaller;
        unsigned int instanceSize;
    };
    const Case cases[] = {{ranged, 4}, {bits, 4}, {wide, 8}};
    for (const Case& c : cases) {
        // Twelve bytes are more than the largest instance of eight, so a construct that wrote too
        // far would change one of the 0xAA bytes behind the value.
        unsigned char memory[12];
        std::fill(std::begin(memory), std::end(memory), 0xAA);
        c.marshaller.construct(memory);
        // Exactly the value's bytes become zero.
        for (unsigned int i = 0; i < sizeof memory; ++i) {
            EXPECT_EQ(memory[i], i < c.instanceSize ? 0x00 : 0xAA) << i;
        }
        EXPECT_EQ(c.marshaller.instanceSize(), c.instanceSize);
        EXPECT_EQ(c.marshaller.name(), nullptr);
        EXPECT_EQ(c.marshaller.id(), 0);
    }
}

}  // namespace
