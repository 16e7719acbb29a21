// The crypto layer where the library is built without libsodium (the MinGW
// build): sealed sessions are not available, and every key call refuses.
#include "keys.h"

#include "../session/sealed_handshakes.h"

namespace ravlin::crypto {

bool available() {
    return false;
}

bool generate_key_pair(std::uint8_t*, std::uint8_t*) {
    return false;
}

bool public_key_of(const std::uint8_t*, std::uint8_t*) {
    return false;
}

void wipe(void* data, std::size_t size) {
    // Volatile stores, so that the compiler keeps them.
    auto* bytes = static_cast<volatile std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}

}  // namespace ravlin::crypto

namespace ravlin::session {

std::unique_ptr<HandshakeFactory> make_sealed_handshakes(const ManagerKeys&) {
    return nullptr;
}

}  // namespace ravlin::session
