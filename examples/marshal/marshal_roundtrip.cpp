// Describes two structures, one nested in the other, registers them, starts the
// marshal manager, and sends an instance through a Block and back.
//
//     ravlin-marshal-example            the round trip, with the bytes it sent
//     ravlin-marshal-example --schema   each registered type's fingerprint and schema text
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <ravlin/ravlin.h>

struct Vec3 {
    float x, y, z;
};

struct Particle {
    int id;
    Vec3 position;
    unsigned int charge;
    bool alive;
    std::string label;
};

// A description is a TypeMarshal that says where each member lies and how it
// travels, and how to create and end a value in raw memory.
class Vec3Marshal : public marshaller::TypeMarshal {
  public:
    Vec3Marshal() : TypeMarshal("Vec3") {
        description()
            .addFloat("x", offsetof(Vec3, x), -100.0f, 100.0f, 0.01f)  // 20001 steps: 2 bytes
            .addFloat("y", offsetof(Vec3, y), -100.0f, 100.0f, 0.01f)
            .addFloat("z", offsetof(Vec3, z), 0.0f, 10.0f, 0.5f);  // 21 steps: 1 byte
    }
    void construct(void* p) override { new (p) Vec3(); }
    void destruct(void* p) override { static_cast<Vec3*>(p)->~Vec3(); }
};

class ParticleMarshal : public marshaller::TypeMarshal {
  public:
    ParticleMarshal() : TypeMarshal("Particle") {
        description()
            .addInt("id", offsetof(Particle, id), 0, 1000)                  // 2 bytes
            .addSomeType("Vec3", "position", offsetof(Particle, position))  // Vec3's 5 bytes
            .addUint("charge", offsetof(Particle, charge), 4)               // 1 byte
            .addBool("alive", offsetof(Particle, alive))                    // 1 byte
            .addString("label", offsetof(Particle, label), 20);             // 1 + length
    }
    void construct(void* p) override { new (p) Particle(); }
    void destruct(void* p) override { static_cast<Particle*>(p)->~Particle(); }
};

// What a host sends its peer when they connect, to be sure both describe each type alike:
// the fingerprint's 8 bytes (here in hexadecimal), computed from the schema text.
void print_schemas(const char* const* names, int count) {
    IMarshalManager* types = IMarshalManager::instance();
    for (int i = 0; i < count; ++i) {
        unsigned char fingerprint[8];
        types->fingerprintBytes(names[i], fingerprint);
        for (unsigned char byte : fingerprint) std::printf("%02x", byte);
        std::printf("  %s\n", types->schemaText(names[i]).c_str());
    }
}

int main(int argc, char** argv) {
    // The manager keeps pointers to the descriptions: they must outlive it.
    static Vec3Marshal vec3;
    static ParticleMarshal particle;
    IMarshalManager::instance()->registerMarshaller("Vec3", 1, &vec3);
    IMarshalManager::instance()->registerMarshaller("Particle", 2, &particle);
    if (const char* failure = IMarshalManager::startup()) {
        std::fprintf(stderr, "startup failed: %s\n", failure);
        return 1;
    }
    if (argc > 1 && std::strcmp(argv[1], "--schema") == 0) {
        const char* const names[] = {"Vec3", "Particle"};
        print_schemas(names, 2);
        return 0;
    }

    Particle sent{42, {1.234f, -5.678f, 2.7f}, 3, true, "proton"};
    unsigned char bytes[64];
    Block out(bytes, sizeof bytes);
    unsigned int written = particle.marshal(&sent, out);
    std::printf("Particle: %u bytes marshalled (at most %u), %zu bytes in memory\n ", written,
                particle.maxMarshalledSize(), sizeof(Particle));
    for (unsigned int i = 0; i < written; ++i) std::printf(" %02X", bytes[i]);
    std::printf("\n");

    // The receiver finds the marshaller by id (or name) and reads the bytes back.
    IMarshaller* reader = IMarshalManager::instance()->marshallerById(2);
    Block in(bytes, written);
    Particle received{};
    if (reader == nullptr || reader->demarshal(in, &received) != written) {
        std::fprintf(stderr, "demarshal failed\n");
        return 1;
    }
    // Floats come back cut down to their step: 1.234 in steps of 0.01 is 1.23.
    std::printf("id %d position (%.2f, %.2f, %.1f) charge %u alive %d label %s\n", received.id,
                received.position.x, received.position.y, received.position.z, received.charge,
                received.alive, received.label.c_str());
    bool same = received.id == sent.id && received.charge == sent.charge &&
                received.alive == sent.alive && received.label == sent.label &&
                received.position.z == 2.5f;
    return same ? 0 : 1;
}
