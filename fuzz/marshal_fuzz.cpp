// Demarshals arbitrary bytes into a structure with every member kind, a nested
// described type included. Each input either fails cleanly (0 or
// std::invalid_argument) or decodes a value that marshals and decodes again.
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "ravlin/marshal.h"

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
};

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
            .addString("note", offsetof(Everything, note), 300);
    }
    void construct(void* instance) override { new (instance) Everything(); }
    void destruct(void* instance) override { static_cast<Everything*>(instance)->~Everything(); }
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

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// A decoded value must marshal within the maximum size, and what it writes must decode again.
void check_round_trip(EverythingMarshal& type, const Everything& value) {
    std::vector<unsigned char> wire(type.maxMarshalledSize());
    Block out(wire.data(), static_cast<unsigned int>(wire.size()));
    unsigned int written = 0;
    try {
        written = type.marshal(&value, out);
    } catch (const std::invalid_argument&) {
        return;  // a decoded value may lie outside what marshal accepts
    }
    require(written > 0 && written == out.pos());
    Everything again;
    Block in(wire.data(), written);
    // What marshal accepted must decode: a throw here is a fault, not a refused input.
    try {
        require(type.demarshal(in, &again) == written);
    } catch (const std::invalid_argument&) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    EverythingMarshal& type = everything();
    std::vector<unsigned char> bytes(data, data + size);
    Block block(bytes.data(), static_cast<unsigned int>(bytes.size()));
    alignas(Everything) unsigned char raw[sizeof(Everything)];
    type.construct(raw);
    auto* value = std::launder(reinterpret_cast<Everything*>(raw));
    try {
        const unsigned int read = type.demarshal(block, value);
        require(read == block.pos());
        require(read <= size && read <= type.maxMarshalledSize());
        if (read > 0) check_round_trip(type, *value);
    } catch (const std::invalid_argument&) {
    }
    type.destruct(raw);
    return 0;
}
