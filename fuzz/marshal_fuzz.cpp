// Demarshals arbitrary bytes into a structure with every member kind, a nested
// described type and arrays of described and built-in elements included. Each input
// either fails cleanly (0 or std::invalid_argument) or decodes a value that marshals and
// decodes again; the compiled plan and the member-by-member path agree on all of it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "marshal/inspect.h"
#include "marshal/storage_attachment.h"
#include "ravlin/marshal.h"
#include "ravlin/message_kinds.h"

namespace {

struct Inner {
    float heading;
    int level;
    std::string tag;
};

struct Everything {
    int id;
    int full;
    unsigned int flags;
    std::uint64_t serial;
    std::uint64_t loose;
    float speed;
    double stamp;
    bool alive;
    std::string name;
    Inner inner;
    std::string note;
    unsigned int innerCount;
    Inner inners[3];
    float samples[5];
    unsigned int sampleCount;
};

bool operator==(const Inner& a, const Inner& b) {
    return a.heading == b.heading && a.level == b.level && a.tag == b.tag;
}

// Field by field, as the bytes of a NaN-free decoded value compare; arrays element by element.
bool operator==(const Everything& a, const Everything& b) {
    for (int i = 0; i < 3; ++i) {
        if (!(a.inners[i] == b.inners[i])) return false;
    }
    for (int i = 0; i < 5; ++i) {
        if (a.samples[i] != b.samples[i]) return false;
    }
    return a.id == b.id && a.full == b.full && a.flags == b.flags && a.serial == b.serial &&
           a.loose == b.loose && a.speed == b.speed &&
           std::memcmp(&a.stamp, &b.stamp, sizeof a.stamp) == 0 && a.alive == b.alive &&
           a.name == b.name && a.inner == b.inner && a.note == b.note &&
           a.innerCount == b.innerCount && a.sampleCount == b.sampleCount;
}

class InnerMarshal : public marshaller::TypeMarshal {
  public:
    InnerMarshal() : TypeMarshal("FuzzInner") {
        description()
            .addFloat("heading", offsetof(Inner, heading), -180.0f, 180.0f, 0.1f)
            .addInt("level", offsetof(Inner, level), -3, 300)
            .addString("tag", offsetof(Inner, tag), 8);
    }
    void construct(void* instance) override { new (instance) Inner(); }
    void destruct(void* instance) override { static_cast<Inner*>(instance)->~Inner(); }
};

class EverythingMarshal : public marshaller::TypeMarshal {
  public:
    EverythingMarshal() : TypeMarshal("FuzzEverything") {
        description()
            .addInt("id", offsetof(Everything, id), 0, 1000000)
            .addInt("full", offsetof(Everything, full), INT32_MIN, INT32_MAX)
            .addUint("flags", offsetof(Everything, flags), 12)
            .addUint64("serial", offsetof(Everything, serial), 64)
            .addUint64("loose", offsetof(Everything, loose), 12)
            .addFloat("speed", offsetof(Everything, speed), 0.0f, 10.0f, 0.5f)
            .addDouble("stamp", offsetof(Everything, stamp))
            .addBool("alive", offsetof(Everything, alive))
            .addString("name", offsetof(Everything, name), 16)
            .addSomeType("FuzzInner", "inner", offsetof(Everything, inner))
            .addString("note", offsetof(Everything, note), 300)
            .addArray("FuzzInner", "inners", offsetof(Everything, inners), sizeof(Inner), 3,
                      offsetof(Everything, innerCount))
            .addArrayOf(&sample_, "samples", offsetof(Everything, samples), sizeof(float), 5,
                        offsetof(Everything, sampleCount));
    }
    void construct(void* instance) override { new (instance) Everything(); }
    void destruct(void* instance) override { static_cast<Everything*>(instance)->~Everything(); }

  private:
    marshaller::FloatMarshaller sample_{-1.0f, 1.0f, 0.01f};
};

EverythingMarshal& everything() {
    static InnerMarshal inner;
    static EverythingMarshal outer;
    static const bool started = [] {
        IMarshalManager::instance()->registerMarshaller("FuzzInner", 1, &inner);
        IMarshalManager::instance()->registerMarshaller("FuzzEverything", 2, &outer);
        return IMarshalManager::startup() == nullptr;
    }();
    if (!started) __builtin_trap();
    return outer;
}

// The same description without its plan, so that it runs member by member.
EverythingMarshal& member_by_member() {
    static EverythingMarshal copy = [] {
        EverythingMarshal made(everything());
        return made;
    }();
    static const bool dropped = [] {
        marshaller::drop_attachment(marshaller::storage_header(marshaller::Inspect::members(copy)));
        return true;
    }();
    (void)dropped;
    return copy;
}

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// What one call did, for comparing the two paths.
struct Outcome {
    unsigned int result = 0;
    unsigned int pos = 0;
    bool eof = false;
    std::string error;
    bool operator==(const Outcome& o) const {
        return result == o.result && pos == o.pos && eof == o.eof && error == o.error;
    }
};

template <typename Call>
Outcome outcome(Block& block, Call call) {
    Outcome out;
    try {
        out.result = call();
    } catch (const marshaller::MemberError& e) {
        out.error = e.describe();  // the two paths name the same member
    } catch (const std::invalid_argument& e) {
        out.error = e.what();
    }
    out.pos = block.pos();
    out.eof = block.eof();
    return out;
}

// A decoded value must marshal within the maximum size, the same bytes both ways, and what
// it writes must decode again.
void check_round_trip(const Everything& value) {
    EverythingMarshal& type = everything();
    std::vector<unsigned char> wire(type.maxMarshalledSize()), plainWire(wire.size());
    Block out(wire.data(), static_cast<unsigned int>(wire.size()));
    Block plainOut(plainWire.data(), static_cast<unsigned int>(plainWire.size()));
    const Outcome a = outcome(out, [&] { return type.marshal(&value, out); });
    const Outcome b =
        outcome(plainOut, [&] { return member_by_member().marshal(&value, plainOut); });
    require(a == b && wire == plainWire);
    if (!a.error.empty()) return;  // a decoded value may lie outside what marshal accepts
    require(a.result > 0 && a.result == out.pos());
    Everything again{};
    Block in(wire.data(), a.result);
    // What marshal accepted must decode: a throw here is a fault, not a refused input.
    try {
        require(type.demarshal(in, &again) == a.result);
    } catch (const std::invalid_argument&) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    EverythingMarshal& type = everything();
    std::vector<unsigned char> bytes(data, data + size);
    Block block(bytes.data(), static_cast<unsigned int>(bytes.size()));
    Block plainBlock(bytes.data(), static_cast<unsigned int>(bytes.size()));
    Everything value{}, plainValue{};
    const Outcome a = outcome(block, [&] { return type.demarshal(block, &value); });
    const Outcome b =
        outcome(plainBlock, [&] { return member_by_member().demarshal(plainBlock, &plainValue); });
    require(a == b && value == plainValue);
    require(a.result <= size && a.result <= type.maxMarshalledSize());
    if (a.error.empty() && a.result > 0) {
        require(a.result == block.pos());
        check_round_trip(value);
    }
    return 0;
}
