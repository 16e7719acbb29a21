// Type descriptions: the builder's members, refused declarations, sizes and
// alignment, marshalling in member order with rewinding, and copies.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "marshal/marshal_manager.h"
#include "ravlin/marshal.h"
#include "support/marshal_support.h"
#include "support/names.h"

namespace {

// Exercises type descriptions from declaration to bytes. A description is filled through the
// chained calls of `description()`, each adding one member with its memory offset. Resolving it
// against a MarshalManager looks up members that name another type and computes the memory and
// wire sizes. Marshalling then walks the members in declaration order over a Block, whose position
// shows how far a call got or whether it rewound. The last tests cover copying of descriptions and
// the `public_vector` container, here holding MemberDesc elements.
TEST(MarshalOp, PrimitiveMembersCarryTheirRuntimeTypeNamesAndNewMarshallers) {
    TestDescription type("Sample");
    type.description()
        .addInt("i", 0, 0, 10)
        .addUint("u", 4, 12)
        .addUint64("u64", 8, 40)
        .addFloat("f", 16, 0, 1, 0.5f)
        .addDouble("d", 24)
        .addBool("b", 32)
        .addString("s", 40, 16);
    const char* typeNames[] = {typeid(int).name(),           typeid(unsigned int).name(),
                               typeid(std::uint64_t).name(), typeid(float).name(),
                               typeid(double).name(),        typeid(bool).name(),
                               typeid(std::string).name()};
    const char* names[] = {"i", "u", "u64", "f", "d", "b", "s"};
    const unsigned int offsets[] = {0, 4, 8, 16, 24, 32, 40};
    const auto& members = type.members();
    ASSERT_EQ(members.size(), 7u);
    for (unsigned int i = 0; i < members.size(); ++i) {
        EXPECT_EQ(members[i].name, names[i]);
        EXPECT_STREQ(members[i].typeName, typeNames[i]);
        EXPECT_EQ(members[i].offset, offsets[i]);
        ASSERT_NE(members[i].marshaller, nullptr);
        EXPECT_EQ(members[i].marshaller->id(), 0);
    }
    // A marshaller's own name is separate from the member's `typeName`: the float member (index 3)
    // has a type name, yet its marshaller's name is null. Code that prints a marshaller's name has
    // to allow for that.
    EXPECT_EQ(members[3].marshaller->name(), nullptr);
    EXPECT_STREQ(members[5].marshaller->name(), typeid(bool).name());
}

TEST(MarshalOp, SomeTypeMemberWaitsForResolution) {
    TestDescription type("Player");
    type.description().addSomeType("Vector", "position", 8);
    ASSERT_EQ(type.members().size(), 1u);
    const MemberDesc& member = type.members()[0];
    EXPECT_STREQ(member.name, "position");
    EXPECT_STREQ(member.typeName, "Vector");
    EXPECT_EQ(member.offset, 8u);
    // Only the type's name is recorded at this point. The pointer stays null until the description
    // is resolved, so the named type need not exist yet when the member is declared.
    EXPECT_EQ(member.marshaller, nullptr);
}

TEST(MarshalOp, RefusesDeclarationsThatCanNeverWorkAndAddsNothing) {
    struct Case {
        const char* what;
        std::function<void(MarshalOp&)> add;
        const char* text;
    };
    // Integer widths are probed one step outside each end, -1 and 65, and the string length at
    // 2147483648, one above the accepted maximum. In the "float steps" case a range of 1000000 at
    // precision 0.0001 gives about 10^10 steps, while 31 bits hold only about 2.1 * 10^9.
    const Case cases[] = {
        {"uint -1", [](MarshalOp& op) { op.addUint("u", 0, -1); },
         "UintMarshaller bit count -1 is out of bounds: [0-64]"},
        {"uint 65", [](MarshalOp& op) { op.addUint("u", 0, 65); },
         "UintMarshaller bit count 65 is out of bounds: [0-64]"},
        {"uint64 -1", [](MarshalOp& op) { op.addUint64("u", 0, -1); },
         "Uint64Marshaller bit count -1 is out of bounds: [0-64]"},
        {"uint64 65", [](MarshalOp& op) { op.addUint64("u", 0, 65); },
         "Uint64Marshaller bit count 65 is out of bounds: [0-64]"},
        {"string", [](MarshalOp& op) { op.addString("s", 0, 2147483648u); },
         "StringMarshaller maximum length 2147483648 is out of bounds: [0-2147483647]"},
        {"float steps", [](MarshalOp& op) { op.addFloat("f", 0, 0, 1000000, 0.0001f); },
         "FloatMarhsaller can only deal with up to 31 bits of range."},
        {"float precision", [](MarshalOp& op) { op.addFloat("f", 0, 0, 1, -1); },
         "FloatMarshaller precision must be above 0: -1.000000"},
        {"float range", [](MarshalOp& op) { op.addFloat("f", 0, 1, 0, 0.5f); },
         "FloatMarshaller range is invalid: [1.000000-0.000000]"},
    };
    for (const Case& c : cases) {
        TestDescription type("Refused");
        MarshalOp op = type.description();
        // A valid member goes in first, so the count of 1 checked below shows two things: the
        // refused member was not added, and the earlier one was not lost.
        op.addBool("first", 0);
        EXPECT_EQ(thrown_text<std::invalid_argument>([&] { c.add(op); }), c.text) << c.what;
        EXPECT_EQ(type.members().size(), 1u) << c.what;
    }
}

TEST(MarshalOp, AcceptsTheEdgesOfEachRange) {
    TestDescription type("Edges");
    type.description()
        .addUint("u0", 0, 0)
        .addUint("u64", 4, 64)
        .addUint64("w0", 8, 0)
        .addUint64("w64", 16, 64)
        .addString("s", 24, 2147483647u)
        .addFloat("single", 56, 3, 3, 0);
    EXPECT_EQ(type.members().size(), 6u);
}

// Builds one description per case and resolves it against a manager that knows `Triple`
// (three bools, instance size 3) and `Pair` (two bools, instance size 2).
struct SizeCase {
    const char* what;
    std::function<void(MarshalOp&)> describe;
    // Bytes the value takes in memory: the end of the furthest member, rounded up to the
    // alignment.
    unsigned int instanceSize;
    // Upper bound of the bytes on the wire, summed over the members; padding in memory adds
    // nothing to it.
    unsigned int maxMarshalledSize;
};

TEST(TypeMarshal, ResolveComputesSizesWithAlignmentOfAtMostFour) {
    MarshalManager manager;
    TestDescription triple("Triple");
    triple.description().addBool("a", 0).addBool("b", 1).addBool("c", 2);
    manager.registerMarshaller("Triple", 0, &triple);
    TestDescription pair("Pair");
    pair.description().addBool("a", 0).addBool("b", 1);
    manager.registerMarshaller("Pair", 0, &pair);
    // Worked sizes: a double at 0 and an int at 8 end at 12, which stays 12 because alignment
    // stops at 4, not 8. A Triple ends at 3 but is rounded to 4, while a Pair plus a bool ends at
    // 3 and rounds to 4 in steps of 2. The range 0 to 70000 needs 17 bits, so 3 bytes, and 1 more
    // for "early" makes 4. The last case is 2 bytes of length, 300 of text and 5 for 40 bits: 307.
    const SizeCase cases[] = {
        {"double then int", [](MarshalOp& op) { op.addDouble("d", 0).addInt("i", 8, 0, 1); }, 12,
         9},
        {"int then double", [](MarshalOp& op) { op.addInt("i", 0, 0, 1).addDouble("d", 8); }, 16,
         9},
        {"three bools", [](MarshalOp& op) { op.addBool("a", 0).addBool("b", 1).addBool("c", 2); },
         3, 3},
        {"described member of size 3", [](MarshalOp& op) { op.addSomeType("Triple", "t", 0); }, 4,
         3},
        {"out of offset order",
         [](MarshalOp& op) { op.addInt("late", 8, 0, 70000).addInt("early", 0, 0, 1); }, 12, 4},
        {"bools apart", [](MarshalOp& op) { op.addBool("a", 0).addBool("b", 4); }, 5, 2},
        {"described member of size 2",
         [](MarshalOp& op) { op.addSomeType("Pair", "p", 0).addBool("b", 2); }, 4, 3},
        {"string and wide members",
         [](MarshalOp& op) { op.addString("s", 0, 300).addUint64("w", sizeof(std::string), 40); },
         sizeof(std::string) + 8, 307},
    };
    for (const SizeCase& c : cases) {
        TestDescription type("Sized");
        MarshalOp op = type.description();
        c.describe(op);
        // On success `resolve` returns the description itself as an IMarshaller; the cast gives
        // both sides of the comparison the same pointer type.
        ASSERT_EQ(type.resolve(&manager), static_cast<IMarshaller*>(&type)) << c.what;
        EXPECT_EQ(type.instanceSize(), c.instanceSize) << c.what;
        EXPECT_EQ(type.maxMarshalledSize(), c.maxMarshalledSize) << c.what;
    }
}

TEST(TypeMarshal, UnknownMemberTypeThrowsNamingBothTypes) {
    MarshalManager manager;
    TestDescription type("Player");
    type.description().addInt("id", 0, 0, 9).addSomeType("Missing", "where", 4);
    EXPECT_EQ(thrown_text<std::logic_error>([&] { type.resolve(&manager); }),
              "Marshaller for type Player uses type Missing which isn't defined (or is "
              "recursively used).");
    // The int member ahead of the missing one could be sized, yet both sizes remain 0: a failed
    // resolve leaves no partial totals behind.
    EXPECT_EQ(type.instanceSize(), 0u);
    EXPECT_EQ(type.maxMarshalledSize(), 0u);
}

// Plain layout, so `offsetof` is valid for each field. `b` is 32 bits wide in memory but 12 on the
// wire, which lets a test store a value that cannot be marshalled.
struct Record {
    int a;
    std::uint32_t b;
    int c;
};

// Describes Record in 5 wire bytes: 1 for `a` (201 possible values), 2 for the 12 bits of `b` and
// 2 for `c` (0 to 1000 needs 10 bits). The members are added in the constructor body, once the
// base that stores them exists.
class RecordDescription : public TestDescription {
  public:
    RecordDescription() : TestDescription("Record") {
        description()
            .addInt("a", offsetof(Record, a), -100, 100)
            .addUint("b", offsetof(Record, b), 12)
            .addInt("c", offsetof(Record, c), 0, 1000);
    }
};

TEST(TypeMarshal, MarshalsMembersInDescriptionOrder) {
    MarshalManager manager;
    RecordDescription type;
    type.resolve(&manager);
    const Record record{-5, 300, 1000};
    // `a` travels as its distance from the minimum: -5 - (-100) = 95 = 0x5F. Then 300 is 0x012C
    // and 1000 is 0x03E8, both with the high byte first.
    EXPECT_EQ(marshalled(type, &record), (Bytes{0x5F, 0x01, 0x2C, 0x03, 0xE8}));
    Bytes wire{0x5F, 0x01, 0x2C, 0x03, 0xE8};
    Block block(wire.data(), static_cast<unsigned int>(wire.size()));
    Record back{};
    EXPECT_EQ(type.demarshal(block, &back), 5u);
    EXPECT_EQ(back.a, -5);
    EXPECT_EQ(back.b, 300u);
    EXPECT_EQ(back.c, 1000);
}

// The block has room for the first member and part of the second: the whole call fails.
TEST(TypeMarshal, FailingMemberRewindsTheBlock) {
    MarshalManager manager;
    RecordDescription type;
    type.resolve(&manager);
    const Record record{-5, 300, 1000};
    unsigned char wire[8] = {};
    // The record needs 5 bytes, so every room from 0 to 4 is too small. Room 1 fits `a` alone, 2
    // cuts `b` in half, 3 stops before `c` and 4 cuts `c` in half.
    for (unsigned int room = 0; room < 5; ++room) {
        Block out(wire, 2 + room);
        // Starting at 2 instead of 0 distinguishes a rewind to where the call began from a reset
        // to the start of the block.
        out.seek(2);
        EXPECT_EQ(type.marshal(&record, out), 0u) << room;
        EXPECT_EQ(out.pos(), 2u);

        // The buffer is still valid input at each step: zero bytes decode to -100, 0 and 0, all
        // within range, so running out of room is what makes demarshalling return 0.
        Block in(wire, 2 + room);
        in.seek(2);
        Record back{};
        EXPECT_EQ(type.demarshal(in, &back), 0u) << room;
        EXPECT_EQ(in.pos(), 2u);
    }
}

TEST(TypeMarshal, MemberThatWritesNothingFailsTheWhole) {
    TestDescription type("Nothing");
    // Not resolved: its zero-width member fails resolve's size assertion in debug builds.
    type.description().addInt("a", 0, 0, 1).addUint64("none", 8, 0);
    const std::uint64_t memory[2] = {1, 0};
    unsigned char wire[8];
    Block block(wire, sizeof wire);
    // A member that writes 0 bytes cannot be told apart from one that failed, since 0 is the
    // failure result. The byte already written for `a` is therefore taken back and the position
    // returns to 0.
    EXPECT_EQ(type.marshal(memory, block), 0u);
    EXPECT_EQ(block.pos(), 0u);
}

TEST(TypeMarshal, OutOfRangeMemberThrowsThroughTheDescription) {
    MarshalManager manager;
    RecordDescription type;
    type.resolve(&manager);
    const Record record{-5, 5000, 1000};
    unsigned char wire[8];
    Block block(wire, sizeof wire);
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { type.marshal(&record, block); }),
              "UintMarshaller argument 5000 is out of bounds: [0-4095]");
    // An exception is not a 0 result: the block stays where the failing member left it.
    EXPECT_EQ(block.pos(), 1u);

    // 0x1000 is 4096, one more than 12 bits can hold, although the two bytes can carry it.
    unsigned char bad[] = {0x5F, 0x10, 0x00, 0x03, 0xE8};
    Block in(bad, sizeof bad);
    Record back{};
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { type.demarshal(in, &back); }),
              "UintMarshaller demarshal 4096 is out of bounds: [0-4095]");
    EXPECT_EQ(in.pos(), 1u);
    EXPECT_EQ(back.a, -5);
    // The value is stored before its range is checked. After an exception the target is partly
    // overwritten and may hold an out-of-range value, so callers must not use it.
    EXPECT_EQ(back.b, 4096u);
}

TEST(TypeMarshal, UnresolvedMemberThrowsInsteadOfCallingThroughNull) {
    TestDescription type("Player");
    type.description().addInt("id", 0, 0, 9).addSomeType("Vector", "position", 4);
    const int memory[4] = {};
    unsigned char wire[16] = {};
    const std::string text =
        "Marshaller for type Player has no marshaller for member position of type Vector (it "
        "is not resolved).";
    Block out(wire, sizeof wire);
    EXPECT_EQ(thrown_text<std::logic_error>([&] { type.marshal(memory, out); }), text);
    // `id` comes before the unresolved member, yet the position is still 0. This differs from an
    // out-of-range value, whose exception leaves the earlier members' bytes consumed.
    EXPECT_EQ(out.pos(), 0u);
    Block in(wire, sizeof wire);
    int back[4] = {};
    EXPECT_EQ(thrown_text<std::logic_error>([&] { type.demarshal(in, back); }), text);
    EXPECT_EQ(in.pos(), 0u);
}

TEST(TypeMarshal, CopiesShareTheMemberMarshallers) {
    MarshalManager manager;
    RecordDescription original;
    // The id given at registration, 9, is stored in the description itself, which is how the
    // copies below come to report it.
    manager.registerMarshaller("Record", 9, &original);
    // Here null is the success result, the reverse of a description's own `resolve`, which returns
    // the description.
    ASSERT_EQ(manager.resolve(), nullptr);

    RecordDescription copy(original);
    RecordDescription assigned;
    // `assigned` already holds three members from its own constructor. Assignment replaces them,
    // so the count stays 3 instead of growing to 6.
    assigned = original;
    for (RecordDescription* other : {&copy, &assigned}) {
        EXPECT_EQ(other->name(), original.name());
        EXPECT_EQ(other->id(), 9);
        EXPECT_EQ(other->instanceSize(), original.instanceSize());
        EXPECT_EQ(other->maxMarshalledSize(), original.maxMarshalledSize());
        ASSERT_EQ(other->members().size(), 3u);
        for (unsigned int i = 0; i < 3; ++i) {
            EXPECT_EQ(other->members()[i].marshaller, original.members()[i].marshaller);
        }
    }
}

TEST(IMarshaller, NameIsTheGivenPointerAndCopiesShareIt) {
    static const char name[] = "Named";
    TestDescription type(name);
    // Compares addresses, not text. The description keeps the caller's pointer, so the string must
    // outlive the description and every copy of it.
    EXPECT_EQ(type.name(), name);
    EXPECT_EQ(type.id(), 0);
    TestDescription copy(type);
    EXPECT_EQ(copy.name(), name);
    TestDescription other("Other");
    other = type;
    EXPECT_EQ(other.name(), name);
}

// Makes a placeholder element whose offset serves as its identity, letting the container tests
// check order and content.
MemberDesc member(unsigned int offset) {
    return {"m", "t", offset, nullptr};
}

TEST(PublicVector, GrowsByAQuarterPlusFive) {
    public_vector<MemberDesc> members;
    EXPECT_EQ(members.data_, nullptr);
    // Capacity after each push. A full vector grows from n to n + n/4 + 5 with integer division: 0
    // to 5, 5 to 5+1+5 = 11, 11 to 11+2+5 = 18, then 27, 38 and 52. The 39th push is the first to
    // need 52.
    const unsigned int expected[] = {5,  5,  5,  5,  5,  11, 11, 11, 11, 11, 11, 18, 18,
                                     18, 18, 18, 18, 18, 27, 27, 27, 27, 27, 27, 27, 27,
                                     27, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 52};
    for (unsigned int i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        members.push_back(member(i));
        EXPECT_EQ(members.capacity_, expected[i]) << "member " << i + 1;
        EXPECT_EQ(members.size(), i + 1);
    }
    // Reads everything back after the last growth, to show that each move to new storage kept the
    // elements and their order.
    for (unsigned int i = 0; i < members.size(); ++i) EXPECT_EQ(members[i].offset, i);
}

TEST(PublicVector, CopiesHoldExactlyTheElements) {
    public_vector<MemberDesc> members;
    for (unsigned int i = 0; i < 7; ++i) members.push_back(member(i));
    public_vector<MemberDesc> copy(members);
    EXPECT_EQ(copy.size(), 7u);
    // The source holds 7 elements in a capacity of 11; the copy allocates for the 7 only, so its
    // next push has to grow.
    EXPECT_EQ(copy.capacity_, 7u);
    EXPECT_NE(copy.data_, members.data_);
    EXPECT_EQ(copy[6].offset, 6u);

    public_vector<MemberDesc> empty;
    public_vector<MemberDesc> emptyCopy(empty);
    EXPECT_EQ(emptyCopy.size(), 0u);
    EXPECT_EQ(emptyCopy.capacity_, 0u);

    copy = empty;
    EXPECT_EQ(copy.size(), 0u);
    const public_vector<MemberDesc>& same = members;
    // Self-assignment through a reference: releasing the old storage before copying would destroy
    // the source, so the elements are checked afterwards.
    members = same;
    EXPECT_EQ(members.size(), 7u);
    EXPECT_EQ(members[3].offset, 3u);
}

// Appending one of its own elements when full must copy it before the old storage goes.
TEST(PublicVector, PushBackOfOwnElementAcrossGrowth) {
    public_vector<MemberDesc> members;
    for (unsigned int i = 0; i < 5; ++i) members.push_back(member(i + 10));
    // Precondition of the test: unless size equals capacity (5 here), the next push would not
    // reallocate and the case would go unexercised.
    ASSERT_EQ(members.size(), members.capacity_);
    members.push_back(members[2]);
    EXPECT_EQ(members.size(), 6u);
    // Offsets run from 10 to 14, so element 2 carries 12, and its copy must still read 12 after
    // the move to larger storage.
    EXPECT_EQ(members[5].offset, 12u);
}

}  // namespace
