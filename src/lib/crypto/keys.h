// The crypto layer's small interface to the rest of the library: whether sealed
// sessions are built in, key pairs, and wiping secrets.
#ifndef RAVLIN_CRYPTO_KEYS_H
#define RAVLIN_CRYPTO_KEYS_H

#include <cstddef>
#include <cstdint>

namespace ravlin::crypto {

constexpr std::size_t kKeySize = 32;

// False where the library was built without libsodium: every key call refuses.
bool available();
// A fresh X25519 key pair from the system's random source.
bool generate_key_pair(std::uint8_t publicKey[kKeySize], std::uint8_t secretKey[kKeySize]);
// The public half of a secret key; false for a secret that gives a weak key.
bool public_key_of(const std::uint8_t secretKey[kKeySize], std::uint8_t publicKey[kKeySize]);
// Overwrites a secret so that the compiler keeps the stores.
void wipe(void* data, std::size_t size);

}  // namespace ravlin::crypto

#endif
