// A program that uses Ravlin the way a consumer project would: through the
// installed headers and the exported library only.
#include <cstdio>
#include <cstring>

#include <ravlin/ravlin.h>

int main() {
    // The text is built from all three codes: severity first, then the area, then the problem, so
    // one comparison covers the whole sentence.
    RavlinError error(ES_note, EA_session, EO_peerTimedOut);
    if (std::strcmp(error.c_str(), "runtime note in session: peer timed out") != 0) {
        std::fprintf(stderr, "unexpected error text: %s\n", error.c_str());
        return 1;
    }
    unsigned char bytes[4];
    // Four bytes of room are offered six: the write must report the 4 it stored, not 6 or an
    // error, and leave the block at its end.
    Block block(bytes, sizeof bytes);
    if (block.write("abcdef", 6) != 4 || !block.eof()) {
        std::fprintf(stderr, "Block did not stop at its end\n");
        return 1;
    }
    RavlinSettings settings;
    settings.debug = false;
    settings.maxMessageCount = 8;
    settings.maxMessageSize = 256;
    settings.queueSize = 1024;
    ISocketManager* manager = CreateRavlin(&settings);
    if (manager == nullptr) {
        std::fprintf(stderr, "CreateRavlin failed\n");
        return 1;
    }
    manager->dispose();
    // Success is a null result here, the opposite of the CreateRavlin check above.
    if (IMarshalManager::startup() != nullptr) {
        std::fprintf(stderr, "the marshal manager did not start\n");
        return 1;
    }
    std::printf("consumer linked Ravlin %s\n", RAVLIN_VERSION_STRING);
    return 0;
}
