// Reads arbitrary bytes as a stream of kind-tagged messages. Each dispatch either fails
// cleanly (0 or std::invalid_argument, the block back at the message's start, the handler
// not called) or hands over a value that marshals again to as many bytes as it consumed;
// those bytes read back to themselves (a bool read from any nonzero byte is written as 01).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ravlin/message_kinds.h"

namespace {

struct Login {
    int id;
    std::string name;
};
struct Chat {
    unsigned int room;
    std::string line;
    bool urgent;
};

void require(bool condition) {
    if (!condition) __builtin_trap();
}

marshaller::MessageKinds& kinds() {
    static marshaller::StructMarshal<Login> login("FuzzKindLogin");
    static marshaller::StructMarshal<Chat> chat("FuzzKindChat");
    static marshaller::MessageKinds set("FuzzKinds");
    static const bool started = [] {
        login.description()
            .addInt("id", offsetof(Login, id), -5, 1000)
            .addString("name", offsetof(Login, name), 12);
        chat.description()
            .addUint("room", offsetof(Chat, room), 10)
            .addString("line", offsetof(Chat, line), 300)
            .addBool("urgent", offsetof(Chat, urgent));
        IMarshalManager::instance()->registerMarshaller("FuzzKindLogin", 0, &login);
        IMarshalManager::instance()->registerMarshaller("FuzzKindChat", 0, &chat);
        // Kind 300 makes the kind field two bytes wide.
        set.add(1, login).add(300, "FuzzKindChat");
        return IMarshalManager::startup() == nullptr;
    }();
    require(started);
    return set;
}

// Marshals each value it is handed again, as the same kind.
struct Again : marshaller::IMessageHandler {
    std::vector<unsigned char> wire = std::vector<unsigned char>(512);
    unsigned int written = 0;
    bool called = false;
    void message(unsigned int kind, IMarshaller&, void* value) override {
        called = true;
        Block out(wire.data(), static_cast<unsigned int>(wire.size()));
        try {
            written = kinds().marshal(kind, value, out);
        } catch (const std::invalid_argument&) {
            __builtin_trap();  // a value that was read must be writable
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    marshaller::MessageKinds& set = kinds();
    std::vector<unsigned char> bytes(data, data + size);
    Block block(bytes.data(), static_cast<unsigned int>(bytes.size()));
    while (block.left() > 0) {
        const unsigned int start = block.pos();
        Again again;
        unsigned int used = 0;
        bool refused = false;
        try {
            used = set.dispatch(block, again);
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        if (refused || used == 0) {
            require(block.pos() == start && !again.called);
            return 0;
        }
        require(again.called && block.pos() == start + used);
        require(again.written == used && used <= set.maxMarshalledSize());
        Block second(again.wire.data(), again.written);
        Again twice;
        require(set.dispatch(second, twice) == used && twice.written == used);
        require(std::memcmp(twice.wire.data(), again.wire.data(), used) == 0);
    }
    return 0;
}
