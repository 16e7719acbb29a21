// Describing, registering and sending a structure with a nested described type.
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>

#include <ravlin/ravlin.h>

// [describe]
struct Vec2 {
    float x, y;
};
struct Player {
    int id;
    Vec2 position;
    bool alive;
    std::string name;
};

class Vec2Marshal : public marshaller::TypeMarshal {
  public:
    Vec2Marshal() : TypeMarshal("Vec2") {
        description()
            .addFloat("x", offsetof(Vec2, x), -1000.0f, 1000.0f, 0.125f)  // 16001 steps: 2 bytes
            .addFloat("y", offsetof(Vec2, y), -1000.0f, 1000.0f, 0.125f);
    }
    void construct(void* p) override { new (p) Vec2(); }
    void destruct(void* p) override { static_cast<Vec2*>(p)->~Vec2(); }
};

class PlayerMarshal : public marshaller::TypeMarshal {
  public:
    PlayerMarshal() : TypeMarshal("Player") {
        description()
            .addInt("id", offsetof(Player, id), 0, 255)                   // 1 byte
            .addSomeType("Vec2", "position", offsetof(Player, position))  // 4 bytes
            .addBool("alive", offsetof(Player, alive))                    // 1 byte
            .addString("name", offsetof(Player, name), 20);               // 1 + length
    }
    void construct(void* p) override { new (p) Player(); }
    void destruct(void* p) override { static_cast<Player*>(p)->~Player(); }
};
// [/describe]

// [register]
Vec2Marshal vec2Marshal;  // kept alive for the whole process: the manager keeps pointers
PlayerMarshal playerMarshal;

bool register_types() {
    IMarshalManager* types = IMarshalManager::instance();
    types->registerMarshaller("Vec2", 1, &vec2Marshal);  // name, id (0 for none), description
    types->registerMarshaller("Player", 2, &playerMarshal);
    return IMarshalManager::startup() == nullptr;  // else a text that says what failed
}
// [/register]

// [send]
bool send_player(ISocket* peer, const Player& player) {
    unsigned char bytes[64];  // at least playerMarshal.maxMarshalledSize() (27 here)
    Block block(bytes, sizeof bytes);
    unsigned int size = playerMarshal.marshal(&player, block);  // 0: no room in the block
    return size > 0 && peer->put_message(block.begin(), size) >= 0;
}
// [/send]

// [receive]
bool receive_player(ISocket* peer, Player* player) {
    unsigned char bytes[64];
    int len = peer->get_message(bytes, sizeof bytes);
    if (len <= 0) return false;  // nothing waiting, or a keep-alive
    Block block(bytes, static_cast<unsigned int>(len));
    IMarshaller* reader = IMarshalManager::instance()->marshallerByName("Player");
    try {
        return reader->demarshal(block, player) == static_cast<unsigned int>(len);
    } catch (const std::invalid_argument&) {  // a field outside its declared range
        return false;
    }
}
// [/receive]

int main() {
    return register_types() ? 0 : 1;
}
