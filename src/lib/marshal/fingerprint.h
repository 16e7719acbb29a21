// The fingerprint of a schema text: FNV-1a over its bytes, 64 bits, sent big-endian.
#ifndef RAVLIN_MARSHAL_FINGERPRINT_H
#define RAVLIN_MARSHAL_FINGERPRINT_H

#include <cstdint>
#include <string>

namespace marshaller {

// FNV-1a, 64 bits: simple, with no platform-dependent step.
inline std::uint64_t fnv1a64(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3u;
    }
    return hash;
}

inline void put_fingerprint(std::uint64_t fingerprint, unsigned char out[8]) {
    for (int i = 7; i >= 0; --i, fingerprint >>= 8)
        out[i] = static_cast<unsigned char>(fingerprint);
}

}  // namespace marshaller

#endif
