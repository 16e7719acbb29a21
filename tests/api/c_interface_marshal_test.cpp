// A structure described through the C interface, with its text in a char array,
// and the same structure described in C++ with a std::string: the same schema
// text, fingerprint and bytes, so C and C++ hosts read each other's messages.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ravlin/ravlin.h"
#include "ravlin/ravlin_c.h"
#include "support/marshal_support.h"

namespace {

struct CVec {
    float x;
    float y;
};

// Each char array has one byte more than the longest text described for it, to hold the
// terminator: 9 for 8 and 5 for 4.
struct CItem {
    int id;
    char name[9];
    CVec at;
    unsigned int tagCount;
    char tags[3][5];
    unsigned int stepCount;
    CVec steps[2];
};

// Same fields in the same order as CItem, but the strings change sizes and offsets, so only the
// descriptions can make the two agree.
struct CxxItem {
    int id;
    std::string name;
    CVec at;
    unsigned int tagCount;
    std::string tags[3];
    unsigned int stepCount;
    CVec steps[2];
};

class CxxItemDescription : public ravlin::test::TestDescription {
  public:
    CxxItemDescription() : TestDescription("eq.Item") {
        // Names, ranges, lengths and order repeat those in c_item; a difference in one of them
        // could break the match of schema text or bytes. The type eq.Vec is only named here, so
        // c_item must have registered it before resolve is called.
        description()
            .addInt("id", offsetof(CxxItem, id), -1000, 1000)
            .addString("name", offsetof(CxxItem, name), 8)
            .addSomeType("eq.Vec", "at", offsetof(CxxItem, at))
            .addArrayOf(&tag_, "tags", offsetof(CxxItem, tags), sizeof(std::string), 3,
                        offsetof(CxxItem, tagCount))
            .addArray("eq.Vec", "steps", offsetof(CxxItem, steps), sizeof(CVec), 2,
                      offsetof(CxxItem, stepCount));
    }

  private:
    // Members are constructed before the constructor body runs, so the address passed to
    // addArrayOf already refers to a finished marshaller. The 4 matches max_len on the C side.
    marshaller::StringMarshaller tag_{4};
};

// The C side is registered once for the whole process, as a C host would.
ravlin_type* c_item() {
    // The lambda runs on the first call only; later calls return the same pointer, so the tests
    // can run in any order without registering a name twice.
    static ravlin_type* item = [] {
        ravlin_type* vec = ravlin_type_create("eq.Vec", sizeof(CVec));
        ravlin_type_add_float(vec, "x", offsetof(CVec, x), -10, 10, 0.5f);
        ravlin_type_add_float(vec, "y", offsetof(CVec, y), -10, 10, 0.5f);
        ravlin_type* t = ravlin_type_create("eq.Item", sizeof(CItem));
        ravlin_element tag{};
        tag.kind = RAVLIN_KIND_STRING;
        tag.max_len = 4;
        // The checks are EXPECT because ASSERT returns without a value, which a lambda that
        // returns a pointer does not allow.
        EXPECT_EQ(ravlin_type_add_int(t, "id", offsetof(CItem, id), -1000, 1000), RAVLIN_C_OK);
        EXPECT_EQ(ravlin_type_add_string(t, "name", offsetof(CItem, name), 8), RAVLIN_C_OK);
        EXPECT_EQ(ravlin_type_add_type(t, "eq.Vec", "at", offsetof(CItem, at)), RAVLIN_C_OK);
        // The step between elements is 5, one row of tags with its terminator, where the C++ side
        // gives sizeof(std::string).
        EXPECT_EQ(ravlin_type_add_array_of(t, &tag, "tags", offsetof(CItem, tags), 5, 3,
                                           offsetof(CItem, tagCount)),
                  RAVLIN_C_OK);
        EXPECT_EQ(ravlin_type_add_array(t, "eq.Vec", "steps", offsetof(CItem, steps), sizeof(CVec),
                                        2, offsetof(CItem, stepCount)),
                  RAVLIN_C_OK);
        // Both types are registered before startup, and eq.Vec, which eq.Item refers to by name,
        // goes first.
        EXPECT_EQ(ravlin_type_register(vec, 0), RAVLIN_C_OK);
        EXPECT_EQ(ravlin_type_register(t, 0), RAVLIN_C_OK);
        EXPECT_EQ(ravlin_marshal_startup(), RAVLIN_C_OK) << ravlin_last_error();
        return t;
    }();
    return item;
}

TEST(CInterfaceMarshal, CharArraysDescribeAsStringsWithTheSameFingerprint) {
    ravlin_type* c = c_item();
    CxxItemDescription cxx;
    cxx.resolve(IMarshalManager::instance());
    char text[512];
    ASSERT_GT(ravlin_type_schema_text(c, text, sizeof text), 0) << ravlin_last_error();
    EXPECT_EQ(std::string(text), cxx.schemaText());
    unsigned long long fingerprint = 0;
    ASSERT_EQ(ravlin_type_fingerprint(c, &fingerprint), RAVLIN_C_OK);
    EXPECT_EQ(fingerprint, cxx.fingerprint());
}

TEST(CInterfaceMarshal, BytesCrossBetweenCAndCxxBothWays) {
    ravlin_type* c = c_item();
    CxxItemDescription cxx;
    cxx.resolve(IMarshalManager::instance());

    CItem item{};
    item.id = -7;
    std::strcpy(item.name, "pebble");
    // The coordinates are multiples of 0.5, the last argument given for x and y, and stay within
    // -10 to 10, so the test can compare 9.5f exactly.
    item.at = {1.5f, -2.0f};
    item.tagCount = 2;
    std::strcpy(item.tags[0], "red");
    // The empty tag lies within tagCount, so the byte comparison also covers an empty string as an
    // array element.
    std::strcpy(item.tags[1], "");
    item.stepCount = 1;
    item.steps[0] = {0.5f, 9.5f};
    unsigned char fromC[128];
    const int n = ravlin_type_marshal(c, &item, fromC, sizeof fromC);
    ASSERT_GT(n, 0) << ravlin_last_error();

    CxxItem back{};
    // The block spans only the n bytes written, so a result of n means that the C++ side consumed
    // the message to its last byte.
    Block in(fromC, static_cast<unsigned int>(n));
    ASSERT_EQ(cxx.demarshal(in, &back), static_cast<unsigned int>(n));
    EXPECT_EQ(back.id, -7);
    EXPECT_EQ(back.name, "pebble");
    EXPECT_EQ(back.tagCount, 2u);
    EXPECT_EQ(back.tags[0], "red");
    EXPECT_EQ(back.tags[1], "");
    EXPECT_EQ(back.steps[0].y, 9.5f);

    unsigned char fromCxx[128];
    Block out(fromCxx, sizeof fromCxx);
    // Writes out the structure just read from the C bytes, so equal output covers both directions
    // in one round trip.
    ASSERT_EQ(cxx.marshal(&back, out), static_cast<unsigned int>(n));
    EXPECT_EQ(std::vector<unsigned char>(fromC, fromC + n),
              std::vector<unsigned char>(fromCxx, fromCxx + n));
}

}  // namespace
