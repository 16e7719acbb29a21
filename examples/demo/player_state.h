// The player state the demo's clients send many times a second over UDP: a
// described structure with a nested described position.
#ifndef RAVLIN_DEMO_PLAYER_STATE_H
#define RAVLIN_DEMO_PLAYER_STATE_H

#include <string>

#include <ravlin/marshal.h>

namespace demo {

struct Vec2 {
    float x = 0;
    float y = 0;
};

struct PlayerState {
    int id = 0;              // 0 to 63: one byte
    unsigned int tick = 0;   // 24 bits: three bytes
    Vec2 position;           // two floats, -256 to 256 in steps of 1/64: two bytes each
    unsigned int flags = 0;  // 8 bits: one byte
    bool firing = false;     // one byte
    std::string name;        // up to 15 bytes, after a one-byte length
};

bool operator==(const PlayerState& a, const PlayerState& b);

// Registers the descriptions of Vec2 and PlayerState and resolves them; returns
// null, or the marshal manager's text of what failed.
const char* register_player_types();
// The description of PlayerState, usable once register_player_types() succeeded.
IMarshaller& player_marshaller();

// A player's name: a function of its id.
std::string player_name(int id);
// The state a client sends at a tick: a function of its id and the tick, so the
// receiver knows what it must get. Positions lie half a step above a multiple
// of the precision, so their quantized value is exact and known.
PlayerState state_at(int id, unsigned int tick);
// What state_at() turns into after marshalling: positions cut down to their step.
PlayerState quantized(const PlayerState& state);
// Demarshals one received message; true when it is exactly the quantized state
// its id and tick call for.
bool state_arrived_intact(const void* data, unsigned int size);

}  // namespace demo

#endif
