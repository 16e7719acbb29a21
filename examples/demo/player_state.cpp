/*
 * Describes the player state to the marshaller and checks what arrives against what must have been
 * sent. register_player_types() registers and resolves the two static descriptions, and has to
 * succeed before states are marshalled. state_at() computes a state from id and tick alone, so
 * state_arrived_intact() can rebuild the expected one from a received message, with no record of
 * what was sent.
 */
#include "player_state.h"

#include <cmath>
#include <cstddef>
#include <new>
#include <stdexcept>

namespace demo {
namespace {

constexpr float kMin = -256.0f;
constexpr float kMax = 256.0f;
constexpr float kStep = 1.0f / 64;  // a power of two: every step is an exact float

class Vec2Description : public marshaller::TypeMarshal {
  public:
    Vec2Description() : TypeMarshal("Vec2") {
        description()
            .addFloat("x", offsetof(Vec2, x), kMin, kMax, kStep)
            .addFloat("y", offsetof(Vec2, y), kMin, kMax, kStep);
    }
    // The caller supplies the memory: construct() builds the object in place, and destruct() ends
    // its life without freeing anything.
    void construct(void* instance) override { new (instance) Vec2(); }
    void destruct(void* instance) override { static_cast<Vec2*>(instance)->~Vec2(); }
};

class PlayerStateDescription : public marshaller::TypeMarshal {
  public:
    PlayerStateDescription() : TypeMarshal("PlayerState") {
        description()
            .addInt("id", offsetof(PlayerState, id), 0, 63)
            .addUint("tick", offsetof(PlayerState, tick), 24)
            .addSomeType("Vec2", "position", offsetof(PlayerState, position))
            .addUint("flags", offsetof(PlayerState, flags), 8)
            .addBool("firing", offsetof(PlayerState, firing))
            .addString("name", offsetof(PlayerState, name), 15);
    }
    void construct(void* instance) override { new (instance) PlayerState(); }
    void destruct(void* instance) override { static_cast<PlayerState*>(instance)->~PlayerState(); }
};

// Descriptions live as long as the process: the marshal manager keeps pointers to them.
Vec2Description vec2Description;
PlayerStateDescription playerDescription;

// For id 1, tick 10 and axis 0, k is 1007 - 16000 = -14993, which gives -234.265625 plus half a
// step, -234.2578125. The remainder keeps positions within -250 to 250, inside the described
// range.
float position_at(int id, unsigned int tick, int axis) {
    long k = (id * 977L + tick * (axis ? 5L : 3L)) % 32000 - 16000;  // steps, -16000 to 15999
    return static_cast<float>(k) * kStep + kStep / 2;
}

// Cuts downwards: -234.2578125 lies 1391.5 steps above kMin, so it becomes 1391 steps,
// -234.265625.
float cut_to_step(float v) {
    return std::floor((v - kMin) / kStep) * kStep + kMin;
}

}  // namespace

bool operator==(const PlayerState& a, const PlayerState& b) {
    return a.id == b.id && a.tick == b.tick && a.position.x == b.position.x &&
           a.position.y == b.position.y && a.flags == b.flags && a.firing == b.firing &&
           a.name == b.name;
}

const char* register_player_types() {
    IMarshalManager* manager = IMarshalManager::instance();
    manager->registerMarshaller("Vec2", 1, &vec2Description);
    manager->registerMarshaller("PlayerState", 2, &playerDescription);
    return IMarshalManager::startup();
}

IMarshaller& player_marshaller() {
    return playerDescription;
}

// The id must not be negative, since its remainder picks the array entry; 9 gives "bo9".
std::string player_name(int id) {
    static const char* const names[] = {"ann", "bo", "cyd", "dee", "eli", "fay", "gus", "hal"};
    return names[id % 8] + std::to_string(id);
}

PlayerState state_at(int id, unsigned int tick) {
    PlayerState s;
    s.id = id;
    s.tick = tick;
    s.position = {position_at(id, tick, 0), position_at(id, tick, 1)};
    // The mask keeps the value within the 8 bits described: id 1 at tick 40 gives 281, stored as
    // 25.
    s.flags = (tick * 7 + static_cast<unsigned>(id)) & 0xFF;
    s.firing = tick % 3 == 0;
    s.name = player_name(id);
    return s;
}

PlayerState quantized(const PlayerState& state) {
    PlayerState q = state;
    q.position = {cut_to_step(state.position.x), cut_to_step(state.position.y)};
    return q;
}

bool state_arrived_intact(const void* data, unsigned int size) {
    // Block reads through a non-const pointer; demarshal only reads.
    Block block(const_cast<void*>(data), size);
    PlayerState state;
    try {
        if (player_marshaller().demarshal(block, &state) != size) return false;
    } catch (const std::logic_error&) {  // a field out of its range
        return false;
    }
    // Only the content is judged, so lost, repeated or reordered datagrams do not count as wrong.
    return state == quantized(state_at(state.id, state.tick));
}

}  // namespace demo
