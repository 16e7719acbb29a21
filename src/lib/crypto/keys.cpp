// Key pairs and wiping for the rest of the library, on libsodium.
#include "keys.h"

#include <algorithm>

#include "noise.h"

namespace ravlin::crypto {

// Bridges plain byte arrays to the Noise key pair type. Both key calls check noise::ready() first,
// because libsodium must be started before use, and they fill the caller's arrays only after a
// pair was made, so a false return leaves them untouched.
bool available() {
    return noise::ready();
}

bool generate_key_pair(std::uint8_t publicKey[kKeySize], std::uint8_t secretKey[kKeySize]) {
    if (!noise::ready()) return false;
    noise::KeyPair pair = noise::KeyPair::generate();
    if (!pair.present) return false;
    std::copy(pair.publicKey.begin(), pair.publicKey.end(), publicKey);
    std::copy(pair.secretKey.begin(), pair.secretKey.end(), secretKey);
    return true;
}

bool public_key_of(const std::uint8_t secretKey[kKeySize], std::uint8_t publicKey[kKeySize]) {
    if (!noise::ready()) return false;
    // The secret is copied into this local pair, so the caller's array is only read.
    noise::KeyPair pair;
    if (!noise::KeyPair::from_secret(secretKey, pair)) return false;
    std::copy(pair.publicKey.begin(), pair.publicKey.end(), publicKey);
    return true;
}

void wipe(void* data, std::size_t size) {
    noise::wipe(data, size);
}

}  // namespace ravlin::crypto
