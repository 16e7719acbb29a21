// Bounded array members: the count and the elements on the wire, counts refused both ways,
// and the sizes a description computes for them.
#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "ravlin/ravlin.h"
#include "support/marshal_support.h"
#include "support/names.h"

namespace {

struct Item {
    int id;
    float weight;
};

// The count sits before the elements here; Samples has it after them, and both layouts must work.
struct Bag {
    unsigned int count;
    Item items[4];
    std::string label;
};

struct Samples {
    float values[3];
    unsigned int used;
};

// Item: id in 2 bytes, weight as a 1-byte step index. Bag: count in 1 byte, up to four
// items, then the label.
class ArrayMembers : public testing::Test {
  protected:
    // item is declared before bag, so it is built first and destroyed last, as bag refers to it by
    // address. resolve(nullptr) is enough because no member names a type that a manager would have
    // to look up.
    ArrayMembers() : item("ArrayItem"), bag("ArrayBag") {
        item.description()
            .addInt("id", offsetof(Item, id), 0, 1000)
            .addFloat("weight", offsetof(Item, weight), 0, 10, 0.5f);
        item.resolve(nullptr);
        bag.description()
            .addArrayOf(&item, "items", offsetof(Bag, items), sizeof(Item), 4, offsetof(Bag, count))
            .addString("label", offsetof(Bag, label), 8);
        bag.resolve(nullptr);
    }

    Bytes marshalled(const Bag& value) { return ravlin::test::marshalled(bag, &value); }

    TestDescription item;
    TestDescription bag;
};

TEST_F(ArrayMembers, CountThenElementsByteForByte) {
    struct Case {
        unsigned int count;
        Bytes wire;
    };
    // One count byte, three bytes per item, then the label. {7, 1.5} becomes 00 07 and step 1.5 /
    // 0.5 = 3; 2.7 lies between steps 5 and 6 and travels as 5; 1000 is 03 E8 and weight 10 is
    // step 20 = 0x14. Four items give 1 + 12 + 3 = 16 bytes.
    const Case cases[] = {
        {0, {0x00, 0x02, 'o', 'k'}},
        {1, {0x01, 0x00, 0x07, 0x03, 0x02, 'o', 'k'}},
        {4,
         {0x04, 0x00, 0x07, 0x03, 0x00, 0x08, 0x05, 0x03, 0xE8, 0x14, 0x00, 0x00, 0x00, 0x02, 'o',
          'k'}},
    };
    for (const Case& c : cases) {
        Bag value{c.count, {{7, 1.5f}, {8, 2.7f}, {1000, 10}, {0, 0}}, "ok"};
        EXPECT_EQ(marshalled(value), c.wire) << c.count;

        // Prefilled with ids 1 to 4 and a count that no case uses, so both a value left alone and
        // a value written can be told apart.
        Bag back{3, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, ""};
        EXPECT_EQ(ravlin::test::demarshalled(bag, c.wire, &back), c.wire.size());
        EXPECT_EQ(back.count, c.count);
        for (unsigned int i = 0; i < c.count; ++i) {
            // Only ids are compared, since a weight such as 2.7 comes back rounded to its step.
            EXPECT_EQ(back.items[i].id, value.items[i].id);
        }
        // Elements past the count are left as they were.
        for (unsigned int i = c.count; i < 4; ++i) EXPECT_EQ(back.items[i].id, int(i) + 1);
        EXPECT_EQ(back.label, "ok");
    }
}

TEST_F(ArrayMembers, CountAboveTheMaximumIsRefusedBothWays) {
    // The array has room for four, so the count must be refused before a fifth element is read.
    // The 0xAA byte shows that nothing was written either.
    Bag value{5, {}, "ok"};
    unsigned char wire[32] = {0xAA};
    Block out(wire, sizeof wire);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { bag.marshal(&value, out); }),
              "ArrayMarshaller count 5 is out of bounds: [0-4]");
    EXPECT_EQ(out.pos(), 0u);
    EXPECT_EQ(wire[0], 0xAA);

    // A count of 5 followed by one item. The bad count throws at once, whereas data that merely
    // ends too early returns 0.
    Bytes tooMany = {0x05, 0x00, 0x07, 0x03};
    Bag back{2, {}, "before"};
    Block in(tooMany.data(), static_cast<unsigned int>(tooMany.size()));
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { bag.demarshal(in, &back); }),
              "ArrayMarshaller demarshal count 5 is out of bounds: [0-4]");
    EXPECT_EQ(in.pos(), 0u);
    EXPECT_EQ(back.count, 2u);  // never a count the elements do not back
}

TEST_F(ArrayMembers, ElementsCutShortRewindAndKeepTheCount) {
    const Bytes whole = {0x02, 0x00, 0x07, 0x03, 0x00, 0x08, 0x05, 0x00};
    // Stops at 6 bytes: 7 would hold both elements and lack only the label, which is another case.
    // Each shorter cut ends inside the elements, or straight after the count.
    for (std::size_t size = 1; size < whole.size() - 1; ++size) {
        Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        Bag back{1, {}, ""};
        Block in(cut.data(), static_cast<unsigned int>(cut.size()));
        // Zero with the position back at the start lets a caller try again once more bytes have
        // come.
        EXPECT_EQ(bag.demarshal(in, &back), 0u) << size;
        EXPECT_EQ(in.pos(), 0u);
        EXPECT_EQ(back.count, 1u);
    }
    // No room for the second element: nothing is kept of the first.
    Bag value{2, {{7, 1.5f}, {8, 2.5f}}, ""};
    // The count and first item take 4 bytes, leaving 2 for a second item that needs 3.
    unsigned char wire[6];
    Block out(wire, sizeof wire);
    EXPECT_EQ(bag.marshal(&value, out), 0u);
    EXPECT_EQ(out.pos(), 0u);
}

TEST_F(ArrayMembers, ElementOutOfRangeThrowsItsOwnText) {
    // The first element is valid, so the error arises in the middle of the array and must come
    // through with the element marshaller's text unchanged.
    Bag value{2, {{7, 1.5f}, {5000, 2.5f}}, ""};
    unsigned char wire[32];
    Block out(wire, sizeof wire);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { bag.marshal(&value, out); }),
              "IntMarshaller argument 5000 is out of bounds: [0-1000]");
}

TEST_F(ArrayMembers, SizesCountEveryElementAndTheCount) {
    // Count 1, four items of 3 bytes, label length 1 and up to 8 characters: 22.
    EXPECT_EQ(bag.maxMarshalledSize(), 1u + 4 * 3 + 1 + 8);
    EXPECT_EQ(bag.instanceSize(), offsetof(Bag, label) + sizeof(std::string));

    // The count after the elements still belongs to the structure.
    marshaller::FloatMarshaller sample(-1, 1, 0.01f);
    // -1 to 1 in steps of 0.01 is 201 values, so each sample takes one byte.
    TestDescription samples("ArraySamples");
    samples.description().addArrayOf(&sample, "values", offsetof(Samples, values), sizeof(float), 3,
                                     offsetof(Samples, used));
    samples.resolve(nullptr);
    // The elements end at byte 12 and the count follows; a size taken from the elements alone
    // would leave it out.
    EXPECT_EQ(samples.instanceSize(), sizeof(Samples));
    EXPECT_EQ(samples.maxMarshalledSize(), 1u + 3 * 1);

    // 300 elements need a 2-byte count.
    TestDescription wide("ArrayWide");
    // No struct stands behind these offsets, as only sizes are computed: 300 exceeds 255, so the
    // count needs a second byte.
    wide.description().addArrayOf(&sample, "values", 4, sizeof(float), 300, 0);
    wide.resolve(nullptr);
    EXPECT_EQ(wide.maxMarshalledSize(), 2u + 300 * 1);
}

TEST_F(ArrayMembers, BuiltInElementsTravelAsTheirMemberKind) {
    marshaller::FloatMarshaller sample(-1, 1, 0.5f);
    TestDescription samples("ArraySamplesHalf");
    samples.description().addArrayOf(&sample, "values", offsetof(Samples, values), sizeof(float), 3,
                                     offsetof(Samples, used));
    samples.resolve(nullptr);
    Samples value{{-1, 0.75f, 1}, 3};
    // Steps are counted from -1: -1 is 0, 0.75 is 3.5 and goes down to 3, and 1 is 4.
    EXPECT_EQ(ravlin::test::marshalled(samples, &value), (Bytes{0x03, 0x00, 0x03, 0x04}));
    Samples back{{9, 9, 9}, 0};
    // Two elements arrive, steps 4 and 1, which are -1 + 4 * 0.5 = 1 and -1 + 1 * 0.5 = -0.5. The
    // third stays at 9, a value outside the range that could not have come off the wire.
    EXPECT_EQ(ravlin::test::demarshalled(samples, {0x02, 0x04, 0x01}, &back), 3u);
    EXPECT_EQ(back.used, 2u);
    EXPECT_EQ(back.values[0], 1.0f);
    EXPECT_EQ(back.values[1], -0.5f);
    EXPECT_EQ(back.values[2], 9.0f);
}

TEST(ArrayDeclaration, RefusesArraysThatCanNeverWork) {
    marshaller::BoolMarshaller flag;
    struct Case {
        unsigned int offset, stride, maxCount, countOffset;
        std::string text;
    };
    // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits, so the size check must not rely on such
    // a product. In the last two cases the elements cover bytes 4 to 11; a 4-byte count at offset
    // 2 reaches bytes 4 and 5 although it starts before them.
    const Case cases[] = {
        {4, 1, 0, 0, "ArrayMarshaller maximum count 0 is out of bounds: [1-2147483647]"},
        {4, 1, 2147483648u, 0,
         "ArrayMarshaller maximum count 2147483648 is out of bounds: [1-2147483647]"},
        {4, 0, 3, 0, "ArrayMarshaller stride must be above 0."},
        {4, 65536, 65536, 0,
         "ArrayMarshaller of 65536 elements of 65536 bytes does not fit in a "
         "structure."},
        {4, 1, 8, 8,
         "ArrayMarshaller count at offset 8 lies inside its elements at offsets 4 to 11."},
        {4, 1, 8, 2,
         "ArrayMarshaller count at offset 2 lies inside its elements at offsets 4 to 11."},
    };
    for (const Case& c : cases) {
        TestDescription d("ArrayRefused");
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] {
                      d.description().addArrayOf(&flag, "flags", c.offset, c.stride, c.maxCount,
                                                 c.countOffset);
                  }),
                  c.text);
        // The refusal comes at the declaration and must leave no half-made member behind.
        EXPECT_EQ(d.members().size(), 0u);
    }
}

TEST(ArrayDeclaration, ResolveFindsTheElementTypeAndChecksTheStride) {
    TestDescription unknown("ArrayOfMissing");
    // A name can be declared before its type exists, so a missing type only shows when resolve
    // looks it up.
    unknown.description().addArray("ArrayMissingItem", "items", 4, 8, 2, 0);
    EXPECT_EQ(thrown_text<std::logic_error>([&] { unknown.resolve(IMarshalManager::instance()); }),
              "Marshaller for type ArrayOfMissing uses type ArrayMissingItem which isn't defined "
              "(or is recursively used).");

    marshaller::DoubleMarshaller number;
    TestDescription narrow("ArrayNarrow");
    // Doubles 4 bytes apart would overlap. The declaration goes through, and resolve compares the
    // stride with the element's size.
    narrow.description().addArrayOf(&number, "values", 4, 4, 2, 0);
    EXPECT_EQ(thrown_text<std::logic_error>([&] { narrow.resolve(nullptr); }),
              "Marshaller for type ArrayNarrow has array values whose stride 4 is below its "
              "element size 8.");
}

TEST(ArrayDeclaration, ElementTypeByNameResolvesThroughTheManager) {
    // Static because the manager is given their addresses and outlives this test.
    static TestDescription item("ArrayNamedItem");
    item.description().addInt("id", offsetof(Item, id), 0, 1000);
    static TestDescription bag("ArrayNamedBag");
    bag.description().addArray("ArrayNamedItem", "items", offsetof(Bag, items), sizeof(Item), 4,
                               offsetof(Bag, count));
    IMarshalManager* manager = IMarshalManager::instance();
    // The user is registered before the type it names; startup resolves both whatever their order.
    manager->registerMarshaller("ArrayNamedBag", 0, &bag);
    manager->registerMarshaller("ArrayNamedItem", 0, &item);
    ASSERT_EQ(IMarshalManager::startup(), nullptr);
    Bag value{2, {{7, 0}, {1000, 0}}, ""};
    // Only the id of each item and the count are described, so weight and label do not travel: one
    // count byte, then 7 and 1000 in 2 bytes each.
    EXPECT_EQ(ravlin::test::marshalled(bag, &value), (Bytes{0x02, 0x00, 0x07, 0x03, 0xE8}));
}

}  // namespace
