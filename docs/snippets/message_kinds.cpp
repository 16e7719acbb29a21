// Several message types on one socket: a kind before each message, and plain structs
// described without a class of their own.
#include <cstddef>
#include <cstdio>
#include <string>

#include <ravlin/ravlin.h>

// [kinds]
struct Login {
    int playerId;
    std::string name;
};
struct Chat {
    std::string line;
};

marshaller::StructMarshal<Login> loginType("Login");
marshaller::StructMarshal<Chat> chatType("Chat");
marshaller::MessageKinds game("Game");

const char* describe_game() {
    loginType.description()
        .addInt("playerId", offsetof(Login, playerId), 0, 100000)
        .addString("name", offsetof(Login, name), 16);
    chatType.description().addString("line", offsetof(Chat, line), 200);
    IMarshalManager::instance()->registerMarshaller("Login", 0, &loginType);
    IMarshalManager::instance()->registerMarshaller("Chat", 0, &chatType);
    game.add(1, loginType).add(2, chatType);  // kinds below 256: one byte each
    return IMarshalManager::startup();
}

struct GameHandler : marshaller::IMessageHandler {
    void message(unsigned int kind, IMarshaller&, void* value) override {
        if (kind == 1) std::printf("login %s\n", static_cast<Login*>(value)->name.c_str());
        if (kind == 2) std::printf("chat: %s\n", static_cast<Chat*>(value)->line.c_str());
    }
};

// Every message of a received block, each handed to the handler with its kind.
bool read_messages(unsigned char* bytes, unsigned int size) {
    Block in(bytes, size);
    GameHandler handler;
    try {
        while (in.left() > 0) {
            if (game.dispatch(in, handler) == 0) return false;  // cut short
        }
    } catch (const marshaller::MemberError& e) {
        std::printf("refused: %s\n", e.describe().c_str());  // "Login.playerId: IntMarshaller..."
        return false;
    } catch (const std::invalid_argument& e) {
        std::printf("refused: %s\n", e.what());  // an unknown kind
        return false;
    }
    return true;
}
// [/kinds]

int main() {
    if (describe_game() != nullptr) return 1;
    unsigned char wire[256];
    Block out(wire, sizeof wire);
    const Login login{7, "ann"};
    const Chat chat{"hello"};
    if (game.marshal(1, &login, out) == 0 || game.marshal(2, &chat, out) == 0) return 1;
    // The set's fingerprint goes into the handshake like a type's.
    std::printf("%s\n", game.schemaText().c_str());
    return read_messages(wire, out.pos()) ? 0 : 1;
}
