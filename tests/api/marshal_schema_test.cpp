// Schema texts and fingerprints: the canonical text of each member kind, fingerprints that
// change with anything that changes the bytes and with nothing else, and the manager's view.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ravlin/ravlin.h"
#include "support/marshal_support.h"
#include "support/names.h"

namespace {

// A marshaller the host wrote itself: the schema knows only its name.
class Opaque : public IMarshaller {
  public:
    // This string is what schema texts print after the word custom.
    Opaque() : IMarshaller("Opaque") {}
    // Marshalling does nothing, since the tests here read texts from this class and move no values
    // through it.
    unsigned int marshal(const void*, Block&) override { return 0; }
    unsigned int demarshal(Block&, void*) override { return 0; }
    void construct(void*) override {}
    void destruct(void*) override {}
    // Kept at or below the strides used with it, because resolve refuses an array whose stride is
    // smaller than its element.
    unsigned int instanceSize() override { return 4; }
    unsigned int maxMarshalledSize() override { return 4; }
};

// Each case gets a fresh description named T. Members must bring their own marshallers, as resolve
// has no manager in which to look up a type name.
std::string text_of(const std::function<void(MarshalOp&)>& describe) {
    TestDescription d("T");
    // op is a separate object, but what is added through it ends up in d.
    MarshalOp op = d.description();
    describe(op);
    d.resolve(nullptr);
    return d.schemaText();
}

TEST(SchemaText, EachMemberKindHasItsCanonicalText) {
    // Static so that the lambdas below can use it without a capture. It is resolved before any
    // array refers to it, because its whole text is printed inside theirs.
    static TestDescription vec("V");
    vec.description().addFloat("x", 0, -1, 1, 0.25f).addFloat("y", 4, -1, 1, 0.25f);
    vec.resolve(nullptr);
    static marshaller::UintMarshaller small(4);
    static Opaque opaque;
    struct Case {
        std::function<void(MarshalOp&)> describe;
        std::string text;
    };
    // Member names, offsets and strides do not appear in the texts, only what shapes the values.
    // The lowest int is written as -2147483647 - 1 because 2147483648 does not fit in an int
    // literal. Negative zero prints as 0, so two equal ranges cannot differ in text, and a range
    // of one value prints no step.
    const Case cases[] = {
        {[](MarshalOp& d) { d.addInt("a", 0, -100, 100); }, "T{int -100..100}"},
        {[](MarshalOp& d) { d.addInt("a", 0, -2147483647 - 1, 2147483647); },
         "T{int -2147483648..2147483647}"},
        {[](MarshalOp& d) { d.addUint("a", 0, 12); }, "T{uint 12}"},
        {[](MarshalOp& d) { d.addUint("a", 0, 40); }, "T{uint 32}"},  // as wide as 32
        {[](MarshalOp& d) { d.addUint64("a", 0, 40); }, "T{uint64 40}"},
        {[](MarshalOp& d) { d.addFloat("a", 0, -1000, 1000, 0.01f); },
         "T{float -1000..1000 step 0.01}"},
        {[](MarshalOp& d) { d.addFloat("a", 0, 0, 1e6f, 0.0625f); },
         "T{float 0..1e+06 step 0.0625}"},
        {[](MarshalOp& d) { d.addFloat("a", 0, -0.0f, 10, 0.5f); }, "T{float 0..10 step 0.5}"},
        {[](MarshalOp& d) { d.addFloat("a", 0, 5, 5, 0); }, "T{float 5..5}"},  // one value
        {[](MarshalOp& d) { d.addDouble("a", 0); }, "T{double}"},
        {[](MarshalOp& d) { d.addBool("a", 0); }, "T{bool}"},
        {[](MarshalOp& d) { d.addString("a", 0, 300); }, "T{string 300}"},
        {[](MarshalOp& d) { d.addBool("a", 0).addString("b", 8, 0); }, "T{bool; string 0}"},
        {[](MarshalOp& d) { d.addArrayOf(&vec, "a", 4, 8, 3, 0); },
         "T{array 3 of V{float -1..1 step 0.25; float -1..1 step 0.25}}"},
        {[](MarshalOp& d) { d.addArrayOf(&small, "a", 4, 4, 16, 0); }, "T{array 16 of uint 4}"},
        {[](MarshalOp& d) { d.addArrayOf(&opaque, "a", 4, 4, 2, 0); },
         "T{array 2 of custom Opaque}"},
    };
    for (const Case& c : cases) EXPECT_EQ(text_of(c.describe), c.text);
}

TEST(SchemaText, NestedTypesPrintTheirWholeText) {
    IMarshalManager* manager = IMarshalManager::instance();
    static TestDescription inner("SchemaInner");
    inner.description().addInt("a", 0, 0, 9);
    static TestDescription outer("SchemaOuter");
    // The nested type is used twice, as a single member and as an array. The array covers bytes 8
    // to 15, two elements of 4, and its count follows at 16.
    outer.description()
        .addSomeType("SchemaInner", "in", 0)
        .addBool("b", 4)
        .addArray("SchemaInner", "many", 8, 4, 2, 16);
    static Opaque opaque;
    // What is registered need not be a description: this object only hands over a marshaller when
    // the manager resolves the name.
    struct OpaqueResolver : marshaller::IMarshalResolve {
        IMarshaller* resolve(IMarshalManager*) override { return &opaque; }
    };
    static OpaqueResolver opaqueResolver;
    static TestDescription user("SchemaUser");
    user.description().addSomeType("SchemaOpaque", "o", 0);
    manager->registerMarshaller("SchemaInner", 0, &inner);
    manager->registerMarshaller("SchemaOuter", 0, &outer);
    manager->registerMarshaller("SchemaOpaque", 0, &opaqueResolver);
    manager->registerMarshaller("SchemaUser", 0, &user);
    ASSERT_EQ(IMarshalManager::startup(), nullptr);

    // The inner type is written out in full at both places, so a change inside it also changes the
    // text and fingerprint of each type that uses it.
    const std::string text =
        "SchemaOuter{SchemaInner{int 0..9}; bool; array 2 of SchemaInner{int 0..9}}";
    EXPECT_EQ(outer.schemaText(), text);
    EXPECT_EQ(manager->schemaText("SchemaOuter"), text);
    EXPECT_EQ(manager->fingerprint("SchemaOuter"), outer.fingerprint());
    // The text has the marshaller's own name, Opaque, not SchemaOpaque, under which it was
    // registered.
    EXPECT_EQ(user.schemaText(), "SchemaUser{custom Opaque}");
    EXPECT_EQ(manager->schemaText("SchemaOpaque"), "custom Opaque");
}

TEST(SchemaText, UnresolvedOrUnknownTypesThrow) {
    TestDescription pending("SchemaPending");
    // The bool has its marshaller from the start, so the error must name v, the member still
    // waiting for one.
    pending.description().addBool("b", 0).addSomeType("SchemaNowhere", "v", 4);
    EXPECT_EQ(thrown_text<std::logic_error>([&] { pending.schemaText(); }),
              "Marshaller for type SchemaPending has no marshaller for member v of type "
              "SchemaNowhere (it is not resolved).");
    // Asking for an unknown name is an invalid argument, while a known but unresolved type is a
    // logic error; a caller can tell the two apart.
    EXPECT_EQ(thrown_text<std::invalid_argument>(
                  [&] { IMarshalManager::instance()->fingerprint("SchemaNeverRegistered"); }),
              "No marshaller registered for type: SchemaNeverRegistered");
}

// FNV-1a 64 of the text, so a peer on any platform or in any language can compute it.
TEST(Fingerprint, IsTheStatedHashOfTheTextInBigEndianBytes) {
    TestDescription golden("Golden");
    golden.description()
        .addInt("id", 0, 0, 255)
        .addFloat("x", 4, -1000, 1000, 0.125f)
        .addString("name", 8, 20);
    golden.resolve(nullptr);
    ASSERT_EQ(golden.schemaText(), "Golden{int 0..255; float -1000..1000 step 0.125; string 20}");
    // A fixed number, not one computed here: any change to how a text is formatted shows up as a
    // failure, since peers compare these values.
    EXPECT_EQ(golden.fingerprint(), 0xa08cafd2ff3e257bu);
    unsigned char bytes[8];
    golden.fingerprintBytes(bytes);
    // The highest byte of the number, 0xa0, comes first whatever the byte order of the host.
    const unsigned char expected[8] = {0xa0, 0x8c, 0xaf, 0xd2, 0xff, 0x3e, 0x25, 0x7b};
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 8),
              std::vector<unsigned char>(expected, expected + 8));

    // Without members there is nothing to resolve.
    EXPECT_EQ(TestDescription("").schemaText(), "{}");
    // The hashed text is the name followed by an empty pair of braces.
    EXPECT_EQ(TestDescription("Empty").fingerprint(), 0x8b05c14affc36d76u);
}

TEST(Fingerprint, ChangesWithEveryRangeWidthOrderAndNestedType) {
    // Two types share the name FpNested and differ in range, and a third has the first one's range
    // under another name. This separates the effect of the name from that of the content.
    static TestDescription nestedA("FpNested");
    nestedA.description().addInt("a", 0, 0, 9);
    nestedA.resolve(nullptr);
    static TestDescription nestedB("FpNested");
    nestedB.description().addInt("a", 0, 0, 10);
    nestedB.resolve(nullptr);
    static TestDescription nestedRenamed("FpOther");
    nestedRenamed.description().addInt("a", 0, 0, 9);
    nestedRenamed.resolve(nullptr);
    static marshaller::BoolMarshaller flag;

    // Each variant changes one thing of the first.
    const std::map<std::string, std::function<void(MarshalOp&)>> variants = {
        {"base",
         [](MarshalOp& d) {
             // Three 4-byte elements from offset 40 end at 51, which leaves 52 free for the count.
             // The other variants keep this layout unless their change forces another.
             d.addInt("i", 0, 0, 100).addFloat("f", 4, 0, 10, 0.5f).addString("s", 8, 16);
             d.addArrayOf(&nestedA, "n", 40, 4, 3, 52);
         }},
        {"int min",
         [](MarshalOp& d) {
             d.addInt("i", 0, 1, 100).addFloat("f", 4, 0, 10, 0.5f).addString("s", 8, 16);
             d.addArrayOf(&nestedA, "n", 40, 4, 3, 52);
         }},
        {"int max",
         [](MarshalOp& d) {
             // 0 to 101 takes one byte just as 0 to 100 does, so the wire size alone would not
             // reveal this change.
             d.addInt("i", 0, 0, 101).addFloat("f", 4, 0, 10, 0.5f).addString("s", 8, 16);
             d.addArrayOf(&nestedA, "n", 40, 4, 3, 52);
         }},
        {"float precision",
         [](MarshalOp& d) {
             d.addInt("i", 0, 0, 100).addFloat("f", 4, 0, 10, 0.25f).addString("s", 8, 16);
             d.addArrayOf(&nestedA, "n", 40, 4, 3, 52);
         }},
        {"float max",
         [](MarshalOp& d) {
             d.addInt("i", 0, 0, 100).addFloat("f", 4, 0, 11, 0.5f).addString("s", 8, 16);
             d.addArrayOf(&nestedA, "n", 40, 4, 3, 52);
         }},
        {"string length",
         [](MarshalOp& d) {
             d.addInt("i", 0, 0, 100).addFloat("f", 4, 0, 10, 0.5f).addString("s", 8, 17);
             d.addArrayOf(&nestedA, "n", 40, 4, 3, 52);
         }},
        {"order",
         [](MarshalOp& d) {
             // Offsets and ranges are those of the base; only the order of the calls differs, and
             // that order is the wire order.
             d.addFloat("f", 4, 0, 10, 0.5f).addInt("i", 0, 0, 100).addString("s", 8, 16);
             d.addArrayOf(&nestedA, "n", 40, 4, 3, 52);
         }},
        {"kind",
         [](MarshalOp& d) {
             // Seven bits fit in one byte like the int they replace, but the byte is read as
             // another kind.
             d.addUint("i", 0, 7).addFloat("f", 4, 0, 10, 0.5f).addString("s", 8, 16);
             d.addArrayOf(&nestedA, "n", 40, 4, 3, 52);
         }},
        {"array count",
         [](MarshalOp& d) {
             d.addInt("i", 0, 0, 100).addFloat("f", 4, 0, 10, 0.5f).addString("s", 8, 16);
             // A fourth element reaches byte 55, so the count has to move to 56. Its offset is not
             // part of the text, which leaves the 4 as the only difference.
             d.addArrayOf(&nestedA, "n", 40, 4, 4, 56);
         }},
        {"nested range",
         [](MarshalOp& d) {
             d.addInt("i", 0, 0, 100).addFloat("f", 4, 0, 10, 0.5f).addString("s", 8, 16);
             // Same element name as the base, so only the nested range can set the two apart.
             d.addArrayOf(&nestedB, "n", 40, 4, 3, 52);
         }},
        {"nested name",
         [](MarshalOp& d) {
             d.addInt("i", 0, 0, 100).addFloat("f", 4, 0, 10, 0.5f).addString("s", 8, 16);
             // The elements have the same range and bytes as in the base; the type's name alone
             // changes the fingerprint.
             d.addArrayOf(&nestedRenamed, "n", 40, 4, 3, 52);
         }},
        {"element kind",
         [](MarshalOp& d) {
             d.addInt("i", 0, 0, 100).addFloat("f", 4, 0, 10, 0.5f).addString("s", 8, 16);
             // A bool takes one byte, as an int from 0 to 9 does, so again the size stays the same
             // and the kind does not.
             d.addArrayOf(&flag, "n", 40, 4, 3, 52);
         }},
        {"member added",
         [](MarshalOp& d) {
             d.addInt("i", 0, 0, 100).addFloat("f", 4, 0, 10, 0.5f).addString("s", 8, 16);
             d.addArrayOf(&nestedA, "n", 40, 4, 3, 52).addBool("b", 60);
         }},
    };
    // Keyed by fingerprint: emplace refuses a second entry with the same key and returns the
    // first, so each variant is compared with all before it and a clash names both.
    std::map<std::uint64_t, std::string> seen;
    for (const auto& [name, describe] : variants) {
        // All variants share one type name, so differences can come only from their members.
        TestDescription d("Fp");
        MarshalOp op = d.description();
        describe(op);
        d.resolve(nullptr);
        const auto [where, fresh] = seen.emplace(d.fingerprint(), name);
        EXPECT_TRUE(fresh) << name << " has the fingerprint of " << where->second;
    }
}

TEST(Fingerprint, EqualForEqualDescriptionsBuiltInDifferentWays) {
    IMarshalManager* manager = IMarshalManager::instance();
    static TestDescription item("FpItem");
    item.description().addInt("id", 0, 0, 1000);
    manager->registerMarshaller("FpItem", 0, &item);

    // Chained, by element name, with these member names and offsets.
    static TestDescription one("FpBag");
    // The text of this type is FpBag{int 0..255; array 6 of FpItem{int 0..1000}; float 0..1 step
    // 0.5}, and the next two descriptions must produce exactly the same.
    one.description()
        .addInt("count", 0, 0, 255)
        .addArray("FpItem", "items", 8, 4, 6, 4)
        .addFloat("f", 40, 0, 1, 0.5f);
    manager->registerMarshaller("FpBag", 0, &one);
    // Resolves item as well, which the second description then uses directly by address.
    ASSERT_EQ(IMarshalManager::startup(), nullptr);

    // Call by call, by element marshaller, with other names, offsets and strides.
    TestDescription two("FpBag");
    MarshalOp op = two.description();
    op.addInt("n", 100, 0, 255);
    // Six elements 16 bytes apart cover bytes 0 to 95, clear of n at 100 and the count at 104.
    op.addArrayOf(&item, "things", 0, 16, 6, 104);
    // 1 / 2.0f is exactly 0.5f, so the step prints alike however it was written.
    op.addFloat("g", 108, 0, 1, 1 / 2.0f);
    // two has the same name as the registered type but is not registered itself; it needs no
    // manager because its element type is given by address.
    two.resolve(nullptr);

    // A copy of the first.
    TestDescription three(one);

    EXPECT_EQ(one.schemaText(), two.schemaText());
    EXPECT_EQ(one.fingerprint(), two.fingerprint());
    EXPECT_EQ(three.fingerprint(), one.fingerprint());
    EXPECT_EQ(manager->fingerprint("FpBag"), two.fingerprint());
    unsigned char a[8], b[8];
    manager->fingerprintBytes("FpBag", a);
    two.fingerprintBytes(b);
    EXPECT_EQ(std::vector<unsigned char>(a, a + 8), std::vector<unsigned char>(b, b + 8));
}

}  // namespace
