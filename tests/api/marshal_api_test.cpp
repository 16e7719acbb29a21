// A host's view of marshalling: descriptions derived in host code, registered
// with the process-wide manager and used through the shared library only.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "ravlin/ravlin.h"

namespace {

struct Vec3 {
    float x;
    float y;
    float z;
};

// Holds one member of each kind the description supports here, including a nested struct; the
// std::string is what makes proper construction and destruction necessary.
struct Ship {
    int id;
    Vec3 position;
    unsigned int flags;
    std::uint64_t serial;
    bool docked;
    double stamp;
    std::string name;
};

// Host-side descriptions: they derive from TypeMarshal and implement construct/destruct.
class Vec3Marshal : public marshaller::TypeMarshal {
  public:
    Vec3Marshal() : TypeMarshal("ApiVec3") {
        // The range and precision fix the wire size: -100 to 100 in steps of 0.5 gives 401 values,
        // one byte too few for 8 bits, so each coordinate takes 2 bytes.
        description()
            .addFloat("x", offsetof(Vec3, x), -100.0f, 100.0f, 0.5f)
            .addFloat("y", offsetof(Vec3, y), -100.0f, 100.0f, 0.5f)
            .addFloat("z", offsetof(Vec3, z), -100.0f, 100.0f, 0.5f);
    }
    void construct(void* instance) override { new (instance) Vec3{}; }
    // Empty because Vec3 holds only floats and needs no cleanup.
    void destruct(void*) override {}
};

class ShipMarshal : public marshaller::TypeMarshal {
  public:
    ShipMarshal() : TypeMarshal("ApiShip") {
        // The order of these calls is the order on the wire. Offsets tell the marshaller where
        // each value sits in a Ship, so a changed struct needs no other edit here. ApiVec3 is
        // given by name and stays unresolved until startup.
        description()
            .addInt("id", offsetof(Ship, id), 0, 1000000)
            .addSomeType("ApiVec3", "position", offsetof(Ship, position))
            .addUint("flags", offsetof(Ship, flags), 12)
            .addUint64("serial", offsetof(Ship, serial), 40)
            .addBool("docked", offsetof(Ship, docked))
            .addDouble("stamp", offsetof(Ship, stamp))
            .addString("name", offsetof(Ship, name), 16);
    }
    void construct(void* instance) override { new (instance) Ship{}; }
    // Releases what the string member owns; the storage itself belongs to the caller, so nothing
    // is freed here.
    void destruct(void* instance) override { static_cast<Ship*>(instance)->~Ship(); }
};

class MarshalApi : public testing::Test {
  protected:
    // Runs once before the first test of the suite. The descriptions are function-local statics
    // because the process-wide manager is given their addresses and goes on using them after this
    // function returns.
    static void SetUpTestSuite() {
        static Vec3Marshal vec;
        static ShipMarshal ship;
        IMarshalManager* manager = IMarshalManager::instance();
        // Registered user first: the used type resolves on demand.
        manager->registerMarshaller("ApiShip", 42, &ship);
        manager->registerMarshaller("ApiVec3", 0, &vec);
        // A null result means success. It is stored so that each test can assert it first and
        // print the text if startup failed.
        startupResult = IMarshalManager::startup();
        shipMarshal = &ship;
    }
    static const char* startupResult;
    static marshaller::TypeMarshal* shipMarshal;
};

const char* MarshalApi::startupResult = nullptr;
marshaller::TypeMarshal* MarshalApi::shipMarshal = nullptr;

TEST_F(MarshalApi, RegisteredTypesResolveAndAreFoundByNameAndId) {
    ASSERT_EQ(startupResult, nullptr) << startupResult;
    IMarshalManager* manager = IMarshalManager::instance();
    EXPECT_EQ(manager->marshallerByName("ApiShip"), shipMarshal);
    EXPECT_EQ(manager->marshallerById(42), shipMarshal);
    EXPECT_EQ(shipMarshal->id(), 42);
    EXPECT_STREQ(shipMarshal->name(), "ApiShip");
    EXPECT_EQ(manager->marshallerByName("ApiVec3")->id(), 0);
    // name is the last member described, so the computed size reaches the end of the struct.
    EXPECT_EQ(shipMarshal->instanceSize(), sizeof(Ship));
    // id 3, three floats of 401 steps 2 each, flags 2, serial 5, bool 1, double 8, name 1 + 16
    EXPECT_EQ(shipMarshal->maxMarshalledSize(), 42u);
}

TEST_F(MarshalApi, ShipTravelsThroughABlockAndBack) {
    ASSERT_EQ(startupResult, nullptr) << startupResult;
    const Ship sent{77, {1.5f, -2.0f, 99.5f}, 0xABC, 0x0102030405, true, 1234.5, "Nostromo"};
    // The buffer takes the largest size a Ship can need, 42 bytes; this one uses 34, because the
    // name has 8 characters and not 16.
    std::vector<unsigned char> wire(shipMarshal->maxMarshalledSize());
    Block out(wire.data(), static_cast<unsigned int>(wire.size()));
    const unsigned int written = shipMarshal->marshal(&sent, out);
    EXPECT_EQ(written, 3u + 6u + 2u + 5u + 1u + 8u + 1u + 8u);
    EXPECT_EQ(out.pos(), written);

    // The host creates the value in raw memory through the description, as a receiver would.
    alignas(Ship) unsigned char raw[sizeof(Ship)];
    // demarshal assigns to members of a living Ship, so the string must exist before any bytes are
    // read into it.
    shipMarshal->construct(raw);
    auto* received = std::launder(reinterpret_cast<Ship*>(raw));
    // Limited to the bytes written, so reading past the message would fail instead of finding
    // spare buffer.
    Block in(wire.data(), written);
    EXPECT_EQ(shipMarshal->demarshal(in, received), written);
    EXPECT_EQ(received->id, 77);
    EXPECT_EQ(received->position.x, 1.5f);
    EXPECT_EQ(received->position.y, -2.0f);
    EXPECT_EQ(received->position.z, 99.5f);
    EXPECT_EQ(received->flags, 0xABCu);
    EXPECT_EQ(received->serial, 0x0102030405u);
    EXPECT_TRUE(received->docked);
    EXPECT_EQ(received->stamp, 1234.5);
    EXPECT_EQ(received->name, "Nostromo");
    // raw is a plain byte array and runs no destructor of its own. The checks above are EXPECT,
    // which carry on after a failure, so this call is still reached.
    shipMarshal->destruct(raw);
}

TEST_F(MarshalApi, OutOfRangeValueThrowsToTheHost) {
    ASSERT_EQ(startupResult, nullptr) << startupResult;
    Ship ship{};
    // One above the maximum, yet it would still fit in the 3 bytes of the id, so only the range
    // check can refuse it.
    ship.id = 1000001;
    unsigned char wire[64];
    Block out(wire, sizeof wire);
    EXPECT_THROW(shipMarshal->marshal(&ship, out), std::invalid_argument);
}

// The member vector is an exported template instantiation: the host uses it without
// instantiating it itself.
TEST_F(MarshalApi, HostReadsAndCopiesTheMemberDescriptions) {
    ASSERT_EQ(startupResult, nullptr) << startupResult;
    // Deriving gives access to members_, and copy() returns the vector by value, so the checks
    // below work on a separate copy.
    class View : public ShipMarshal {
      public:
        marshaller::MemberDescVector copy() const { return members_; }
    };
    const View view;
    marshaller::MemberDescVector members = view.copy();
    // A nested type counts as one member: position is a single entry at index 1, not three floats.
    ASSERT_EQ(members.size(), 7u);
    EXPECT_STREQ(members[1].name, "position");
    EXPECT_STREQ(members[1].typeName, "ApiVec3");
    EXPECT_EQ(members[1].offset, offsetof(Ship, position));

    marshaller::public_vector<marshaller::MemberDesc> more;
    for (unsigned int i = 0; i < members.size(); ++i) more.push_back(members[i]);
    EXPECT_EQ(more.size(), 7u);
    // Seven single pushes without reserving space pin the vector's own growth steps, not only its
    // contents.
    EXPECT_EQ(more.capacity_, 11u);

    // A copied description shares the member marshallers and marshals alike.
    ShipMarshal copy(*static_cast<ShipMarshal*>(shipMarshal));
    // The copy was never registered itself; its id came along from the registered original.
    EXPECT_EQ(copy.id(), 42);
    EXPECT_EQ(copy.maxMarshalledSize(), shipMarshal->maxMarshalledSize());

    // An assigned description takes over the resolved members, so it marshals at once.
    ShipMarshal assigned;
    assigned = *static_cast<ShipMarshal*>(shipMarshal);
    EXPECT_EQ(assigned.id(), 42);
    // EXPECT_EQ on two C strings compares addresses, so this asks for the same pointer and not
    // just the same text.
    EXPECT_EQ(assigned.name(), shipMarshal->name());
    const Ship ship{1, {0, 0, 0}, 0, 0, false, 0, ""};
    unsigned char wire[64];
    Block out(wire, sizeof wire);
    // An empty name still costs its length byte, which makes 26 bytes in all.
    EXPECT_EQ(assigned.marshal(&ship, out), 3u + 6u + 2u + 5u + 1u + 8u + 1u);
}

TEST(MarshalApiPrimitive, HostUsesAPrimitiveMarshallerDirectly) {
    marshaller::IntMarshaller range(-100, 100);
    const int value = -5;
    unsigned char wire[4] = {};
    Block out(wire, sizeof wire);
    EXPECT_EQ(range.marshal(&value, out), 1u);
    // The value travels as its distance from the minimum: -5 - (-100) = 95 = 0x5F. The 201
    // possible values fit in one byte.
    EXPECT_EQ(wire[0], 0x5F);

    // Copy assignment replaces the range (and the IMarshaller part) wholesale.
    marshaller::IntMarshaller wider(0, 1000);
    range = wider;
    const int large = 1000;
    EXPECT_EQ(range.marshal(&large, out), 2u);
    // The block carries on after the first byte, so the second value lands at wire[1] and wire[2].
    // 1000 is 0x03E8, written high byte first.
    EXPECT_EQ(wire[1], 0x03);
    EXPECT_EQ(wire[2], 0xE8);
}

// The marshalling checks are standard assertions: a debug build stops at them with the
// condition's text; a release build neither reports them to the host's callback nor writes a
// line (nor, on Windows, raises an alert), and goes on: a bit count is clamped to 0 to 64, a
// description without members gets both sizes 0 and marshals nothing.
TEST(MarshalApiAssertions, ActiveInDebugBuildsOnlyAndNeverReported) {
    class Bare : public marshaller::TypeMarshal {
      public:
        Bare() : TypeMarshal("ApiBare") {}
        void construct(void*) override {}
        void destruct(void*) override {}
    };
    struct Case {
        const char* what;
        const char* condition;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"65 bits", "bits >= 0 && bits <= 64",
         [] {
             marshaller::Uint64Marshaller wide(65);
             EXPECT_EQ(wide.maxMarshalledSize(), 8u);
         }},
        {"-1 bits", "bits >= 0 && bits <= 64",
         [] {
             marshaller::Uint64Marshaller none(-1);
             EXPECT_EQ(none.maxMarshalledSize(), 0u);
         }},
        {"no members", "maxMemSize == 1",
         [] {
             Bare bare;
             EXPECT_EQ(bare.resolve(IMarshalManager::instance()), &bare);
             EXPECT_EQ(bare.instanceSize(), 0u);
             EXPECT_EQ(bare.maxMarshalledSize(), 0u);
             unsigned char wire[4];
             Block out(wire, sizeof wire);
             EXPECT_EQ(bare.marshal(nullptr, out), 0u);
         }},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Counting : IErrorNotify {
        int reports = 0;
        void on_error(const ErrorReport&) override { ++reports; }
    } notify;
    for (const Case& c : cases) {
#ifdef NDEBUG
        (void)c.condition;
        SetRavlinErrorNotify(&notify);
        c.run();
        SetRavlinErrorNotify(nullptr);
        EXPECT_EQ(notify.reports, 0) << c.what;
        // Without a callback, nothing reaches the debug channel either.
        testing::internal::CaptureStderr();
        c.run();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
#else
        (void)notify;
        EXPECT_DEATH(c.run(), c.condition) << c.what;
#endif
    }
}

// A member's form changed after startup through the marshaller's public setter: the bytes
// follow the new range both ways (the description's sizes stay those of its last resolve).
TEST(MarshalApiForms, ARangeSetAfterStartupIsMarshalledAsSet) {
    struct Record {
        int id;
        std::uint32_t count;
        int score[2];
    };
    static marshaller::IntMarshaller score(0, 255);
    class RecordMarshal : public marshaller::TypeMarshal {
      public:
        RecordMarshal() : TypeMarshal("ApiRecord") {
            description()
                .addInt("id", offsetof(Record, id), 0, 255)
                .addArrayOf(&score, "score", offsetof(Record, score), sizeof(int), 2,
                            offsetof(Record, count));
        }
        void construct(void* instance) override { new (instance) Record{}; }
        void destruct(void*) override {}
        marshaller::IntMarshaller& id() {
            return *static_cast<marshaller::IntMarshaller*>(members_[0].marshaller);
        }
    };
    static RecordMarshal record;
    IMarshalManager::instance()->registerMarshaller("ApiRecord", 0, &record);
    ASSERT_EQ(IMarshalManager::startup(), nullptr);
    record.id().setRange(0, 1000);
    score.setRange(0, 1000);
    const Record sent{50, 2, {50, 300}};
    unsigned char wire[16];
    Block out(wire, sizeof wire);
    ASSERT_EQ(record.marshal(&sent, out), 7u);
    const std::vector<unsigned char> expected = {0x00, 0x32, 0x02, 0x00, 0x32, 0x01, 0x2C};
    EXPECT_EQ(std::vector<unsigned char>(wire, wire + 7), expected);
    Record back{};
    Block in(wire, 7);
    EXPECT_EQ(record.demarshal(in, &back), 7u);
    EXPECT_EQ(back.id, 50);
    EXPECT_EQ(back.count, 2u);
    EXPECT_EQ(back.score[1], 300);
}

}  // namespace
